// Small tmpfs volumes for the cases that need a full or read-only disk.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace e2e {

// A small tmpfs at `where` for one case (read-only when asked), which leave() fills to about
// `freeBytes` free; unmounted when done.
class SmallVolume {
 public:
  SmallVolume(const std::string& where, size_t sizeBytes, const char* mode, bool readOnly = false)
      : path(where) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=" + mode;
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs",
                      MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0), options.c_str()) == 0;
    if (!mounted) why = std::strerror(errno);
  }
  ~SmallVolume() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  // Leaves about `freeBytes` free, in a filler that makeRoom() removes.
  bool leave(size_t freeBytes) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The installer may write between the measure and the filling: a filling the volume no
    // longer has room for is measured again.
    bool ok = false;
    for (int attempt = 0; attempt < 1000 && !ok; ++attempt) {
      struct statvfs st;
      struct stat filled;
      if (::statvfs(path.c_str(), &st) != 0 || ::fstat(fd, &filled) != 0) break;
      const uint64_t available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
      if (available <= freeBytes) {
        ok = true;
        break;
      }
      const int error =
          ::posix_fallocate(fd, filled.st_size, static_cast<off_t>(available - freeBytes));
      if (error != 0 && error != ENOSPC) break;
      ok = error == 0;
    }
    ::close(fd);
    return ok;
  }
  void makeRoom() { ::unlink(filler().c_str()); }

  std::string path;
  bool mounted = false;
  std::string why;

 private:
  std::string filler() const { return path + "/.filler"; }
};

}  // namespace e2e

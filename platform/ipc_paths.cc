#include "platform/ipc_paths.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/root_prefix.h"
#include "platform/special_folders.h"

namespace platform {

namespace {

std::string ensureTmp() {
  std::string dir = underRoot("/tmp");
  if (!rootPrefix().empty()) {
    // Only the test root is made here; the real /tmp always exists.
    std::string partial;
    for (size_t pos = 1; pos != std::string::npos;) {
      pos = dir.find('/', pos + 1);
      partial = dir.substr(0, pos);
      // Made the way /tmp is: everyone may create, only owners may remove.
      if (mkdir(partial.c_str(), 0755) == 0 && pos == std::string::npos)
        chmod(partial.c_str(), 01777);
    }
  }
  return dir;
}

}  // namespace

std::string pipeFolder() { return ensureTmp(); }
std::string lockKeyFolder() { return ensureTmp(); }

int openRootLockFolder(std::string& why) {
  const std::string folder = underRoot("/run/trell");
  if (!rootOnlyFolderChain(folder, why)) return -1;
  const std::string parent = folder.substr(0, folder.find_last_of('/'));
  for (const auto& [path, mode] : {std::pair{parent, 0755}, std::pair{folder, 0700}}) {
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      why = path + " cannot be made: " + std::strerror(errno);
      return -1;
    }
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    why = folder + " cannot be opened: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    close(fd);
    why = folder + " is not root's alone";
    return -1;
  }
  return fd;
}

key_t ipcKey(const std::string& path, int projectId) {
  if (rootPrefix().empty()) return ftok(path.c_str(), projectId);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // FNV-1a over both numbers; the project id keeps its place in the top byte, as in ftok's.
  uint64_t hash = 14695981039346656037ull;
  for (uint64_t value : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (value >> (8 * i)) & 0xff;
      hash *= 1099511628211ull;
    }
  }
  uint32_t key = (static_cast<uint32_t>(projectId & 0xff) << 24) | (hash & 0xffffff);
  if (key == 0) key = 1;  // 0 is IPC_PRIVATE
  return static_cast<key_t>(key);
}

}  // namespace platform

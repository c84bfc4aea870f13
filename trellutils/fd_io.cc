#include "trellutils/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace trell::fdio {

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool copyAll(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out, buf, static_cast<size_t>(n))) return false;
  }
}

bool copyRegularFile(const std::string& src,
                     const std::function<int(mode_t mode, std::string& created)>& create) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  std::string created;
  int out = create(st.st_mode, created);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = copyAll(in, out);
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(created.c_str());
  return ok;
}

}  // namespace trell::fdio

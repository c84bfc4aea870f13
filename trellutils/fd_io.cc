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

bool copyUpTo(int in, int out, long long limit) {
  char buf[65536];
  while (limit > 0) {
    const size_t want =
        limit < static_cast<long long>(sizeof(buf)) ? static_cast<size_t>(limit) : sizeof(buf);
    ssize_t n = ::read(in, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out, buf, static_cast<size_t>(n))) return false;
    limit -= n;
  }
  return true;
}

bool looksSparse(int fd, const struct stat& st) {
  if (static_cast<long long>(st.st_blocks) * 512 < st.st_size / 2) return true;
  const off_t hole = lseek(fd, 0, SEEK_HOLE);
  const bool holed = hole >= 0 && hole < st.st_size;
  lseek(fd, 0, SEEK_SET);
  return holed;
}

bool copyRegularFile(const std::string& src,
                     const std::function<int(mode_t mode, std::string& created)>& create) {
  // Non-blocking so that a FIFO put in the file's place is refused rather than waited on.
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  const bool known = fstat(in, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const int error = known ? EINVAL : errno;
    ::close(in);
    errno = error;
    return false;
  }
  std::string created;
  int out = create(st.st_mode, created);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    errno = error;
    return false;
  }
  bool ok = copyAll(in, out);
  int error = ok ? 0 : errno;
  ::close(in);
  if (::close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(created.c_str());
    errno = error;
  }
  return ok;
}

}  // namespace trell::fdio

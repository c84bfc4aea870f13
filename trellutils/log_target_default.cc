#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/os_info.h"
#include "trellutils/log_file_lock.h"
#include "trellutils/log_target.h"
#include "trellutils/logger.h"

namespace trell {

namespace {

constexpr const char* kTokenMaskText = "Found access/device token. Log skipped.";

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Creates a new roll-over copy. A name already taken (a second roll-over within the same
// second, or anything planted there) is never overwritten: a number is added instead.
int createCopy(const std::string& stem, const std::string& ext, std::string& made) {
  for (int n = 1; n <= 100; ++n) {
    made = n == 1 ? stem + ext : stem + " " + std::to_string(n) + ext;
    int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Copies src in full to a new file; a partial copy is removed. Neither end is reached
// through a symbolic link, so a planted link cannot make us read or clobber another file.
bool copyWhole(const std::string& src, const std::string& dstStem, const std::string& dstExt) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  std::string dst;
  int out = createCopy(dstStem, dstExt, dst);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!writeAll(out, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

bool emptyFile(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, 0) == 0;
  ::close(fd);
  return ok;
}

bool holdsToken(const char* text) {
  const char* first = std::strstr(text, "eyJ");
  return first && std::strstr(first, ".eyJ");
}

}  // namespace

bool wantsThreadIdColumn(const char* systemName, int major, int minor) {
  bool macOS =
      systemName && (!std::strcmp(systemName, "macOS") || !std::strcmp(systemName, "Darwin"));
  return !(macOS && major < 11 && minor < 6);
}

LogTargetDefault::LogTargetDefault(const char* channel) {
  setName(channel);
  platform::OsVersion os;
  if (platform::kernelVersion(os))
    logThreadId = wantsThreadIdColumn(os.name.c_str(), os.major, os.minor);
}

LogTargetDefault::~LogTargetDefault() { close(); }

bool LogTargetDefault::openStream(std::fstream& s) {
  struct stat st;
  bool existed = lstat(path.c_str(), &st) == 0;
  if (s.is_open()) s.close();
  // O_NOFOLLOW: a link planted where the log goes must not redirect root's writes. The stream
  // is then opened on the very file we checked, through our descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  if (!existed && fchmod(fd, 0666) != 0) {
    fprintf(stderr, "\n Error Set File permissions. errno = %s", strerror(errno));
  }
  std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
  s.open(viaFd, std::ios::out | std::ios::app);
  ::close(fd);
  // An open target moved to another file must serialise with that file's other writers.
  if (s.is_open() && &s == &stream && fileLock && lockPath != path) {
    fileLock->detach();
    if (fileLock->init(path.c_str(), kLockProjectId)) lockPath = path;
  }
  return s.is_open();
}

bool LogTargetDefault::open() {
  std::lock_guard guard(writeMutex);
  if (!enabled) return false;
  if (path.empty()) {
    std::string folder;
    if (!getDefaultLogFolder(folder)) return false;
    path = folder + "/" + fileName;
  }
  if (!openStream(stream)) return false;
  if (!fileLock) fileLock = new LogFileLock();
  // Attached again when an earlier open could not: otherwise every record would be dropped.
  if (fileLock->id() == -1 && fileLock->init(path.c_str(), kLockProjectId)) lockPath = path;
  lastRollCheckSecond = currentSecond = static_cast<int>(time(nullptr));
  if (fileLock->id() != -1 && fileLock->acquire()) {
    checkRollOver();
    fileLock->release();
  }
  opened = true;
  return true;
}

bool LogTargetDefault::close() {
  std::lock_guard guard(writeMutex);
  if (stream.is_open()) stream.close();
  delete fileLock;  // detaches
  fileLock = nullptr;
  opened = false;
  return true;
}

bool LogTargetDefault::write(int lvl, const char* context, const char* area, const char* product,
                             const char* component, const char* category, const char* subCategory,
                             const char* format, va_list args, uint64_t timeMs) {
  va_list copy;
  va_copy(copy, args);
  bool ok = writeMessage(lvl, context, area, product, component, category, subCategory, format,
                         &copy, timeMs);
  va_end(copy);
  return ok;
}

bool LogTargetDefault::writeText(int lvl, const char* context, const char* area,
                                 const char* product, const char* component, const char* category,
                                 const char* subCategory, const char* text, uint64_t timeMs) {
  return writeMessage(lvl, context, area, product, component, category, subCategory, text, nullptr,
                      timeMs);
}

bool LogTargetDefault::writeMessage(int lvl, const char* context, const char* area,
                                    const char* product, const char* component,
                                    const char* category, const char* subCategory,
                                    const char* format, va_list* args, uint64_t timeMs) {
  if (lvl < level || !format) return true;
  std::lock_guard guard(writeMutex);
  if (!fileLock || !fileLock->acquire()) return true;
  if (currentSecond - lastRollCheckSecond >= kRollCheckSeconds && checkRollOver()) {
    lastRollCheckSecond = currentSecond;
  }
  char buf[4096];
  const char* message = format;
  if (args) {
    // The size one below the buffer's keeps the historical cut at 4094 characters.
    vsnprintf(buf, sizeof(buf) - 1, format, *args);
    message = buf;
  }
  std::string line =
      formatLine(lvl, context, area, product, component, category, subCategory, message, timeMs);
  line += '\n';
  if (stream.is_open()) {
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
    stream.clear();
  }
  fileLock->release();
  return true;
}

std::string LogTargetDefault::formatLine(int lvl, const char* context, const char* area,
                                         const char* product, const char* component,
                                         const char* category, const char* subCategory,
                                         const char* message, uint64_t timeMs) {
  time_t seconds;
  int millis;
  if (timeMs == 0) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    seconds = tv.tv_sec;
    millis = static_cast<int>(tv.tv_usec / 1000);
  } else {
    seconds = static_cast<time_t>(timeMs / 1000);
    millis = static_cast<int>(timeMs % 1000);
  }
  currentSecond = static_cast<int>(seconds);
  struct tm local;
  localtime_r(&seconds, &local);
  char date[256];
  if (strftime(date, sizeof(date), "%x %X", &local) == 0) date[0] = '\0';
  char stamp[300];
  snprintf(stamp, sizeof(stamp), "%s:%.3d", date, millis);

  if (holdsToken(message)) {
    message = kTokenMaskText;
    lvl = kLogWarn;
  }
  auto col = [](const char* s) { return s ? s : ""; };
  std::string line;
  line.reserve(256 + std::strlen(message));
  line += stamp;
  line += separator;
  line += "[";
  line += logLevelName(lvl);
  line += "]";
  line += separator;
  for (const char* c : {context, area, product, component, category, subCategory}) {
    line += col(c);
    line += separator;
  }
  if (logThreadId) line += std::to_string(static_cast<long>(syscall(SYS_gettid)));
  line += separator;
  line += message;
  return line;
}

std::string LogTargetDefault::makeRollOverName() const {
  std::string stem, ext;
  rollOverNameParts(stem, ext);
  return stem + ext;
}

void LogTargetDefault::rollOverNameParts(std::string& stem, std::string& ext) const {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char date[64];
  strftime(date, sizeof(date), "%m-%d-%Y %H-%M-%S", &local);
  stem = (hasExt ? path.substr(0, dot) : path) + " " + date;
  ext = hasExt ? path.substr(dot) : "";
}

bool LogTargetDefault::checkRollOver() {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < kRollOverSize) return true;
  if (stream.is_open()) stream.close();
  // The log is emptied only once its copy is complete; otherwise it keeps growing until a
  // later check succeeds.
  std::string stem, ext;
  rollOverNameParts(stem, ext);
  if (copyWhole(path, stem, ext)) emptyFile(path);
  return openStream(stream);
}

}  // namespace trell

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/console_user.h"
#include "platform/os_info.h"
#include "platform/special_folders.h"
#include "trellutils/fd_io.h"
#include "trellutils/guarded_open.h"
#include "trellutils/log_file_lock.h"
#include "trellutils/log_target.h"
#include "trellutils/logger.h"
#include "trellutils/utf8.h"

namespace trell {

namespace {

constexpr const char* kTokenMaskText = "Found access/device token. Log skipped.";

// A log this far past the roll-over size was not written by loggers that look at its size: it is
// started afresh, never copied.
constexpr int64_t kFreshStartSize = 4 * LogTargetDefault::kRollOverSize;

// The name a roll-over copy is written under until it is complete; one a killed run left is
// removed by the next roll-over check.
std::string partialCopyName(const std::string& logName) { return "." + logName + ".partial"; }

// The mode of a file made beside the log: one handed to the user (or made by a process of its
// own) is the user's to share; one that stays root's is never writable by others.
mode_t newFileMode(bool handedOver) { return handedOver || geteuid() != 0 ? 0666 : 0644; }

// Gives the complete copy its dated name. A name already taken (a second roll-over within the
// same second, or anything planted there) is never replaced: a number is added instead.
bool nameCopy(int folder, const std::string& partial, const std::string& stem,
              const std::string& ext) {
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? stem + ext : stem + " " + std::to_string(n) + ext;
    if (renameat2(folder, partial.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == EINVAL) {
      // A file system without the flag: a hard link fails on a taken name just the same.
      if (linkat(folder, partial.c_str(), folder, name.c_str(), 0) == 0) {
        unlinkat(folder, partial.c_str(), 0);
        return true;
      }
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Outside text (URLs, server messages, pipe packets, the window's output) reaches the log in
// every column: a control character, a bidi override or bytes that are no UTF-8 would let it
// forge lines of its own, hide text from a reader's terminal or make it read backwards. Each
// byte of such a sequence is written as \xHH; well-formed, printable UTF-8 stays as it is.
void appendEscaped(std::string& line, std::string_view all) {
  static const char kHex[] = "0123456789abcdef";
  uint32_t cp = 0;
  for (size_t i = 0, length = 0; i < all.size(); i += length) {
    length = decodeUtf8(all, i, cp);
    if (length != 0 && !isHiddenControl(cp)) {
      line.append(all, i, length);
      continue;
    }
    if (length == 0) length = 1;
    for (size_t k = i; k < i + length; ++k) {
      const unsigned char c = static_cast<unsigned char>(all[k]);
      line += '\\';
      switch (c) {
        case '\n': line += 'n'; break;
        case '\r': line += 'r'; break;
        case '\t': line += 't'; break;
        default:
          line += 'x';
          line += kHex[c >> 4];
          line += kHex[c & 15];
      }
    }
  }
}

// The folder a log file goes in, opened for the file to be made inside it. Below the home of a
// console user we act for, the user may swap any folder for a link: none is followed there.
struct LogFolder {
  int fd = -1;
  bool inHome = false;    // below the home of the console user we act for
  bool handOver = false;  // files root makes here belong to the user
  uid_t uid = 0;
  gid_t gid = 0;
};

LogFolder openLogFolder(const std::string& folder) {
  LogFolder where;
  platform::ConsoleUser user;
  if (platform::consoleUser(user) && !user.home.empty() && geteuid() != user.uid &&
      (folder == user.home || folder.compare(0, user.home.size() + 1, user.home + "/") == 0)) {
    where.fd = platform::openFolderBelow(
        user.home, folder.size() > user.home.size() ? folder.substr(user.home.size() + 1) : "");
    where.inHome = true;
    where.handOver = geteuid() == 0 && user.uid != 0;
    where.uid = user.uid;
    where.gid = user.gid;
    return where;
  }
  where.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return where;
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
  if (s.is_open()) s.close();
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return false;
  const std::string name = path.substr(slash + 1);
  LogFolder where = openLogFolder(slash == 0 ? "/" : path.substr(0, slash));
  if (where.fd < 0) return false;
  // Made here or opened as it is, always inside the folder we hold: a FIFO, a link, a second
  // name of another file or a file of somebody else's is no log of ours, and never waited on.
  trell::GuardedOpen how;
  how.access = O_WRONLY | O_APPEND;
  how.create = true;
  // What root makes in the user's folder is the user's; a file that stays root's is never left
  // writable by others.
  how.mode = newFileMode(where.handOver);
  if (where.inHome) how.folderUser = where.uid;
  if (where.handOver) how.handTo = std::make_pair(where.uid, where.gid);
  trell::GuardedFile file;
  if (!trell::openGuardedAt(where.fd, name, how, file)) {
    // Without its file the target has nowhere to say so: once on standard error instead.
    if (refusedPath != path) {
      refusedPath = path;
      fprintf(stderr, "The log %s is not used: %s\n", path.c_str(), file.why.c_str());
    }
    ::close(where.fd);
    errno = file.error;
    return false;
  }
  refusedPath.clear();
  const int fd = file.fd;
  if (!file.created) {
    uid_t owner = file.st.st_uid;
    if (where.handOver && owner == 0 && fchown(fd, where.uid, where.gid) == 0) owner = where.uid;
    if (owner == 0 && (file.st.st_mode & 022) != 0) (void)fchmod(fd, file.st.st_mode & 07755);
  }
  folderHandTo = how.handTo;
  folderUser = how.folderUser;
  std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
  s.open(viaFd, std::ios::out | std::ios::app);
  if (!s.is_open() || &s != &stream) {
    ::close(fd);
    ::close(where.fd);
    return s.is_open();
  }
  // Kept for the lock of the file itself, taken where no lock set can be had.
  if (!fileLock) fileLock = new LogFileLock();
  fileLock->useFile(fd);
  if (folderFd >= 0) ::close(folderFd);
  folderFd = where.fd;
  // An open target moved to another file must serialise with that file's other writers.
  if (fileLock && lockPath != path) {
    fileLock->detach();
    if (fileLock->init(heldPath().c_str(), kLockProjectId)) lockPath = path;
  }
  return true;
}

std::string LogTargetDefault::heldPath() const {
  if (folderFd < 0) return path;
  return "/proc/self/fd/" + std::to_string(folderFd) + "/" +
         path.substr(path.find_last_of('/') + 1);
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
  // Attached again when an earlier open could not.
  if (fileLock->id() == -1 && fileLock->init(heldPath().c_str(), kLockProjectId)) lockPath = path;
  lastRollCheckSecond = currentSecond = static_cast<int>(time(nullptr));
  if (fileLock->acquire()) {
    checkRollOver();
    // How this file's writers are serialised, when not as usual: said once.
    const std::string notice = fileLock->notice();
    if (!notice.empty() && notice != loggedLockNotice && stream.is_open()) {
      loggedLockNotice = notice;
      const std::string line =
          formatLine(kLogWarn, "", "", "", "", "LogTarget", "", notice.c_str(), 0) + "\n";
      stream.write(line.data(), static_cast<std::streamsize>(line.size()));
      stream.flush();
      stream.clear();
    }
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
  if (folderFd >= 0) ::close(folderFd);
  folderFd = -1;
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
  std::string line;
  line.reserve(256 + std::strlen(message));
  line += stamp;
  line += separator;
  line += "[";
  line += logLevelName(lvl);
  line += "]";
  line += separator;
  for (const char* c : {context, area, product, component, category, subCategory}) {
    if (c) appendEscaped(line, c);
    line += separator;
  }
  if (logThreadId) line += std::to_string(static_cast<long>(syscall(SYS_gettid)));
  line += separator;
  // Some of the design's messages end in line feeds of their own ("...End****\n\n"): the record
  // ends its line itself, and escaped they would only trail it as text.
  std::string_view text(message);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  appendEscaped(line, text);
  return line;
}

std::string LogTargetDefault::makeRollOverName() const {
  std::string stem, ext;
  rollOverNameParts(path, stem, ext);
  return stem + ext;
}

void LogTargetDefault::rollOverNameParts(const std::string& file, std::string& stem,
                                         std::string& ext) const {
  const std::string& path = file;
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
  // Everything through the folder we hold: a folder swapped for a link since cannot redirect
  // the copy or make us empty another file of that name.
  if (folderFd < 0) return false;
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const std::string partial = partialCopyName(name);
  // What a run killed during its copy left is no log of anybody's.
  unlinkat(folderFd, partial.c_str(), 0);
  trell::GuardedOpen how;
  how.access = O_RDWR;
  how.folderUser = folderUser;
  trell::GuardedFile log;
  if (!trell::openGuardedAt(folderFd, name, how, log)) return false;
  const int64_t size = log.st.st_size;
  if (size < kRollOverSize) {
    ::close(log.fd);
    return true;
  }
  if (stream.is_open()) stream.close();
  const bool sparse = fdio::looksSparse(log.fd, log.st);
  const bool fresh = sparse || size > kFreshStartSize;
  if (fresh) {
    // A size nobody wrote costs nothing to claim: the copy would cost what it claims.
    (void)ftruncate(log.fd, 0);
  } else {
    trell::GuardedOpen making;
    making.access = O_WRONLY;
    making.createOnly = true;
    making.mode = newFileMode(folderHandTo.has_value());
    making.handTo = folderHandTo;
    trell::GuardedFile copy;
    bool copied = trell::openGuardedAt(folderFd, partial, making, copy) &&
                  fdio::copyUpTo(log.fd, copy.fd, size);
    if (copy.fd >= 0 && ::close(copy.fd) != 0) copied = false;
    // The log is emptied only once its copy is complete and named; otherwise it keeps growing
    // until a later check succeeds.
    std::string stem, ext;
    rollOverNameParts(name, stem, ext);
    if (copied && nameCopy(folderFd, partial, stem, ext)) {
      (void)ftruncate(log.fd, 0);
    } else {
      unlinkat(folderFd, partial.c_str(), 0);
    }
  }
  ::close(log.fd);
  const bool reopened = openStream(stream);
  if (fresh && reopened) {
    char text[160];
    snprintf(text, sizeof text, "The log was %lld bytes%s: started afresh without a copy",
             static_cast<long long>(size), sparse ? ", most of them never written" : "");
    const std::string line = formatLine(kLogWarn, "", "", "", "", "LogTarget", "", text, 0) + "\n";
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
    stream.clear();
  }
  return reopened;
}

}  // namespace trell

/*
 * Keeps what a log target needs whatever it writes to: its level, the path of its file and a
 * reference count. setLogFile settles the folder, builds the path and tries it through the
 * subclass's openStream; the result stays in enabled, without which LogTargetDefault::open
 * refuses. setLevel looks for switch files named after the current fileName, and setLogFile does
 * not repeat that search, so setLevel has to be called after it for a new file's own switches to
 * count.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/console_user.h"
#include "platform/special_folders.h"
#include "trellutils/file_utils.h"
#include "trellutils/log_target.h"
#include "trellutils/logger.h"

namespace trell {

namespace {

// stat follows links, so a dangling link counts as absent, while a FIFO or device counts as
// present.
bool existsNotFolder(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Makes a log folder that is missing. Inside the console user's home, and when we are not that
// user (root), the new folders go to the user, so its own instance can log there as well.
void makeLogFolder(const std::string& folder) {
  if (folder.empty() || FileUtils::IsFolder(folder)) return;
  platform::ConsoleUser user;
  // The slash added to the home keeps a sibling out: with home /home/ann, /home/ann/Logs matches
  // and /home/anna/Logs does not.
  if (platform::consoleUser(user) && geteuid() != user.uid &&
      folder.compare(0, user.home.size() + 1, user.home + "/") == 0) {
    // The user's missing home is never made for it: its logs are skipped instead.
    if (FileUtils::IsFolder(user.home))
      platform::makeFolderChain(user.home, folder.substr(user.home.size() + 1), 0755, true,
                                user.uid, user.gid);
    return;
  }
  std::string sofar;
  size_t pos = 0;
  // Makes one level per pass: /a/b gives /a, then /a/b once find returns npos. EEXIST is accepted
  // because another process may make the same folder after the check.
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    sofar = folder.substr(0, pos);
    if (!sofar.empty() && !FileUtils::IsFolder(sofar) && mkdir(sofar.c_str(), 0755) != 0 &&
        errno != EEXIST)
      return;
  }
}

// Variadic only to obtain the va_list that write takes. Declared apart from its definition because
// GCC rejects a trailing attribute on a definition.
bool writeTextVia(LogTargetBase* target, int lvl, const char* context, const char* area,
                  const char* product, const char* component, const char* category,
                  const char* subCategory, uint64_t timeMs, const char* format, ...)
    __attribute__((format(printf, 10, 11)));
bool writeTextVia(LogTargetBase* target, int lvl, const char* context, const char* area,
                  const char* product, const char* component, const char* category,
                  const char* subCategory, uint64_t timeMs, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = target->write(lvl, context, area, product, component, category, subCategory, format,
                          args, timeMs);
  va_end(args);
  return ok;
}

}  // namespace

bool getDefaultLogFolder(std::string& out) {
  platform::ConsoleUser user;
  if (!platform::consoleUser(user)) return false;
  return platform::findFolder(platform::FolderDomain::User, platform::FolderKind::Logs, user, true,
                              out);
}

const char* logLevelName(int level) {
  switch (level) {
    case 10: return "TRACE";
    case 20: return "DEBUG";
    case 30: return "INFO";
    case 40: return "WARN";
    case 50: return "ERROR";
    case 60: return "FATAL";
    case 70: return "NONE";
    default: return "ALL";
  }
}

LogTargetBase::LogTargetBase() {
  pthread_mutex_init(&refMutex, nullptr);
  setLevel(30);
}

LogTargetBase::~LogTargetBase() { pthread_mutex_destroy(&refMutex); }

bool LogTargetBase::setName(const char* newName) {
  if (!newName) return false;
  name = newName;
  return true;
}

void LogTargetBase::addRef() {
  pthread_mutex_lock(&refMutex);
  ++refCount;
  pthread_mutex_unlock(&refMutex);
}

// Reaching zero deletes nothing; destroying the target is left to its owner.
void LogTargetBase::release() {
  pthread_mutex_lock(&refMutex);
  --refCount;
  pthread_mutex_unlock(&refMutex);
}

bool LogTargetBase::writeText(int lvl, const char* context, const char* area, const char* product,
                              const char* component, const char* category, const char* subCategory,
                              const char* text, uint64_t timeMs) {
  // Passed as an argument, not as the format, so a percent sign in the text is never interpreted.
  return writeTextVia(this, lvl, context, area, product, component, category, subCategory, timeMs,
                      "%s", text ? text : "");
}

int LogTargetBase::getRefCount() {
  pthread_mutex_lock(&refMutex);
  int n = refCount;
  pthread_mutex_unlock(&refMutex);
  return n;
}

// The first switch found decides: trace before debug, and the file's own pair before the jyz pair.
// Without a default folder the asked level stands.
void LogTargetBase::setLevel(int asked) {
  level = asked;
  std::string folder;
  if (!getDefaultLogFolder(folder)) return;
  // Only the presence of a switch file counts, never its contents.
  std::string candidate;
  changeFileExtension(candidate, folder + "/" + fileName, ".trace");
  if (existsNotFolder(candidate)) {
    level = kLogTrace;
    return;
  }
  changeFileExtension(candidate, candidate, ".debug");
  if (existsNotFolder(candidate)) {
    // Debug may only lower the threshold: 30 drops to debug, while 10 or 20 stays as asked.
    if (asked >= 21) level = kLogDebug;
    return;
  }
  if (existsNotFolder(folder + "/jyz.trace")) {
    level = kLogTrace;
    return;
  }
  if (existsNotFolder(folder + "/jyz.debug") && asked >= 21) level = kLogDebug;
}

bool LogTargetBase::setLogFile(const char* file, const char* folder) {
  bool fileGiven = file && *file;
  std::string nameToUse = fileGiven ? file : fileName;
  std::string dir;
  if (!folder || !*folder) {
    // Without a folder there is nowhere sensible to write: a bare name would land in the
    // working folder.
    if (!getDefaultLogFolder(dir)) {
      enabled = false;
      return false;
    }
  } else {
    dir = folder;
  }
  makeLogFolder(dir);
  if (fileGiven && nameToUse.find('/') != std::string::npos) {
    enabled = false;
    return false;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // openStream reads path, so it must be set before the calls below. The root folder is treated
  // apart to give /x.log, not //x.log.
  path = dir == "/" ? "/" + nameToUse : dir + "/" + nameToUse;
  fileName = path.substr(path.find_last_of('/') + 1);
  if (opened) {
    enabled = openStream(stream);
  } else {
    // Tries the file, making it if missing, on a throwaway stream: LogTargetDefault attaches its
    // lock and keeps the folder only for the member stream.
    std::fstream probe;
    enabled = openStream(probe);
    if (probe.is_open()) probe.close();
  }
  return enabled;
}

}  // namespace trell

#include "download/engine_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <vector>

#include "download/file_utils.h"
#include "platform/console_user.h"
#include "platform/special_folders.h"
#include "trellutils/log_target.h"
#include "trellutils/logging_core.h"

namespace dle {

namespace {

constexpr char kChannel[] = "ZUR";
constexpr char kLogFileName[] = "DLM.log";
constexpr int kLogLevel = 30;

// Final, so that it can be deleted through its own type.
class EngineLogger final : public trell::Logger {
 public:
  EngineLogger() : trell::Logger(kChannel) {}
};

std::mutex g_setUpMutex;
std::atomic<EngineLogger*> g_logger{nullptr};
trell::LogTargetDefault* g_target = nullptr;
bool g_setUp = false;

// Opens (creating when missing) one folder below parent without following a link. created
// tells whether this call made it.
int openOrMakeFolder(int parent, const char* name, bool& created) {
  created = false;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (mkdirat(parent, name, 0755) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return -1;
  }
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string userLogsRelative() {
  std::string logs;
  platform::userFolderRelative(platform::FolderKind::Logs, logs);
  return logs;
}

}  // namespace

void logNoData(const std::string& fileName, long seconds, const char* stage) {
  log()->warn("", "No data from the server for %s for %ld s: %s", fileName.c_str(), seconds, stage);
}

void logServerDead(const std::string& fileName) {
  log()->error("", "The server does not answer the requests for %s", fileName.c_str());
}

std::string engineLogFolder(const std::string& home) {
  return home + "/" + userLogsRelative() + "/Nimbrel/Hxa" + "/" + "TovinDownload";
}

bool prepareEngineLogFolder(const std::string& home, const LogFolderOwner& owner) {
  if (home.empty()) return false;
  // The home itself may legitimately be reached through a link; nothing below it may.
  int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Another user's missing home is never made for it: its log is skipped instead.
    int error = 0;
    if ((owner.known && owner.uid != geteuid()) || !createDirectory(home, error)) return false;
    fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
  }
  const bool handOver = owner.known && geteuid() == 0 && owner.uid != 0;
  // The logs folder of the table is the user's own; the last three are the product's, which a
  // root run without a console user may have made before.
  std::vector<std::string> parts;
  const std::string logs = userLogsRelative();
  for (size_t start = 0; start < logs.size();) {
    size_t end = logs.find('/', start);
    if (end == std::string::npos) end = logs.size();
    if (end > start) parts.push_back(logs.substr(start, end - start));
    start = end + 1;
  }
  const size_t productStart = parts.size();
  for (const char* part : {"Nimbrel", "Hxa", "TovinDownload"}) parts.push_back(part);
  bool ok = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool created = false;
    int next = openOrMakeFolder(fd, parts[i].c_str(), created);
    ::close(fd);
    if (next < 0) {
      ok = false;
      fd = -1;
      break;
    }
    fd = next;
    if (!handOver) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0) continue;
    const bool productFolder = i >= productStart && st.st_uid == 0;
    if (created || productFolder) {
      // Through the descriptor: the folder we checked is the folder we change.
      const mode_t mode = i >= productStart ? 0755 : 0700;
      if (fchown(fd, owner.uid, owner.gid) != 0 || fchmod(fd, mode) != 0) ok = false;
    }
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

void setUpEngineLogger() {
  std::lock_guard lock(g_setUpMutex);
  if (g_setUp) return;
  auto* logger = new EngineLogger();
  auto* target = new trell::LogTargetDefault(kChannel);

  std::string home;
  consoleUserHomeFolder(home);
  const std::string folder = engineLogFolder(home);
  LogFolderOwner owner;
  platform::ConsoleUser user;
  if (platform::consoleUser(user)) {
    owner.known = true;
    owner.uid = user.uid;
    owner.gid = user.gid;
  }
  // A folder that cannot be made leaves the target to open its file where it can.
  prepareEngineLogFolder(home, owner);

  target->setLogFile(kLogFileName, folder.c_str());
  target->setLevel(kLogLevel);
  trell::LoggingCore::instance()->addTarget(target);
  g_target = target;
  g_setUp = true;
  g_logger.store(logger);
}

void tearDownEngineLogger() {
  std::lock_guard lock(g_setUpMutex);
  if (!g_setUp) return;
  trell::LoggingCore::instance()->removeTarget(g_target);
  g_setUp = false;
  delete g_target;
  g_target = nullptr;
  delete g_logger.exchange(nullptr);
}

trell::Logger* getEngineLogger() {
  trell::Logger* logger = g_logger.load();
  if (logger) return logger;
  setUpEngineLogger();
  return g_logger.load();
}

}  // namespace dle

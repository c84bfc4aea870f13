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

}  // namespace

std::string engineLogFolder(const std::string& home) {
  return home + "/Library/Logs" + "/Nimbrel/Hxa" + "/" + "TovinDownload";
}

bool prepareEngineLogFolder(const std::string& home, const LogFolderOwner& owner) {
  if (home.empty()) return false;
  // The home itself may legitimately be reached through a link; nothing below it may.
  int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int error = 0;
    if (!createDirectory(home, error)) return false;
    fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
  }
  const bool handOver = owner.known && geteuid() == 0 && owner.uid != 0;
  // Library and Logs are the user's own; the last three are the product's, which a root run
  // without a console user may have made before.
  static const char* const kParts[] = {"Library", "Logs", "Nimbrel", "Hxa", "TovinDownload"};
  bool ok = true;
  for (size_t i = 0; i < std::size(kParts); ++i) {
    bool created = false;
    int next = openOrMakeFolder(fd, kParts[i], created);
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
    const bool productFolder = i >= 2 && st.st_uid == 0;
    if (created || productFolder) {
      // Through the descriptor: the folder we checked is the folder we change.
      if (fchown(fd, owner.uid, owner.gid) != 0 || fchmod(fd, 0755) != 0) ok = false;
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
  owner.known = consoleUser(owner.uid, owner.gid);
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

#include "app/application_facade.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/console_user.h"
#include "platform/special_folders.h"
#include "telemetry/evs_event_manager.h"
#include "trellutils/file_utils.h"
#include "trellutils/logging_core.h"

namespace {

ApplicationFacade* g_facade = nullptr;

// The real form of a path (links and "." resolved); the path itself when it does not exist.
std::string realForm(std::string path) {
  trell::FileUtils::RemoveTrailingSlashes(path);
  char buffer[PATH_MAX];
  if (!path.empty() && realpath(path.c_str(), buffer)) return buffer;
  return path;
}

}  // namespace

bool isForbiddenRunLocation(const std::string& bundleParent, const std::string& nimbrelFolder,
                            const std::string& larkspanFolder) {
  std::string holder = bundleParent;
  trell::FileUtils::RemoveLastPathComponent(holder);
  holder = realForm(holder);
  return holder == realForm(nimbrelFolder) || holder == realForm(larkspanFolder);
}

ApplicationFacade* ApplicationFacade::getInstance() {
  if (!g_facade) g_facade = new ApplicationFacade();
  return g_facade;
}

bool ApplicationFacade::exists() { return g_facade != nullptr; }

void ApplicationFacade::destroyInstance() {
  if (!g_facade) return;
  g_facade->workflowManager.stopThreads();
  delete g_facade;
  g_facade = nullptr;
}

ApplicationFacade::ApplicationFacade() {
  // The maker folders and the log folder belong to the console user, reached from the home's
  // own descriptor so that no link planted in the home is followed, and never opened to
  // everybody.
  platform::ConsoleUser user;
  const bool known = platform::consoleUser(user);
  std::string logFolder;
  auto make = [&user](platform::FolderKind kind, const char* base, const char* below) {
    std::string unused;
    if (!platform::findFolder(platform::FolderDomain::User, kind, user, true, unused)) return false;
    const int top = platform::openUserFolder(user, base, 0700, true);
    if (top < 0) return false;
    close(top);
    const int fd = platform::openUserFolder(user, std::string(base) + "/" + below, 0755, true);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  // Without its log a failed run would leave no word anywhere: the folder and the system's
  // reason go to standard error instead.
  auto noLog = [](const std::string& folder, int error) {
    std::fprintf(stderr, "The installer cannot write its log in %s: %s\n", folder.c_str(),
                 error ? std::strerror(error) : "unknown error");
  };
  // Another user's missing home is never made for it (a system account's is absent on purpose):
  // its logs and settings are skipped, with one line saying so.
  const bool homeMissing = known && user.uid != geteuid() && !trell::FileUtils::IsFolder(user.home);
  if (homeMissing)
    std::fprintf(stderr,
                 "The console user's home %s does not exist: its logs and settings are skipped\n",
                 user.home.c_str());
  if (known && !homeMissing) {
    make(platform::FolderKind::ApplicationSupport, ".local/share", "Tovin/Trell");
    errno = 0;
    if (make(platform::FolderKind::Logs, ".local/state/log", "Nimbrel/Hxa"))
      logFolder = user.home + "/.local/state/log/Nimbrel/Hxa";
    else
      noLog(user.home + "/.local/state/log/Nimbrel/Hxa", errno);
  }
  if (!logFolder.empty()) {
    errno = 0;
    if (!logTarget.setLogFile("Hxa.log", logFolder.c_str())) noLog(logFolder, errno);
    logTarget.setLevel(30);
    trell::LoggingCore::instance()->addTarget(&logTarget);
  }
  logger = &loggerStore.emplace("Qar", "", "Hxa", "Qar", "ApplicationFacade");
  logger->info("**************** Starting Qar workflow. Version: %s *******************",
               kQarVersion);
}

ApplicationFacade::~ApplicationFacade() {
  // Lets the telemetry sender and the pipes finish.
  usleep(1000000);
  EvsEventManager::destroyInstance();
  if (!session.shouldLaunchHxa)
    logger->info("Hxa installation end with exit code: %d", session.lastInstallStatus.load());
  logger->info("****************Closing Qar workflow*******************");
  trell::LoggingCore::instance()->removeTarget(&logTarget);
  logger = nullptr;
  loggerStore.reset();
}

bool ApplicationFacade::init() {
  std::string holder, nimbrel, larkspan;
  trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::AppBundleParent, holder);
  trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::NimbrelUtilities, nimbrel);
  trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::LarkspanUtilities, larkspan);
  if (isForbiddenRunLocation(holder, nimbrel, larkspan)) {
    trell::FileUtils::RemoveLastPathComponent(holder);
    trell::FileUtils::RemoveTrailingSlashes(holder);
    logger->error("", "Qar can not run from location: %s", holder.c_str());
    return false;
  }
  if (!session.init()) {
    logger->error("", "FAILED to init the session proxy");
    return false;
  }
  viewMediator.wire(&session, &session.utils, &session.viewHandles);
  if (!workflowManager.init(&session, &viewMediator)) {
    logger->error("", "FAILED to init the workflow manager");
    return false;
  }
  return true;
}

bool ApplicationFacade::startWorkflow() {
  workflowManager.running = true;
  workflowManager.startWorkflowThread();
  return true;
}

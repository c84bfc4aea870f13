#include "app/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/app_launch.h"
#include "app/application_facade.h"
#include "app/autostart_entry.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/workflow_manager.h"
#include "platform/stop_signal_pipe.h"
#include "trellutils/file_utils.h"
#include "trellutils/system_utils.h"

bool isLauncherMode(int argc, const char* const* argv) {
  return argc >= 2 && argv[1] && std::string(argv[1]) == "--mode=hxaLauncher";
}

bool isSelfDeletionRun(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::string(argv[i]) == "--mode=update") return true;
  return false;
}

bool shouldLaunchQarAsHxaLauncher(QarSessionProxy& session, trell::AbstractLogger* logger,
                                  const std::function<std::string()>& installedVersion) {
  auto no = [logger] {
    if (logger) logger->trace("Inside check for shouldLaunchQarAsHxaLauncher: Returning false");
    return false;
  };
  if (logger) logger->trace("Inside check for shouldLaunchQarAsHxaLauncher");
  if (session.installMode != InstallMode::Legacy) return no();
  std::string store;
  trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::NimbrelUtilities, store);
  trell::FileUtils::AppendPathComponent(store, "jex.db");
  if (!trell::FileUtils::FileExists(store)) {
    if (logger)
      logger->info(
          "Inside check for shouldLaunchQarAsHxaLauncher: Hxa/jex.db does not exist at location "
          "%s. Continue with installation",
          store.c_str());
    return false;
  }
  const std::string installed = installedVersion ? installedVersion() : std::string();
  if (installed.empty()) return no();
  if (logger)
    logger->info("Inside check for shouldLaunchQarAsHxaLauncher: Qar %s and Hxa %s", kQarVersion,
                 installed.c_str());
  trell::VersionParts own{}, theirs{};
  trell::parseVersionString(kQarVersion, own);
  trell::parseVersionString(installed, theirs);
  if (trell::compareVersions(own, theirs) != -1) return no();
  if (logger)
    logger->info(
        "Inside check for shouldLaunchQarAsHxaLauncher: Qar found of lower version. Launching "
        "Hxa...");
  return true;
}

void deleteOwnCopy(const std::string& bundlePath, trell::AbstractLogger* logger) {
  namespace fs = std::filesystem;
  fs::path bundle(bundlePath);
  struct stat st;
  // Only a bundle of ours is removed: a bare executable stands in a folder we do not own.
  if (bundle.extension() != ".app" || lstat(bundlePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (logger) logger->warn("", "Not removing %s: not an application bundle", bundlePath.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(bundle, ec);
  if (ec && logger)
    logger->warn("", "Could not remove %s: %s", bundlePath.c_str(), ec.message().c_str());
  fs::path holder = bundle.parent_path();
  fs::path library = holder / "TovinJex.dylib";
  if (lstat(library.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(library.c_str());
  // The folder itself goes only when nothing else is left in it.
  if (rmdir(holder.c_str()) != 0 && logger)
    logger->info("Folder %s kept: %s", holder.c_str(), std::strerror(errno));
}

namespace {

void selfDelete(bool requested, const EntrySeams& seams, trell::AbstractLogger* logger) {
  if (!requested) return;
  std::string bundle;
  if (seams.bundlePath)
    seams.bundlePath(bundle);
  else
    trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::AppBundle, bundle);
  if (!bundle.empty()) deleteOwnCopy(bundle, logger);
}

// SIGINT, SIGTERM and SIGHUP during a silent run cancel it as Cancel does, so that its locks and
// work folders go with it; a second signal ends it at once. A watcher thread does the cancel.
class StopSignals {
 public:
  explicit StopSignals(WorkflowManager* workflow) {
    if (!pipe.ok()) return;
    watcher = std::thread([this, workflow] {
      const int signalNumber = pipe.take();
      if (signalNumber != 0) workflow->cancelOnSignal(signalNumber);
    });
  }
  // Ends the watcher before the workflow goes; a signal from here on is only counted.
  void stopWatching() {
    if (!watcher.joinable()) return;
    pipe.wake();
    watcher.join();
  }
  ~StopSignals() { stopWatching(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  platform::StopSignalPipe pipe;
  std::thread watcher;
};

int runElevated(int argc, const char** argv, ApplicationFacade* facade, bool selfDeletion,
                const EntrySeams& seams) {
  QarSessionProxy* session = facade->getSessionProxy();
  WorkflowManager* workflow = facade->getWorkflowManager();
  std::fputs("Starting Installer...\n", stderr);
  session->setArguments(argc, argv);
  workflow->parseLaunchOptions();
  auto installed = seams.installedDesktopAppVersion
                       ? seams.installedDesktopAppVersion
                       : std::function<std::string()>([facade, workflow] {
                           workflow->reportDesktopAppVersions();
                           facade->installedHxaVersion = workflow->installedHxaVersion;
                           return facade->installedHxaVersion;
                         });
  int exitCode = 0;
  // Kept until the session is gone, so that a signal during the clean-up does not cut it short.
  std::unique_ptr<StopSignals> signals;
  if (shouldLaunchQarAsHxaLauncher(*session, facade->getLogger(), installed)) {
    std::string path;
    if (workflow->findProductInfoResource(path)) session->productInfoXmlPath = path;
    workflow->loadProductInfo();
    workflow->determineLaunchKind();
    if (session->launchKind == Customized) {
      std::string written = session->qsmInputXmlPath;
      createQsmInputXmlFromProductXml(workflow, written);
    }
  } else {
    if (session->silent) {
      signals = std::make_unique<StopSignals>(workflow);
      workflow->runSilent();
      signals->stopWatching();
    } else if (seams.runWindow) {
      const int windowCode = seams.runWindow(argc, argv);
      // The window's termination handler may have destroyed the facade with the session.
      if (!ApplicationFacade::exists()) {
        selfDelete(selfDeletion, seams, nullptr);
        return windowCode;
      }
    } else {
      // The progress window is not part of this program yet: nothing can be shown.
      facade->getLogger()->error("", "No window available for an interactive run");
      if (session->lastInstallStatus == 0) session->lastInstallStatus = -1;
    }
    const int status = session->lastInstallStatus;
    if (status != 0) {
      std::fputs("Some error occured during installation. Instalaltion Cannot continue\n", stderr);
      std::fprintf(stderr, "Installer returning with erro code %d\n", status);
      exitCode = status;
    } else {
      std::fprintf(stderr, "Installation Successful. Exiting with return code %d\n", 0);
    }
  }
  ApplicationFacade::destroyInstance();
  selfDelete(selfDeletion, seams, nullptr);
  return exitCode;
}

// The desktop app's seams with the session filled in: the workflow's, else the facade's (the
// launcher never starts the workflow).
DesktopAppSeams desktopAppSeams(const EntrySeams& seams) {
  DesktopAppSeams desktop = seams.desktopApp;
  if (!desktop.session) desktop.session = WorkflowManager::session();
  if (!desktop.session && ApplicationFacade::exists())
    desktop.session = ApplicationFacade::getInstance()->getSessionProxy();
  return desktop;
}

int runUserLevel(int argc, const char** argv, bool selfDeletion, const EntrySeams& seams) {
  const DesktopAppSeams desktop = desktopAppSeams(seams);
  std::vector<std::string> list;
  buildChildArguments(argc, argv, list, desktop);
  std::vector<const char*> childArgv = toArgv(list);
  RelaunchSeams relaunch;
  relaunch.elevator = seams.elevator;
  relaunch.session = seams.desktopApp.session;
  const int result = relaunchElevated(static_cast<int>(list.size()), childArgv.data(), relaunch);
  if (result == 0) {
    launchHxa(static_cast<int>(list.size()), childArgv.data(), desktop);
    usleep(500000);
    LaunchAgentSeams agent;
    agent.consoleUser = seams.consoleUser;
    loadHxaLaunchAgent(agent);
  }
  ApplicationFacade::destroyInstance();
  selfDelete(selfDeletion, seams, nullptr);
  return result;
}

}  // namespace

int qarMain(int argc, const char** argv, const EntrySeams& seams) {
  if (isLauncherMode(argc, argv)) {
    ApplicationFacade::getInstance();
    DesktopAppSeams desktop = desktopAppSeams(seams);
    if (!desktop.waitForSignal) {
      LauncherWaitSeams wait = seams.semaphore;
      desktop.waitForSignal = [wait] { return waitForTheEventFromQarToLaunchHxa(wait); };
    }
    int result = launchHxaWithQarAsHxaLauncher(argc, argv, desktop);
    ApplicationFacade::destroyInstance();
    return result ? 1 : 0;
  }
  const bool selfDeletion = isSelfDeletionRun(argc, argv);
  ApplicationFacade* facade = ApplicationFacade::getInstance();
  if (!facade->init()) {
    ApplicationFacade::destroyInstance();
    return -1;
  }
  facade->getSessionProxy()->viewHandles.controller = nullptr;
  const uid_t euid = seams.effectiveUid ? seams.effectiveUid() : geteuid();
  if (euid == 0) return runElevated(argc, argv, facade, selfDeletion, seams);
  return runUserLevel(argc, argv, selfDeletion, seams);
}

/*
 * Runs an installation as a state machine kept in the session's workflowState. A call of
 * runWorkflowStep does the work of the current state and leaves the next one there, or leaves it
 * alone when something else has to move the run on. Checks and locks come first, then the
 * applications list, the library, the install and finally the launch. Failures go through
 * raiseError, which chooses between an error screen, a message to the desktop app and ending the
 * run. Downloads, helper and launch are reached through collaborator(). init must have set the
 * session and mediator before a step runs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "app/launcher_semaphore.h"
#include "app/qar_session_proxy.h"
#include "app/view_mediator.h"
#include "app/workflow_collaborator.h"
#include "app/workflow_manager.h"
#include "platform/console_user.h"
#include "platform/root_prefix.h"
#include "trellutils/code_signer.h"
#include "trellutils/file_lock.h"
#include "trellutils/file_utils.h"
#include "trellutils/semaphore_locks.h"

namespace {

constexpr int kQarLockId = 0x4394AC9D;
// stepDeploymentLock only probes these and takes neither: one found held raises 81, while the
// counted one below raises 82.
constexpr int kOtherInstallerLockIds[] = {0x7D026448, 0x66CC2671};
constexpr int kOtherInstallerCountedLockId = 0x856E61;
constexpr int kOtherInstallerCountedLockMax = 255;
// One literal, so that the dictionary check finds the key with its default text.
// clang-format off
constexpr const char* kNotLaunchedAsRoot = "$$$/QAR/NotLaunchedAsRoot=Installed. Start it from your own account: nothing is started as root.";
// clang-format on

bool namesRegularFile(const std::string& path) {
  // The error_code overload does not throw, so a path that cannot be examined counts as no file.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Whatever sits at a list path a caller named is read, and refused there when it is no plain
// list (a link, a FIFO); only a path that names nothing sends the run to the package service.
bool namesAnything(const std::string& path) {
  // lstat does not follow links, so a link whose target is gone still counts as something there.
  struct stat st;
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Needs a session, so it can be used only after init. The key carries its default text behind the
// '='.
std::string WorkflowManager::localized(const std::string& key) {
  std::string text;
  session()->utils.getLocalizedString(key, text);
  return text;
}

std::string WorkflowManager::resourcePath(const char* fileName) const {
  std::string folder = resourceFolder;
  if (folder.empty()) {
    trell::FileUtils::GetApplicationBundlePath(folder);
    folder += "/Contents/Resources";
  }
  return folder + "/" + fileName;
}

void WorkflowManager::showInitializingScreen() {
  viewMediator()->enableProgressScreen(localized("$$$/QAR/InstallPackage=Initializing Installer"),
                                       true);
}

// The state is read once, so a change made by another thread during a step counts from the next
// call. A step that raises a retryable error in a windowed run leaves the state as it was, and the
// next call tries the same step again.
void WorkflowManager::runWorkflowStep() {
  QarSessionProxy* s = session();
  ViewMediator* view = viewMediator();
  WorkflowCollaborator& c = collaborator();
  switch (s->workflowState.load()) {
    case InitScreen:
      logger->trace("Initializing screen");
      showInitializingScreen();
      s->workflowState = SystemCheckState;
      break;

    case ReadProductInfo:
      if (readProductInfo()) {
        updateProgress(2.0f);
        logger->info("Bootstrap Qar is successful");
        s->workflowState = BootstrapperLock;
      } else {
        logger->error("", "FAILED to bootstart the Qar");
        raiseError(42, false, false);
      }
      break;

    case QarLock:
      // A held lock is polled: raiseError shows the screen for 81 once and the state stays
      // QarLock, so later calls try again. Once the lock is taken, the initializing screen is
      // shown again.
      if (const int failure = acquireQarLock(); failure == 0) {
        s->workflowState = DeploymentLock;
        showInitializingScreen();
      } else {
        raiseError(failure, true, false);
      }
      break;

    case BootstrapperLock:
      if (const int failure = acquireBootstrapperLock(); failure == 0) {
        // Only now: no other run of ours is making or using its folders and pipes meanwhile.
        c.removeStaleRunLeftovers();
        // A silent Esd run skips QarLock and goes straight to the probe of the other installers'
        // locks.
        bool esdSilent = s->installMode == InstallMode::Esd && s->silent;
        s->workflowState = esdSilent ? DeploymentLock : QarLock;
      } else {
        raiseError(failure, true, false);
      }
      break;

    case SystemCheckState: stepSystemCheck(); break;

    case DeploymentLock: stepDeploymentLock(); break;

    case DownloadApplicationsXml:
      if (c.downloadApplicationsXml()) {
        logger->info("Successfully downloaded application xml at path %s",
                     s->applicationXmlPath.c_str());
        showInitializingScreen();
        updateProgress(3.0f);
      } else {
        logger->error("", "Failed in  downloading application xml at path %s",
                      s->applicationXmlPath.c_str());
      }
      break;

    case ParseApplicationsXml: stepParseApplicationsXml(); break;

    case DownloadJex: stepDownloadJex(); break;

    case LoadJex: stepLoadJex(); break;

    case ValidateJex:
      // The signer check moves the state on itself, or raises its error.
      if (validateJexLibrary() == 0) showInitializingScreen();
      break;

    case LaunchKivHelper: stepLaunchHelper(); break;

    case StartInstall: stepStartInstall(); break;

    // While the install runs, the install thread moves the state on, so a step here must leave it
    // alone.
    case Installing:
    case InstallFailed: break;

    case LaunchKivOrHxa: stepLaunch(); break;

    // The locks go back before the window closes, and running is cleared last, so the run counts
    // as over only when both are done.
    case Terminate:
      c.releaseLocks();
      if (!s->silent) view->closeUI();
      running = false;
      break;

    // With a window the state stays here and the error screen remains. This state does not release
    // the locks; the destructor frees whatever is still held.
    case Fatal:
      if (s->silent) running = false;
      break;

    default: break;
  }
}

// On false the state is already Terminate, so the caller has to return at once and must not set a
// state of its own.
bool WorkflowManager::startUnlessCancelled(RunCancel::Work work, const char* what) {
  QarSessionProxy* s = session();
  if (s->cancel.start(work)) return true;
  logger->info("Not %s: the run was cancelled", what);
  s->workflowState = Terminate;
  return false;
}

void WorkflowManager::stepParseApplicationsXml() {
  QarSessionProxy* s = session();
  WorkflowCollaborator& c = collaborator();
  if (!c.parseApplicationsXml()) {
    logger->error("", "Failed in reading applicationInfo xml");
    raiseError(48, false, false);
    return;
  }
  showInitializingScreen();
  c.reportDesktopAppVersions();
  int mode = s->installMode;
  // The other modes, Esd among them, have no library download and go straight to LoadJex.
  bool download =
      mode == InstallMode::Legacy || mode == InstallMode::Update || mode == InstallMode::Repair;
  s->workflowState = download ? DownloadJex : LoadJex;
}

// Sets no next state, because the download does that itself. status stays 0 unless the download
// ends on an error, and the name of that error then goes to telemetry.
void WorkflowManager::stepDownloadJex() {
  WorkflowCollaborator& c = collaborator();
  int status = 0;
  if (c.compareAndDownloadJex(status)) {
    logger->info("Successfully downloaded jex at path %s ", jexLibraryPath.c_str());
    showInitializingScreen();
    updateProgress(5.0f);
  } else {
    c.sendJexDownloadError(c.jexStatusName(status));
    logger->error("", "Failed in DOWNLOAD Jex ");
  }
}

void WorkflowManager::stepLoadJex() {
  QarSessionProxy* s = session();
  // Asked right before the load, so a cancel that came during the earlier steps still stops it.
  if (!startUnlessCancelled(RunCancel::Work::LibraryLoad, "loading the library")) return;
  if (collaborator().loadJexLibrary()) {
    logger->info("Jex loading is successful");
    showInitializingScreen();
    s->workflowState = StartInstall;
  } else {
    logger->info("Jex loading failed");
    raiseError(42, false, false);
  }
}

void WorkflowManager::stepLaunchHelper() {
  QarSessionProxy* s = session();
  WorkflowCollaborator& c = collaborator();
  if (s->installMode == InstallMode::Update) {
    s->workflowState = LaunchKivOrHxa;
    return;
  }
  if (!startUnlessCancelled(RunCancel::Work::Helper, "starting the helper")) return;
  logger->info("Installation mode is not update. So going to launch Kiv Helper");
  // A helper that does not start is logged but does not fail the run: the state moves on to the
  // launch either way.
  if (c.launchKivHelper() != 0) {
    logger->warn("", "Failed to launch KivHelper process!");
    logger->fatal("", "WorkflowManager: Failed to launch KivHelper");
  } else if (s->kivHelperConnected) {
    // REINIT has to go out before the close, because both use the one pipe that the launch opened.
    c.sendReinitToKivHelper();
    c.closeKivHelperChannel();
  }
  s->workflowState = LaunchKivOrHxa;
}

void WorkflowManager::stepStartInstall() {
  QarSessionProxy* s = session();
  ViewMediator* view = viewMediator();
  if (s->installMode == InstallMode::Esd)
    view->enableProgressScreen(localized("$$$/QAR/InstallHxaq=Installing Nimbrel desktop"), false);
  else
    view->enableProgressScreen(localized("$$$/QAR/DownloadingHxaq=Downloading Nimbrel desktop"),
                               true);
  // The screen may have waited for the window: a cancel that came meanwhile is final.
  if (!startUnlessCancelled(RunCancel::Work::Install, "installing")) return;
  if (collaborator().startInstallThread()) {
    // The install thread may already have moved the state on; do not send it back.
    int expected = StartInstall;
    s->workflowState.compare_exchange_strong(expected, Installing);
  } else {
    // Nothing was installed: the run must not end as a success.
    int none = 0;
    // Replaces only a 0, so a code recorded by an earlier error stays the result of the run.
    s->lastInstallStatus.compare_exchange_strong(none, -1);
    s->workflowState = Terminate;
  }
}

// Two requirements are tried in turn. The desktop app's comes first, through
// checkSystemRequirements; when it is not met or cannot be read, a second one is read from
// systemCheckXmlPath and decides. An OS that fails the first but meets the second therefore still
// goes on to ReadProductInfo. Error 1 means that the second requirement was unreadable, 21 that it
// was not met.
void WorkflowManager::stepSystemCheck() {
  QarSessionProxy* s = session();
  updateProgress(1.0f);

  if (systemCheck.facts().refusesCaseSensitiveVolumes) {
    const std::string& prefix = platform::rootPrefix();
    std::string root = prefix.empty() ? "/" : prefix;
    platform::ConsoleUser user;
    std::string home = platform::consoleUser(user) ? user.home : "";
    bool rootSensitive = false, homeSensitive = false;
    bool rootTested = caseSensitivityProbe && caseSensitivityProbe(root, rootSensitive);
    bool homeTested =
        caseSensitivityProbe && !home.empty() && caseSensitivityProbe(home, homeSensitive);
    // Refuses only when both volumes could be probed and at least one is case-sensitive. A
    // sensitive root with an insensitive home, for example, raises 22. Without a console user home
    // is empty, homeTested is false and the run goes on.
    if (rootTested && homeTested && (rootSensitive || homeSensitive)) {
      logger->error("", rootSensitive ? "Drive is Case sensitive. Cannot Install."
                                      : "User folder is Case sensitive. Cannot Install.");
      raiseError(22, false, false);
      return;
    }
  }

  if (checkSystemRequirements() == 0) {
    logger->info("Hxaq System requirements check passed");
    s->workflowState = ReadProductInfo;
    return;
  }
  bool fromMedia = s->installMode == InstallMode::Esd;
  if (!systemCheck.readRequirement(s->systemCheckXmlPath, true, fromMedia)) {
    logger->fatal("", "Kiv System check information not available or is Invalid.");
    logger->error("", "Unknown error during system requirements check");
    raiseError(1, false, false);
  } else if (!systemCheck.isOSVersionSupported()) {
    logger->fatal("", "Kiv System check failed");
    logger->error("", "FAILED to meet the system requirements");
    // Has to be set before the error is raised, because the message for 21 uses it. It holds the
    // version of the second requirement, the last one read.
    requiredOsVersionText = systemCheck.getRequiredVersionText();
    raiseError(21, false, false);
  } else {
    logger->info("Kiv System requirements check passed");
    s->workflowState = ReadProductInfo;
  }
}

// Looks for other installers without taking their locks. 81 and 82 are retryable and leave the
// state alone, so a windowed run comes back here until the locks are free.
void WorkflowManager::stepDeploymentLock() {
  QarSessionProxy* s = session();
  for (int id : kOtherInstallerLockIds) {
    if (trell::isSemaphoreLockHeld(id, logger)) {
      raiseError(81, true, false);
      return;
    }
  }
  if (trell::isNamedSemaphoreInUse(kOtherInstallerCountedLockId, kOtherInstallerCountedLockMax, 0,
                                   "", 0, logger)) {
    raiseError(82, true, false);
    return;
  }
  // Esd goes to the parser whatever the path names; the other modes download the list only when
  // applicationXmlPath is empty or names nothing.
  bool haveList = s->installMode == InstallMode::Esd || namesAnything(s->applicationXmlPath);
  s->workflowState = haveList ? ParseApplicationsXml : DownloadApplicationsXml;
  if (!s->silent) {
    showInitializingScreen();
    logger->info("Deployment lock check passed");
  }
}

// Ends the run in one of two ways. With shouldLaunchHxa this process starts the application
// itself; without it the launch kind is worked out and, in an update run, a launcher is signalled
// to start the app. Both lead to Terminate, except for a failed launch, which leads to Fatal.
void WorkflowManager::stepLaunch() {
  QarSessionProxy* s = session();
  ViewMediator* view = viewMediator();
  WorkflowCollaborator& c = collaborator();
  // The app, or the launcher that starts it, is started only by a run nobody cancelled.
  if (!startUnlessCancelled(RunCancel::Work::Launch, "launching Tovin Nimbrel")) return;
  logger->info("Launching Tovin Nimbrel");
  bool supported = systemCheck.isHxaqSupported();
  std::string launchTitle = supported ? localized("$$$/QAR/LaunchHxaq=Launching Nimbrel desktop")
                                      : localized("$$$/QAR/Launch=Launching Tovin Larkspan");

  if (s->shouldLaunchHxa) {
    if (c.consoleUserIsRoot()) {
      // Nothing is started as root: the install stands, and the window says who starts it.
      logger->warn("", "Not launching Tovin Nimbrel: the console user is root");
      view->updateProgressTitle(localized(kNotLaunchedAsRoot));
      updateProgress(99.5f);
      // The wait comes before Terminate because that state closes the window: the message stays
      // readable for up to launchSettleTime, 5 seconds by default, or until a cancel or
      // stopThreads cuts it short.
      settle(launchSettleTime);
      s->workflowState = Terminate;
    } else if (c.launchInstalledApplication()) {
      view->updateProgressTitle(launchTitle);
      updateProgress(99.5f);
      settle(launchSettleTime);
      s->workflowState = Terminate;
    } else {
      logger->fatal("", "Failed to launch application after installation");
      view->enableFatalErrorScreen(
          localized("$$$/QAR/InternalError=Installer failed to initialize."), true);
      // A silent run ends here: its exit code is all that reports the failure.
      int none = 0;
      // Again only a 0 becomes -1. The Fatal state then ends a silent run and leaves a windowed
      // one on its error screen.
      s->lastInstallStatus.compare_exchange_strong(none, -1);
      s->workflowState = Fatal;
    }
    // Reached after a launch, a refusal for root and a failed launch alike, as is the launch agent
    // below when the desktop app is supported.
    view->enableQuitButton(true);
    if (supported) c.loadHxaLaunchAgent();
    return;
  }

  logger->info("Inside LAUNCH_KIV_OR_HXA. But it should not launch Hxa, so setting event");
  c.determineLaunchKind();
  if (s->launchKind == Customized) {
    std::string path;
    c.createQsmInputXmlFromProductXml(path);
  }
  view->updateProgressTitle(launchTitle);
  updateProgress(99.5f);
  if (s->installMode == InstallMode::Update) signalLauncher();
  logger->info("Inside LAUNCH_KIV_OR_HXA. Setting state to Terminate Qar");
  s->workflowState = Terminate;
}

// Signals two launchers: first the console user's, then the one waiting on root's semaphore. A
// failure of the first does not keep the second from being tried, and neither changes the state or
// the result of the run.
void WorkflowManager::signalLauncher() {
  logger->info("Update Mode. Going to signal the Qar as Hxa Laucnher to laucnh Hxa");
  signalLauncherOfConsoleUser();
  // Root's own launcher waits on a semaphore of root's, readable by root alone; the launcher of
  // any other user waits in a folder of its own (signalLauncherOfConsoleUser).
  const std::string name = collaborator().launcherEventName();
  LauncherPost post;
  // An empty name is not posted at all and counts as EINVAL.
  const int error = name.empty() ? EINVAL : signalQarAsHxaLauncher(name, &post);
  if (!post.refused.empty())
    logger->error("", "Auto Update Mode. The semaphore %s is not posted: %s", name.c_str(),
                  post.refused.c_str());
  // opened separates the two failures: a semaphore that could not be opened ends the method here,
  // while one that was opened but not posted is reported further down with its error.
  if (!post.opened) {
    logger->error("",
                  "Auto Update Mode. Create Event Failed. Failed to send signal to Qar as Hxa "
                  "Launcher %d",
                  error);
    return;
  }
  logger->info(
      "Auto Update Mode. Create Event Successful. Going to signal the Qar as Hxa Laucnher to "
      "laucnh Hxa");
  if (error != 0)
    logger->error("", "Auto Update Mode. Faield in setting the event to  %d", error);
  else
    logger->info("Auto Update Mode: Sent the event to Qar as HxaLUancher to Launch Hxa");
}

void WorkflowManager::signalLauncherOfConsoleUser() {
  platform::ConsoleUser user;
  // Root's launcher waits on the name itself; another user's in a folder of its own.
  if (!platform::consoleUser(user) || user.uid == 0) return;
  // ENOENT and ENXIO are left unlogged, as they are taken to mean that no launcher is waiting
  // there.
  const int error = signalUserLauncher(user);
  if (error == 0)
    logger->info("Auto Update Mode: Sent the event to the launcher of uid %d", user.uid);
  else if (error != ENOENT && error != ENXIO)
    logger->error("", "Auto Update Mode: could not signal the launcher of uid %d: %s", user.uid,
                  std::strerror(error));
}

// Records an error and decides how the run goes on. A cancelled run ends as cancelled. A silent
// run ends with the code, unless it is an update run whose desktop app can still answer. A
// windowed run keeps its state and shows the error screen, and the user event is blocked when ask
// is set or the error is not retryable.
void WorkflowManager::raiseError(int code, bool retryable, bool ask) {
  QarSessionProxy* s = session();
  // Before init there is no run to record the error in.
  if (!s) return;
  if (s->cancelling()) {
    // What fails once the run is cancelling (a tool killed with it, say) is not the run's
    // cause: neither the exit code, the screen nor the desktop app blames it.
    logger->info("Error %d after the run was cancelled: ending the run as cancelled", code);
    // 215 is the code of a cancelled run and overwrites whatever was recorded before.
    s->lastInstallStatus = 215;
    // An install under way ends the run itself once the library returns.
    if (s->workflowState != Installing) s->workflowState = Terminate;
    return;
  }
  // 206 is not asked about, whatever the caller passed, so it blocks the user event only when it
  // is not retryable.
  if (code == 206) ask = false;

  if (s->silent) {
    s->lastInstallStatus = code;
    s->confirmOnClose = retryable;
    WorkflowCollaborator& c = collaborator();
    // The desktop app decides an update run's errors, but only while it can still hear them.
    if (s->installMode == InstallMode::Update && c.isIpcChannelRunning()) {
      // The state stays where it is while the desktop app decides. A Cancel already set as the
      // library's action is kept rather than replaced by the wait.
      c.sendIpcError(code, retryable);
      setJexActionUnlessCancel(s, kJexActionWaitForUser);
    } else {
      s->workflowState = Terminate;
    }
    return;
  }

  // A retryable error raised without ask can come back on each pass of a polling step. With a lock
  // still held, the first 81 is recorded and shown; the next 81 finds the same code in
  // lastInstallStatus and returns, so the screen is not built again.
  if (ask || !retryable) {
    s->userEvent = kUserEventBlocked;
  } else if (s->lastInstallStatus == code) {
    return;
  }
  s->lastInstallStatus = code;
  s->confirmOnClose = retryable;
  collaborator().showErrorScreen(code, retryable, ask);
}

// Progress goes to the window or, in an update run, to the desktop app instead. A silent run of
// another mode reports none.
void WorkflowManager::updateProgress(float percent, bool isComplete, bool cancelEnabled) {
  QarSessionProxy* s = session();
  if (!s) return;
  bool update = s->installMode == InstallMode::Update;
  if (s->silent && !update) return;
  s->progressPercent = percent;
  if (!update) {
    viewMediator()->updateProgressPercent(percent);
    s->lastSentPercent = percent;
    return;
  }
  // Sends only when a new whole percent is reached. After 3.0, a value of 3.7 is kept but not
  // sent, since both cut to 3; 4.0 is then sent. A step back, say from 5.0 to 2.0, is not sent
  // either but becomes the base of the next comparison.
  if (std::trunc(percent) > std::trunc(s->lastSentPercent.load()))
    collaborator().sendIpcProgress(percent, isComplete, cancelEnabled);
  s->lastSentPercent = s->progressPercent.load();
}

// Raises no error itself, because stepSystemCheck still has a second requirement to try.
int WorkflowManager::checkSystemRequirements() {
  QarSessionProxy* s = session();
  std::string path;
  if (!findSystemCheckResource(path)) {
    logger->fatal("", "System check information not available or is Invalid");
    return 1;
  }
  // Stored before the read, since stepSystemCheck reads the same file again when this check fails.
  s->systemCheckXmlPath = path;
  if (!systemCheck.readHxaqRequirement(path, true, s->installMode == InstallMode::Esd)) {
    logger->fatal("", "Hxaq System check information not available or is Invalid");
    return 1;
  }
  if (!systemCheck.isOSVersionSupported()) {
    logger->fatal("", "Hxaq System check failed");
    return 21;
  }
  return 0;
}

// Writes path only when the file is there; findProductInfoResource keeps the same rule.
bool WorkflowManager::findSystemCheckResource(std::string& path) {
  std::string candidate = resourcePath("systemCheck.xml");
  if (namesRegularFile(candidate)) {
    path = candidate;
    return true;
  }
  logger->error("",
                "System Check info xml is not present in the installer. The installer is "
                "corrupted.");
  return false;
}

bool WorkflowManager::findProductInfoResource(std::string& path) {
  std::string candidate = resourcePath("productInfo.xml");
  if (namesRegularFile(candidate)) {
    path = candidate;
    return true;
  }
  logger->error("",
                "Product info xml is not present in the installer. The installer is corrupted.");
  return false;
}

// productInfoXmlPath must be set first, as readProductInfo does.
bool WorkflowManager::loadProductInfo() {
  QarSessionProxy* s = session();
  return s->productInfo.parse(s->productInfoXmlPath, true);
}

// A missing file and a failed parse both give false, which the ReadProductInfo state turns into
// error 42. Stored proxy credentials are optional, so the result of reading them is not looked at.
bool WorkflowManager::readProductInfo() {
  QarSessionProxy* s = session();
  int mode = s->installMode;
  if (mode == InstallMode::Esd || mode == InstallMode::ProductMedia)
    collaborator().markRunningFromMedia();
  readStoredProxyCredentials();
  std::string path;
  if (!findProductInfoResource(path)) {
    logger->fatal("", "Product Info information not available or is Invalid");
    return false;
  }
  s->productInfoXmlPath = path;
  return loadProductInfo();
}

// Starts from the session's own credentials. When nothing stored can be read, the two strings stay
// as they are and telemetry gets the session's values; otherwise the stored ones go to both the
// session and telemetry.
bool WorkflowManager::readStoredProxyCredentials() {
  QarSessionProxy* s = session();
  auto [user, password] = s->getProxyCredentials();
  if (collaborator().readStoredProxyCredentials(user, password))
    s->setProxyCredentials(user, password);
  collaborator().setTelemetryProxyCredentials(user, password);
  return true;
}

// Joins the pairs in the order given: a=1 and b=2 are added to the base as ?a=1&b=2, and an empty
// query leaves the base alone. Keys and values go in as they are, without escaping, and the base
// is expected to have no query of its own.
std::string WorkflowManager::buildPackageServiceUrl(
    const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = session()->productInfo.getPackageServiceUrl();
  bool first = true;
  for (const auto& [key, value] : query) {
    url += first ? "?" : "&";
    first = false;
    url += key + "=" + value;
  }
  logger->info("The resolved URL for package service is %s", url.c_str());
  return url;
}

// A call with the lock already held succeeds without a second attempt. On success the object
// passes to bootstrapperLock, which releaseLocks or the destructor deletes; on failure it is
// deleted here.
int WorkflowManager::acquireBootstrapperLock() {
  if (bootstrapperLock) return 0;
  // Only runs of this installer take it, and only as root: a file lock in root's own folder,
  // which no other user can make first, hold or leave a table too full for.
  auto* lock = new trell::FileLock(kBootstrapperLockFile);
  std::string why;
  const trell::FileLock::Result result = lock->acquire(why);
  if (result == trell::FileLock::Result::kTaken) {
    bootstrapperLock = lock;
    logger->info("Bootstrapper Lock acquired");
    return 0;
  }
  delete lock;
  if (result == trell::FileLock::Result::kNotMade) {
    logger->error("", "The Bootstrapper Lock cannot be made: %s", why.c_str());
    return kInstallLockNotMadeStatus;
  }
  logger->error("", "Failed to acquire Bootstrapper Lock");
  return 81;
}

// Keeps the same ownership rule as acquireBootstrapperLock, with qarLock as the holder.
int WorkflowManager::acquireQarLock() {
  if (qarLock) return 0;
  // Kept once made, as the bootstrapper lock's set is: a set that went with each run could be
  // made first by another user's loop at every next run.
  auto* lock =
      new trell::NamedSemaphore(kQarLockId, 1, 0, "", 0, logger, trell::SetLifetime::kKept);
  if (lock->acquire()) {
    qarLock = lock;
    logger->info("Qar Lock acquired");
    return 0;
  }
  // Both are fetched before the delete because they come from the lock object. The error then
  // decides between 80 and 81, and the text goes to the log.
  const int error = lock->openError();
  const std::string why = lock->openFailure();
  delete lock;
  if (trell::kernelRefusedSet(error)) {
    logger->error("", "The Qar Lock cannot be made: %s", why.c_str());
    return kInstallLockNotMadeStatus;
  }
  logger->error("", "Failed to acquire Qar Lock");
  return 81;
}

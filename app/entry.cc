/*
 * Picks the role of this process and carries it through to the exit code. Launcher mode waits for
 * a signal and starts the desktop app. Root parses its arguments and installs, silently or with a
 * window, unless a newer desktop app is already there. Any other user relaunches the program
 * elevated and, when that child reports 0, starts the desktop app and enables its autostart entry.
 * In an update run the program's own bundle is pinned by descriptors before the facade exists and
 * removed after the facade is destroyed, so both ends of that order matter.
 */
#include "app/entry.h"

#include <dirent.h>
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
#include <optional>
#include <utility>
#include <vector>

#include "app/app_launch.h"
#include "app/application_facade.h"
#include "app/autostart_entry.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/stop_signal_thread.h"
#include "app/workflow_manager.h"
#include "platform/locale_prefs.h"
#include "platform/stop_signal_pipe.h"
#include "trellutils/file_utils.h"
#include "trellutils/system_utils.h"

// Looks at argv[1] alone: the launcher option given in a later position does not select this mode.
bool isLauncherMode(int argc, const char* const* argv) {
  return argc >= 2 && argv[1] && std::string(argv[1]) == "--mode=hxaLauncher";
}

// Unlike the launcher option, this one counts at any position. It decides whether the run deletes
// its own bundle at the end.
bool isSelfDeletionRun(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::string(argv[i]) == "--mode=update") return true;
  return false;
}

// True when the installation should be skipped in favour of a newer desktop app. The tests run in
// order: legacy install mode, an existing jex.db, a known installed version, then the comparison.
// The first that fails answers false.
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
  // Asked this late on purpose of the order: runElevated's default callback also reports versions
  // and stores them in the facade, which therefore happens only once the database was found. An
  // empty answer, or no callback, means no known version.
  const std::string installed = installedVersion ? installedVersion() : std::string();
  if (installed.empty()) return no();
  if (logger)
    logger->info("Inside check for shouldLaunchQarAsHxaLauncher: Qar %s and Hxa %s", kQarVersion,
                 installed.c_str());
  trell::VersionParts own{}, theirs{};
  trell::parseVersionString(kQarVersion, own);
  trell::parseVersionString(installed, theirs);
  // -1 means this program is the older one. Equal versions answer false, so the installation goes
  // on.
  if (trell::compareVersions(own, theirs) != -1) return no();
  if (logger)
    logger->info(
        "Inside check for shouldLaunchQarAsHxaLauncher: Qar found of lower version. Launching "
        "Hxa...");
  return true;
}

namespace {

// Limits recursion, each level of which keeps a descriptor open. The bundle is depth 0, so folders
// down to depth 64 are entered; one at depth 65 is left in place and the removal reports failure.
constexpr int kDeepestBundleFolder = 64;

// Removes `name` below the folder `dir` with everything in it, reached through descriptors
// alone: a link is removed as a link, never followed.
bool removeTreeAt(int dir, const std::string& name, int depth) {
  // O_NOFOLLOW and O_DIRECTORY make the open itself tell the kinds apart: a link or plain file
  // fails with ELOOP or ENOTDIR and is unlinked by name. A name that is already gone counts as
  // removed.
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return unlinkat(dir, name.c_str(), 0) == 0;
    return errno == ENOENT;
  }
  // On success the stream owns fd, and closedir closes it. Only the failure branch may close fd
  // directly.
  DIR* folder = fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return false;
  }
  // Names first: removing entries while the folder is read may skip some.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = readdir(folder)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    // Some file systems report no type in the directory entry, so the entry itself is examined
    // then, without following a link. If that fails too, it is treated as a file and the unlink
    // below shows the error.
    bool isFolder = e->d_type == DT_DIR;
    struct stat st;
    if (e->d_type == DT_UNKNOWN && fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      isFolder = S_ISDIR(st.st_mode);
    entries.emplace_back(entry, isFolder);
  }
  bool ok = true;
  for (const auto& [entry, isFolder] : entries) {
    if (isFolder) {
      // `ok` stands last so that the removal is attempted even after an earlier failure; placed
      // first, it would skip every later folder.
      ok = depth < kDeepestBundleFolder && removeTreeAt(fd, entry, depth + 1) && ok;
    } else if (unlinkat(fd, entry.c_str(), 0) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  closedir(folder);
  // The folder is tried even when something inside failed; the system refuses a folder that is not
  // empty.
  return unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// Device and inode together identify a file; an inode number alone can repeat on another file
// system.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// For "/tmp/x/Setup.app" the bundle name is "Setup.app", the holder "/tmp/x" and the parent
// "/tmp". The object keeps descriptors of the last two, so a later rename of the path does not
// redirect the removal. A path ending in "/" has an empty file name, hence no ".app" extension,
// and is refused.
OwnCopy::OwnCopy(const std::string& bundlePath, trell::AbstractLogger* logger) {
  namespace fs = std::filesystem;
  const fs::path bundle = fs::path(bundlePath).lexically_normal();
  const fs::path holderFolder = bundle.parent_path();
  bundleName = bundle.filename().string();
  holderPath = holderFolder.string();
  holderName = holderFolder.filename().string();
  // Only a bundle of ours is removed: a bare executable stands in a folder we do not own.
  bool usable = bundle.is_absolute() && bundle.extension() == ".app" && !holderPath.empty();
  // A bundle directly below "/" has no parent folder to open. `parent` stays unset, and remove()
  // then leaves the holder alone.
  if (usable && holderFolder == holderFolder.root_path()) {
    holder = open(holderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else if (usable) {
    parent = open(holderFolder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0)
      holder = openat(parent, holderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  struct stat st;
  // The order protects `st`: its mode is read only after fstatat filled it in. Refusal closes
  // whatever was opened, leaving both descriptors at -1.
  if (holder < 0 || fstatat(holder, bundleName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode)) {
    if (logger) logger->warn("", "Not removing %s: not an application bundle", bundlePath.c_str());
    close();
  }
}

OwnCopy::~OwnCopy() { close(); }

// The assignment closes what this object holds before taking over, so the descriptors must already
// be -1 from their declarations.
OwnCopy::OwnCopy(OwnCopy&& other) noexcept { *this = std::move(other); }

OwnCopy& OwnCopy::operator=(OwnCopy&& other) noexcept {
  // Without this test a self-assignment would close the descriptors it is meant to keep.
  if (this != &other) {
    close();
    // The source is left with -1, so its destructor does not close descriptors that now belong
    // here.
    parent = std::exchange(other.parent, -1);
    holder = std::exchange(other.holder, -1);
    holderPath = std::move(other.holderPath);
    holderName = std::move(other.holderName);
    bundleName = std::move(other.bundleName);
  }
  return *this;
}

void OwnCopy::close() {
  if (holder >= 0) ::close(holder);
  if (parent >= 0) ::close(parent);
  // Resetting makes a repeated call harmless: remove() closes, and the destructor closes again.
  holder = parent = -1;
}

// Works through the descriptors taken at construction: first the bundle, then the library beside
// it, then the holder if empty. A failure in one step is logged when there is a logger, and the
// next step still runs. `beforeRemoval` is called after the open check and before anything is
// deleted.
void OwnCopy::remove(trell::AbstractLogger* logger, const std::function<void()>& beforeRemoval) {
  if (!isOpen()) return;
  if (beforeRemoval) beforeRemoval();
  if (!removeTreeAt(holder, bundleName, 0) && logger)
    logger->warn("", "Could not remove %s/%s: %s", holderPath.c_str(), bundleName.c_str(),
                 std::strerror(errno));
  struct stat st;
  // A link of this name is removed as a link; a folder of this name is left, which also keeps the
  // holder.
  if (fstatat(holder, "TovinJex.dylib", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    unlinkat(holder, "TovinJex.dylib", 0);
  // The folder itself goes only when nothing else is left in it, and only while its name still
  // names the folder opened at the start.
  struct stat opened, named;
  if (parent >= 0 && fstat(holder, &opened) == 0 &&
      fstatat(parent, holderName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(opened, named)) {
    if (unlinkat(parent, holderName.c_str(), AT_REMOVEDIR) != 0 && logger)
      logger->info("Folder %s kept: %s", holderPath.c_str(), std::strerror(errno));
  } else if (logger) {
    logger->info("Folder %s kept: it is no longer the folder the run started in",
                 holderPath.c_str());
  }
  close();
}

// Opens and removes in one statement, so the folder is the one the path names now. qarMain opens
// its copy at the start instead and removes it at the end.
void deleteOwnCopy(const std::string& bundlePath, trell::AbstractLogger* logger) {
  OwnCopy(bundlePath, logger).remove(logger);
}

namespace {

void logDroppedLocale(trell::AbstractLogger* logger, const std::vector<std::string>& names) {
  if (!logger || names.empty()) return;
  std::string list;
  // Joins names with ", " between them, as in "LANG, LC_ALL"; the refused values themselves are
  // not written.
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  logger->warn("", "Locale settings not used, their values hold \"/\" or \"..\": %s", list.c_str());
}

OwnCopy openOwnCopy(bool requested, const EntrySeams& seams) {
  if (!requested) return OwnCopy();
  std::string bundle;
  if (seams.bundlePath)
    seams.bundlePath(bundle);
  else
    trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::AppBundle, bundle);
  // No logger is passed because qarMain calls this before the facade, which provides the logger,
  // is obtained.
  return bundle.empty() ? OwnCopy() : OwnCopy(bundle, nullptr);
}

int runElevated(int argc, const char** argv, ApplicationFacade* facade, OwnCopy& ownCopy,
                const EntrySeams& seams) {
  QarSessionProxy* session = facade->getSessionProxy();
  WorkflowManager* workflow = facade->getWorkflowManager();
  std::fputs("Starting Installer...\n", stderr);
  session->handedOverDisplay = seams.handedOverDisplay;
  session->setArguments(argc, argv);
  workflow->parseLaunchOptions();
  // Only prepared here; shouldLaunchQarAsHxaLauncher decides whether it is called. The default
  // keeps plain pointers, so it must not be used after the facade is destroyed.
  auto installed = seams.installedDesktopAppVersion
                       ? seams.installedDesktopAppVersion
                       : std::function<std::string()>([facade, workflow] {
                           workflow->reportDesktopAppVersions();
                           facade->installedHxaVersion = workflow->installedHxaVersion;
                           return facade->installedHxaVersion;
                         });
  int exitCode = 0;
  // Kept until the session is gone, so that a signal during the clean-up does not cut it short.
  std::unique_ptr<StopSignalThread> signals;
  // In this branch nothing is installed and exitCode stays 0. The waiting user-level instance
  // takes 0 as success and launches the desktop app.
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
      signals = std::make_unique<StopSignalThread>(
          [workflow](int signalNumber) { workflow->cancelOnSignal(signalNumber); });
      workflow->runSilent();
      // The handler holds a plain pointer to the workflow, so watching has to end before the
      // facade is destroyed below.
      signals->stopWatching();
    } else if (seams.runWindow) {
      // This code becomes the result only if the facade is gone afterwards, when session and
      // workflow must not be touched. Otherwise the session's lastInstallStatus decides.
      const int windowCode = seams.runWindow(argc, argv);
      // The window's termination handler may have destroyed the facade with the session.
      if (!ApplicationFacade::exists()) {
        ownCopy.remove(nullptr);
        return windowCode;
      }
    } else {
      // The progress window is not part of this program yet: nothing can be shown.
      facade->getLogger()->error("", "No window available for an interactive run");
      // A run that showed nothing must not pass for a success, while an earlier error is kept. As
      // a process exit status, -1 is seen by the parent as 255.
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
  // The facade goes first, then the bundle it ran from. Its logger went with it, hence the null
  // logger.
  ApplicationFacade::destroyInstance();
  ownCopy.remove(nullptr);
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

// One list serves both the elevated child and the desktop app. Building a second one would create
// another pipe name, and the two could not meet.
int runUserLevel(int argc, const char** argv, OwnCopy& ownCopy, const EntrySeams& seams) {
  const DesktopAppSeams desktop = desktopAppSeams(seams);
  std::vector<std::string> list;
  buildChildArguments(argc, argv, list, desktop);
  std::vector<const char*> childArgv = toArgv(list);
  RelaunchSeams relaunch;
  relaunch.elevator = seams.elevator;
  // The seam's own session is passed, not the one filled in above; when it is null,
  // relaunchElevated looks up the workflow's session itself.
  relaunch.session = seams.desktopApp.session;
  const int result = relaunchElevated(static_cast<int>(list.size()), childArgv.data(), relaunch);
  // Any other result, such as -60006 for a cancelled prompt or 24 for a failed start, skips the
  // launch and the autostart entry and is returned as it is.
  if (result == 0) {
    launchHxa(static_cast<int>(list.size()), childArgv.data(), desktop);
    usleep(500000);
    LaunchAgentSeams agent;
    agent.consoleUser = seams.consoleUser;
    loadHxaLaunchAgent(agent);
  }
  ApplicationFacade::destroyInstance();
  ownCopy.remove(nullptr);
  return result;
}

}  // namespace

int qarMain(int argc, const char** argv, const EntrySeams& seams) {
  // Before anything reads the locale: a value that could name a path is never used.
  std::vector<std::string> droppedLocale = seams.droppedLocaleSettings;
  // Adds to the names refused while the handed-over settings were taken. They are collected now
  // and logged once there is a logger.
  for (std::string& name : platform::dropUnusableLocaleValues())
    droppedLocale.push_back(std::move(name));
  if (isLauncherMode(argc, argv)) {
    // Nothing here is cancelled: the signals act as they always do.
    platform::releaseStopSignals();
    logDroppedLocale(ApplicationFacade::getInstance()->getLogger(), droppedLocale);
    DesktopAppSeams desktop = desktopAppSeams(seams);
    if (!desktop.waitForSignal) {
      // The lambda holds its own copy of the wait settings and so does not depend on the caller's
      // `seams`.
      LauncherWaitSeams wait = seams.semaphore;
      desktop.waitForSignal = [wait] { return waitForTheEventFromQarToLaunchHxa(wait); };
    }
    int result = launchHxaWithQarAsHxaLauncher(argc, argv, desktop);
    ApplicationFacade::destroyInstance();
    return result ? 1 : 0;
  }
  // Root's handlers exist before its first file is opened: a signal from here on waits for the
  // step that cancels the run, never ends it half-way through its start. (The role itself is
  // chosen only once the facade started.)
  std::optional<StopSignalThread> signalsFromTheStart;
  // Asks the real effective uid, whereas the role below may come from seams.effectiveUid. The
  // object lives until qarMain returns, so it also spans the silent run's own signal thread.
  if (geteuid() == 0)
    signalsFromTheStart.emplace(nullptr);
  else
    platform::releaseStopSignals();
  // Comes before the facade so that the folder is pinned as early as possible. When init() fails,
  // the destructor merely closes the descriptors and the bundle stays.
  OwnCopy ownCopy = openOwnCopy(isSelfDeletionRun(argc, argv), seams);
  ApplicationFacade* facade = ApplicationFacade::getInstance();
  logDroppedLocale(facade->getLogger(), droppedLocale);
  if (!facade->init()) {
    ApplicationFacade::destroyInstance();
    return -1;
  }
  facade->getSessionProxy()->viewHandles.controller = nullptr;
  const uid_t euid = seams.effectiveUid ? seams.effectiveUid() : geteuid();
  if (euid == 0) return runElevated(argc, argv, facade, ownCopy, seams);
  return runUserLevel(argc, argv, ownCopy, seams);
}

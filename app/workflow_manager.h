// The installer's state machine and the threads that drive it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/kiv_version_comparator.h"
#include "app/run_cancel.h"
#include "app/system_check.h"
#include "packagedownload/package_download.h"
#include "trellutils/logger.h"
#include "trellutils/system_utils.h"
#include "trellutils/xml_parser.h"

class QarSessionProxy;
class ViewMediator;
class WorkflowCollaborator;
namespace trell {
class FileLock;
class NamedSemaphore;
}  // namespace trell

// The run's code when an install lock cannot be made at all (the kernel's table of semaphore
// sets, which any user can fill, is full; root's lock folder is not root's alone): no other
// installer holds it, so it is not 81.
inline constexpr int kInstallLockNotMadeStatus = 80;
// The bootstrapper lock's file in root's lock folder.
inline constexpr const char* kBootstrapperLockFile = "bootstrapper.lock";

class WorkflowManager : public tovin::PackageDownloadManager::IPdmIntercept {
 public:
  WorkflowManager();
  ~WorkflowManager() override;
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  // The process-wide session and mediator that every thread of the run reaches.
  static QarSessionProxy* session();
  static ViewMediator* viewMediator();

  bool init(QarSessionProxy* session, ViewMediator* viewMediator);

  // Threads and user events.
  bool startWorkflowThread();
  bool createWorkflowThread();
  bool startIpcThread();
  bool stopThreads();
  bool runSilent();
  // A stop signal asks for what Cancel does: the download or install ends, locks are released
  // and the run ends with 215 (0 once the install completed). Safe from any thread.
  void cancelOnSignal(int signalNumber);
  // The window process went away, broke its protocol or never showed: the same cancel.
  void cancelOnWindowLoss();
  // Takes the session's cancel (see RunCancel) and tells the work under way.
  void cancelAsConfirmedQuit(QarSessionProxy* s);
  void handleUserEvent(bool& stepAllowed);
  void handleRetryEvent();
  int notify(const int& eventType, const void* data, int size) override;
  // A copy of the last package-download error; false when none arrived yet.
  bool getLastPdmError(tovin::PackageDownloadManager::PdmError& out) const;

  // State machine.
  void runWorkflowStep();
  void raiseError(int code, bool retryable, bool ask);
  void updateProgress(float percent, bool isComplete = false, bool cancelEnabled = false);
  void showInitializingScreen();
  // 0 once held; 81 when another installer holds it; kInstallLockNotMadeStatus when it cannot
  // be made. Each failure is logged.
  int acquireQarLock();
  int acquireBootstrapperLock();
  bool releaseLocks();
  // 0 when the desktop app's requirements are met, 1 when unreadable, 21 when not met.
  int checkSystemRequirements();
  bool findSystemCheckResource(std::string& path);
  bool findProductInfoResource(std::string& path);
  bool loadProductInfo();
  bool readProductInfo();
  bool readStoredProxyCredentials();
  std::string buildPackageServiceUrl(const std::vector<std::pair<std::string, std::string>>& query);
  bool parseLaunchOptions();

  // Applications list and the install-manager library.
  bool downloadApplicationsXml();
  // The download from `url`; status: the raised library status (0 on success), retryable: the
  // download error's flag.
  bool downloadApplicationsXml(const std::string& url, int& status, bool& retryable);
  // The package-service query pairs in the order they go into the URL.
  static std::vector<std::pair<std::string, std::string>> packageServiceQuery();
  bool parseApplicationsXml(const std::string& path);
  bool reportDesktopAppVersions();
  // status: 0, or the library status of the failure (201 unless the download said more, 215
  // when the user cancelled).
  bool compareAndDownloadJex(int& status);
  // The signer step of state ValidateJex: 0 and state LoadJex, or the error it raised (42, 72).
  int validateJexLibrary();
  bool loadJexLibrary();
  // Removes what stands at the installed library's or its signature's name and is no file the
  // install can replace (a folder, a link): the library installs its checked copy there.
  void clearInstalledLibraryNames();
  bool queryInstalledPackages();

  // Install thread, error screens and the launch of the installed application.
  bool startInstallThread();
  // Shut-down: answers Cancel at the library's next callback and joins the install thread.
  void stopInstallThread();
  // Shows the session's lastInstallStatus.
  void showErrorScreen(bool retryable, bool enableRetry);
  bool determineLaunchKind();
  bool launchInstalledApplication();

  // Where the later steps' operations are reached; tests script it. Not owned; null selects
  // the production one.
  void setCollaborator(WorkflowCollaborator* collaborator);
  WorkflowCollaborator& collaborator();

  // Writes a JexCallbackAction unless a Cancel is already there or the run was cancelled; false
  // when it kept the Cancel.
  static bool setJexActionUnlessCancel(QarSessionProxy* session, int action);

  SystemCheck systemCheck;
  // Whether the volume holding a path is case-sensitive (the signature of isCaseSensitiveVolume).
  std::function<bool(const std::string&, bool&)> caseSensitivityProbe;
  // The bundle's resource folder; empty: "<bundle>/Contents/Resources".
  std::string resourceFolder;
  // How long state 16 lets the launched application come up before the run ends.
  std::chrono::milliseconds launchSettleTime{5000};

  // Root's own, on a file of root's: nothing of another user's can hold or stop it.
  trell::FileLock* bootstrapperLock = nullptr;
  // What init made process-wide, taken back when this manager goes.
  QarSessionProxy* initSession = nullptr;
  ViewMediator* initMediator = nullptr;
  trell::NamedSemaphore* qarLock = nullptr;

  int workflowThreadNumber = 0;
  int ipcThreadNumber = 0;
  int installThreadNumber = 0;
  std::thread workflowThread;
  std::thread ipcThread;
  std::thread installThread;

  std::string hxaApplicationXml;
  std::string jexLibraryPath;
  // This program's own application element; empty until a parse keeps one.
  std::unique_ptr<trell::XMLParser> selfApplicationDoc;
  KivVersionComparator versionComparator;
  // The desktop app's installed version, as the last version report found it.
  std::string installedHxaVersion;

  // Where the library steps look, for tests that run them outside a bundle.
  struct LibraryEnvironment {
    std::string bundlePath;          // empty: this program's bundle
    std::string signerToolPath;      // empty: the signer tool beside this program
    std::function<bool()> isTraced;  // empty: ask the kernel
    // Who besides root may own the applications list read from a given path; unset: the
    // console user (the user who started the relaunch).
    std::optional<uid_t> listOwner;
  };
  LibraryEnvironment libraryEnvironment;
  // The run's session; when unset the process-wide one.
  QarSessionProxy* sessionRecord = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> initialised{false};
  // "major.minor.patch" of the OS requirement, kept by the system check for its error message.
  std::string requiredOsVersionText;

 private:
  void workflowThreadProc();
  void ipcThreadProc();
  // Sleeps up to `d`; returns early once stopThreads has been called.
  void pause(std::chrono::microseconds d);
  void joinThread(std::thread& t, int number);
  // Sleeps up to `d`; returns early once stopThreads has been called or the run is cancelled.
  void settle(std::chrono::milliseconds d);
  // Marks `work` started, unless the run was cancelled: then the run ends (Terminate) with a
  // line saying what was not done ("Not WHAT: the run was cancelled").
  bool startUnlessCancelled(RunCancel::Work work, const char* what);
  void stepSystemCheck();
  void stepDeploymentLock();
  void stepParseApplicationsXml();
  void stepDownloadJex();
  void stepLoadJex();
  void stepLaunchHelper();
  void stepStartInstall();
  void stepLaunch();
  void signalLauncher();
  // The launcher of the console user when that user is not root: it waits in its own folder.
  void signalLauncherOfConsoleUser();
  std::string localized(const std::string& key);
  std::string resourcePath(const char* fileName) const;

  std::unique_ptr<WorkflowCollaborator> productionCollaborator;
  WorkflowCollaborator* scriptedCollaborator = nullptr;
  mutable std::mutex pdmErrorMutex;
  bool hasPdmError = false;
  tovin::PackageDownloadManager::PdmError lastPdmError;
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopRequested = false;
  // Pointers handed out stay valid for the manager's life.
  QarSessionProxy* librarySession();
  // The library file that passed the signer check, in the run's private folder.
  std::string checkedJexPath;
  // The version the applications list offers, and whether jexLibraryPath is its download.
  trell::VersionParts claimedJexVersion = {0, 0, 0, 0};
  bool jexClaimApplies = false;
  // Whether the checked copy's own version may be used: never older than the installed
  // library, and the offered version itself when claimApplies.
  bool jexVersionAcceptable(const std::string& checkedCopy, bool claimApplies);
  // The installed library put in `folder` for the signer step; false once error 43 is raised.
  bool useInstalledJex(QarSessionProxy* s, const std::string& installed, const std::string& folder);
  // The package download of the library, falling back on `installed` (empty: none) when it
  // fails.
  bool downloadJex(QarSessionProxy* s, const std::string& folder, const std::string& installed,
                   bool wasRunning, int& status);

  trell::Logger* logger = nullptr;
  trell::Logger* pdmLogger = nullptr;
  std::optional<trell::Logger> loggerStorage;
  std::optional<trell::Logger> pdmLoggerStorage;
};

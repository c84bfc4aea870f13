// The workflow's steps at the end of a run: the launch kind, the installed packages, the start
// of the installed application and the release of the installer's locks.
#include "app/app_launch.h"
#include "app/ipc_wrapper.h"
#include "app/kvs_client.h"
#include "app/qar_session_proxy.h"
#include "app/system_check.h"
#include "app/workflow_manager.h"
#include "trellutils/file_lock.h"
#include "trellutils/file_utils.h"
#include "trellutils/semaphore_locks.h"

// Decides the launch kind from the session. Without a session nothing is decided and the result is
// still true, so it tells a caller nothing about the outcome.
bool WorkflowManager::determineLaunchKind() {
  QarSessionProxy* current = session();
  if (current) decideLaunchKind(*current);
  return true;
}

// Fills the session's installedPackagesXml through versionComparator. It returns false before any
// query when there is no session or no utilities folder.
bool WorkflowManager::queryInstalledPackages() {
  QarSessionProxy* current = session();
  std::string utilities;
  if (!current ||
      !trell::FileUtils::FindFolder(trell::FileUtils::kLocalDomain,
                                    trell::FileUtils::kUtilitiesFolderType, utilities)) {
    return false;
  }
  return versionComparator.getPackageInstallationInfo(utilities + "/Tovin Nimbrel",
                                                      current->installedPackagesXml, true);
}

bool WorkflowManager::launchInstalledApplication() {
  LaunchEnv env;
  env.session = session();
  if (!env.session) return false;
  env.desktopAppSupported = isDesktopAppSupported();
  if (!trell::FileUtils::FindFolder(trell::FileUtils::kLocalDomain,
                                    trell::FileUtils::kUtilitiesFolderType, env.utilitiesFolder)) {
    return false;
  }
  // The callback holds this manager's pointer, so env must not outlive the manager.
  env.queryInstalledPackages = [this] { return queryInstalledPackages(); };
  const std::vector<std::string> display = env.session->handedOverDisplay;
  env.launch = [display](const std::string& path, const std::vector<std::string>& args) {
    return launchAsConsoleUser(path, args, display);
  };
  // The leading :: picks the free function; without it the name would find this member, which
  // takes no argument.
  return ::launchInstalledApplication(env);
}

// Gives both locks back, then sets stopRequested on the IPC wrapper if there is one. Each pointer
// is cleared after its delete, so a second call and the destructor find nothing left to free. A
// failed release is logged and its object is deleted all the same.
bool WorkflowManager::releaseLocks() {
  QarSessionProxy* current = session();
  if (current && current->rememberCredentials.load()) openAndCloseStoredSettings();
  if (bootstrapperLock) {
    if (!bootstrapperLock->release())
      launchLogger().error("", "Failed to release bootstrapper lock");
    delete bootstrapperLock;
    bootstrapperLock = nullptr;
  }
  if (qarLock) {
    if (!qarLock->release()) launchLogger().error("", "Failed to release qar lock");
    delete qarLock;
    qarLock = nullptr;
  }
  if (IPCWrapper* ipc = IPCWrapper::getInstance()) ipc->stopRequested.store(true);
  return true;
}

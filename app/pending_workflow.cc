// Operations that other components provide. Until they arrive each one fails, so the run takes
// the failing state's own error path and never reports a success it did not have.
#include <string>

#include "app/ipc_wrapper.h"
#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"
#include "telemetry/evs_event_manager.h"
#include "trellutils/semaphore_locks.h"

namespace {

trell::Logger& pendingLogger() {
  static trell::Logger logger("Qar", "", "Hxa", "Qar", "WorkflowManager");
  return logger;
}

void notBuilt(const char* what) { pendingLogger().error("", "Not available yet: %s", what); }

}  // namespace

// The error is raised before the false is returned, so it is already set in motion when the caller
// sees the result.
bool WorkflowManager::downloadApplicationsXml() {
  notBuilt("The applications list download");
  raiseError(48, false, false);
  return false;
}

bool WorkflowManager::parseApplicationsXml(const std::string&) {
  notBuilt("The applications list");
  return false;
}

void WorkflowManager::reportDesktopAppVersions() { notBuilt("The desktop app version report"); }

// Writes -1 to `status` before raising error 42, so the caller's variable is set even though
// nothing was compared.
bool WorkflowManager::compareAndDownloadJex(int& status) {
  notBuilt("The install-manager library download");
  status = -1;
  raiseError(42, false, false);
  return false;
}

bool WorkflowManager::loadJexLibrary() {
  notBuilt("The install-manager library");
  return false;
}

bool WorkflowManager::startInstallThread() {
  notBuilt("The install thread");
  return false;
}

void WorkflowManager::showErrorScreen(bool, bool) { notBuilt("The error screen"); }

// The 0 has the same value as CustomUrlHandler in app/qar_types.h.
int WorkflowManager::determineLaunchKind() {
  notBuilt("The launch kind");
  return 0;
}

bool WorkflowManager::launchInstalledApplication() {
  notBuilt("The application launch");
  return false;
}

// Releases the two locks; the rest of the terminate step's work is not available yet.
void WorkflowManager::releaseLocks() {
  // The locks go in the reverse of the order in which the QarLock and BootstrapperLock states are
  // numbered. A failed release is only logged: the object is deleted either way, and the null
  // pointer makes a second call do nothing.
  if (bootstrapperLock) {
    if (!bootstrapperLock->release())
      pendingLogger().error("", "Failed to release bootstrapper lock");
    delete bootstrapperLock;
    bootstrapperLock = nullptr;
  }
  if (qarLock) {
    if (!qarLock->release()) pendingLogger().error("", "Failed to release qar lock");
    delete qarLock;
    qarLock = nullptr;
  }
}

// Gives the number itself as text: -1 becomes "-1".
std::string getJexStatusName(int status) { return std::to_string(status); }

bool createQsmInputXmlFromProductXml(WorkflowManager*, std::string&) {
  notBuilt("The applet input XML");
  return false;
}

bool readRememberedProxyCredentials(std::string&, std::string&) {
  notBuilt("The stored settings");
  return false;
}

// There is no instance to hand out, so a caller has to test for null before using the result.
EvsEventManager* EvsEventManager::getInstance() { return nullptr; }
void EvsEventManager::setProxyCredentials(const std::string&, const std::string&) {}
bool EvsEventManager::sendDownloadRetry(QarSessionProxy*, const std::string&) { return false; }
bool EvsEventManager::sendJexDownloadError(QarSessionProxy*, const std::string&) { return false; }

// Operations of the install-manager library's component that are not built yet. Each one fails,
// so a run that reaches one takes the failing state's own error path and never reports a success
// it did not have.
#include <string>

#include "app/jex_helper_interface.h"
#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"

namespace {

trell::Logger& pendingLogger() {
  static trell::Logger logger("Qar", "", "Hxa", "Qar", "WorkflowManager");
  return logger;
}

void notBuilt(const char* what) { pendingLogger().error("", "Not available yet: %s", what); }

}  // namespace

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

std::string getJexStatusName(int status) { return std::to_string(status); }

JexHelperInterface* JexHelperInterface::getInstance() {
  notBuilt("The install-manager binding");
  return nullptr;
}

void JexHelperInterface::unload() {}

bool queryPackageInstallationInfo(const std::string&, std::string&, bool) {
  notBuilt("The installed-packages query");
  return false;
}

// Placeholders for operations that other branches own. Each one fails (or does nothing); the
// lead deletes them as the real definitions are merged.
#include <string>

#include "app/desktop_app_launch.h"
#include "app/jex_helper_interface.h"
#include "app/product_info.h"
#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"
#include "telemetry/evs_event_manager.h"

// --- library branch: applications list and the install-manager binding.
JexHelperInterface* JexHelperInterface::getInstance() { return nullptr; }
void JexHelperInterface::unload() {}

// --- installthread branch: launch kind, applet input XML, telemetry event manager.
void EvsEventManager::destroyInstance() {}
bool EvsEventManager::sendAdminPrivilegesSuccess(QarSessionProxy*) { return false; }
bool EvsEventManager::sendAdminPrivilegesFailure(QarSessionProxy*) { return false; }
void getWorkflowId(std::string&, trell::Logger*, int) {}

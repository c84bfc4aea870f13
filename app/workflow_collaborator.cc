/*
 * Carries out the workflow's steps by handing each to the component that does the work: mostly the
 * owning WorkflowManager, otherwise the helper, the IPC channel, the credential client or
 * telemetry. The helper object is made at the first launch and kept for later calls. The IPC
 * wrapper and the telemetry manager are fetched anew at each call, and a missing one turns the
 * call into a no-op or a plain failure value.
 */
#include "app/workflow_collaborator.h"

#include "app/app_launch.h"
#include "app/autostart_entry.h"
#include "app/ipc_wrapper.h"
#include "app/kiv_helper.h"
#include "app/kvs_client.h"
#include "app/launcher_semaphore.h"
#include "app/qar_session_proxy.h"
#include "app/startup_folders.h"
#include "app/workflow_manager.h"
#include "platform/console_user.h"
#include "platform/ipc_paths.h"
#include "platform/root_prefix.h"
#include "telemetry/evs_event_manager.h"

// Operations of other components, by their own names.
std::string getJexStatusName(int status);

// The owner is kept as a plain pointer and used without a null check, so it must be valid for as
// long as steps are called.
ProductionCollaborator::ProductionCollaborator(WorkflowManager* owner) : owner(owner) {}

ProductionCollaborator::~ProductionCollaborator() = default;

bool ProductionCollaborator::downloadApplicationsXml() { return owner->downloadApplicationsXml(); }

bool ProductionCollaborator::parseApplicationsXml() {
  return owner->parseApplicationsXml(WorkflowManager::session()->applicationXmlPath);
}

void ProductionCollaborator::reportDesktopAppVersions() { owner->reportDesktopAppVersions(); }

bool ProductionCollaborator::compareAndDownloadJex(int& status) {
  return owner->compareAndDownloadJex(status);
}

std::string ProductionCollaborator::jexStatusName(int status) { return getJexStatusName(status); }

bool ProductionCollaborator::loadJexLibrary() { return owner->loadJexLibrary(); }

int ProductionCollaborator::launchKivHelper() {
  // Made once and reused, so a second launch goes through the same object and whatever state it
  // holds.
  if (!kivHelper) {
    KivHelperOptions options;
    // The address is handed over, not the value, so the owner has to outlive the helper.
    options.running = &owner->running;
    options.isHxaqSupported = [this] { return owner->systemCheck.isHxaqSupported(); };
    kivHelper = std::make_unique<KivHelper>(WorkflowManager::session(), options);
  }
  int result = kivHelper->launchKivHelper();
  // Telemetry tells errors before and after the helper's start apart.
  if (kivHelperLaunched())
    if (EvsEventManager* evs = EvsEventManager::getInstance()) evs->elevatedHelperLaunched = true;
  return result;
}

// Does nothing before the first launch, when there is no helper object yet.
void ProductionCollaborator::sendReinitToKivHelper() {
  if (kivHelper) kivHelper->sendReinitToKivHelper();
}

void ProductionCollaborator::closeKivHelperChannel() {
  if (kivHelper) kivHelper->closeKivHelperChannel();
}

bool ProductionCollaborator::startInstallThread() { return owner->startInstallThread(); }

// False also when no console user can be found, so false does not prove that an ordinary user is
// there.
bool ProductionCollaborator::consoleUserIsRoot() {
  platform::ConsoleUser user;
  return platform::consoleUser(user) && user.uid == 0;
}

bool ProductionCollaborator::launchInstalledApplication() {
  return owner->launchInstalledApplication();
}

void ProductionCollaborator::determineLaunchKind() { owner->determineLaunchKind(); }

bool ProductionCollaborator::createQsmInputXmlFromProductXml(std::string& path) {
  // The leading :: picks the free function; inside this class the bare name would find this method
  // instead.
  return ::createQsmInputXmlFromProductXml(owner, path);
}

// Without the :: this would call itself without end.
void ProductionCollaborator::loadHxaLaunchAgent() { ::loadHxaLaunchAgent(); }

std::string ProductionCollaborator::launcherEventName() { return qarLauncherSemaphoreName(); }

void ProductionCollaborator::releaseLocks() { owner->releaseLocks(); }

void ProductionCollaborator::removeStaleRunLeftovers() {
  removeStaleWorkFolders(platform::underRoot("/tmp"));
  removeStaleBridgePipes(platform::pipeFolder());
}

bool ProductionCollaborator::readStoredProxyCredentials(std::string& user, std::string& password) {
  KvsClient client;
  // The credentials are read only if the library reference was created. The reference is given
  // back in either case, also after a failed creation.
  bool read = client.createLibRef() && client.readProxyCredentials(user, password);
  client.freeLibRef();
  return read;
}

// The code is already in the session's lastInstallStatus, where the screen reads it.
void ProductionCollaborator::showErrorScreen(int, bool retryable, bool enableRetry) {
  owner->showErrorScreen(retryable, enableRetry);
}

bool ProductionCollaborator::initIpcChannel(const std::string& pipeName) {
  IPCWrapper* ipc = IPCWrapper::getInstance();
  if (!ipc) return false;
  // Owner and pipe name are set before initChannel, so that it finds both in place.
  ipc->setOwner(owner);
  ipc->setPipeName(pipeName);
  return ipc->initChannel();
}

int ProductionCollaborator::runIpcReadLoop() {
  // Without a wrapper there is nothing to read, and the result is 0.
  IPCWrapper* ipc = IPCWrapper::getInstance();
  return ipc ? ipc->readLoop() : 0;
}

// Only raises the flag and returns at once; it does not wait for the read loop to end. An open in
// progress is handled by cancelIpcOpen, a call of its own.
void ProductionCollaborator::stopIpcChannel() {
  if (IPCWrapper* ipc = IPCWrapper::getInstance()) ipc->stopRequested = true;
}

void ProductionCollaborator::cancelIpcOpen() {
  if (IPCWrapper* ipc = IPCWrapper::getInstance()) ipc->cancelOpen();
}

bool ProductionCollaborator::isIpcChannelRunning() {
  IPCWrapper* ipc = IPCWrapper::getInstance();
  return ipc && ipc->isChannelRunning();
}

// False covers both a missing wrapper and a failed send; the caller cannot tell them apart.
bool ProductionCollaborator::sendIpcError(int code, bool recoverable) {
  IPCWrapper* ipc = IPCWrapper::getInstance();
  return ipc && ipc->sendError("", code, 0, recoverable);
}

bool ProductionCollaborator::sendIpcProgress(float percent, bool isComplete, bool cancelEnabled) {
  IPCWrapper* ipc = IPCWrapper::getInstance();
  // The channel takes its flags as the words "true" and "false", not as booleans; the last one is
  // always "false" from here.
  return ipc && ipc->sendProgress(percent, isComplete ? "true" : "false",
                                  cancelEnabled ? "true" : "false", "false");
}

void ProductionCollaborator::setTelemetryProxyCredentials(const std::string& user,
                                                          const std::string& password) {
  // With no telemetry manager at this moment the credentials are dropped, not kept for one made
  // later.
  if (EvsEventManager* evs = EvsEventManager::getInstance())
    evs->setProxyCredentials(user, password);
}

void ProductionCollaborator::markRunningFromMedia() {
  if (EvsEventManager* evs = EvsEventManager::getInstance()) evs->useKivCodes = true;
}

void ProductionCollaborator::sendDownloadRetry(const std::string& statusName) {
  if (EvsEventManager* evs = EvsEventManager::getInstance())
    evs->sendDownloadRetry(WorkflowManager::session(), statusName);
}

void ProductionCollaborator::sendJexDownloadError(const std::string& statusName) {
  if (EvsEventManager* evs = EvsEventManager::getInstance())
    evs->sendJexDownloadError(WorkflowManager::session(), statusName);
}

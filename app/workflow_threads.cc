#include <system_error>

#include "app/qar_session_proxy.h"
#include "app/view_mediator.h"
#include "app/workflow_collaborator.h"
#include "app/workflow_manager.h"

namespace {

constexpr auto kWorkflowPollPeriod = std::chrono::microseconds(17000);
constexpr auto kSilentPollPeriod = std::chrono::microseconds(10000);

}  // namespace

bool WorkflowManager::setJexActionUnlessCancel(QarSessionProxy* s, int action) {
  // Once the run is cancelled nothing else is asked of the library, even after it read Cancel.
  if (s->cancel.taken()) return false;
  int current = s->jexCallbackAction.load();
  while (current != kJexActionCancel) {
    if (s->jexCallbackAction.compare_exchange_weak(current, action)) return true;
  }
  return false;
}

void WorkflowManager::pause(std::chrono::microseconds d) {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopSignal.wait_for(lock, d, [this] { return stopRequested; });
}

void WorkflowManager::settle(std::chrono::milliseconds d) {
  QarSessionProxy* s = session();
  RunCancel::Registration woken = s->cancel.onTake([this] {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopSignal.notify_all();
  });
  std::unique_lock<std::mutex> lock(stopMutex);
  stopSignal.wait_for(lock, d, [this, s] { return stopRequested || s->cancel.taken(); });
}

void WorkflowManager::joinThread(std::thread& t, int number) {
  if (!t.joinable()) return;
  try {
    t.join();
  } catch (const std::system_error&) {
    logger->warn("", "failed to join with the current worker thread (%d)", number);
    // A thread that cannot be joined (it is the caller) must still not outlive its handle.
    t.detach();
  }
}

bool WorkflowManager::startWorkflowThread() {
  if (!initialised) {
    logger->warn("", "Thread is not initialized, so it cannot run");
    return false;
  }
  return createWorkflowThread();
}

bool WorkflowManager::createWorkflowThread() {
  if (workflowThread.joinable()) {
    logger->warn("", "thread (%d) is already running. Closing it first", workflowThreadNumber);
    running = false;
    joinThread(workflowThread, workflowThreadNumber);
  }
  // Only now may the loop run again: set before the join, the old thread would never leave.
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopRequested = false;
  }
  running = true;
  try {
    workflowThread = std::thread(&WorkflowManager::workflowThreadProc, this);
  } catch (const std::system_error& e) {
    running = false;
    logger->fatal("", "thread failed to resumed. Fatal Error. %d", e.code().value());
    return false;
  }
  workflowThreadNumber = 0;
  return true;
}

bool WorkflowManager::startIpcThread() {
  if (ipcThread.joinable()) {
    logger->warn("", "thread (%d) is already running. Closing it first", ipcThreadNumber);
    running = false;
    collaborator().stopIpcChannel();
    joinThread(ipcThread, ipcThreadNumber);
  }
  try {
    ipcThread = std::thread(&WorkflowManager::ipcThreadProc, this);
  } catch (const std::system_error& e) {
    logger->fatal("", "thread failed to resumed. Fatal Error. %d", e.code().value());
    return false;
  }
  ipcThreadNumber = 0;
  return true;
}

bool WorkflowManager::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopRequested = true;
  }
  stopSignal.notify_all();
  running = false;
  if (installThread.joinable()) stopInstallThread();
  running = false;
  if (ipcThread.joinable()) {
    collaborator().stopIpcChannel();
    joinThread(ipcThread, ipcThreadNumber);
  }
  running = false;
  joinThread(workflowThread, workflowThreadNumber);
  return true;
}

void WorkflowManager::workflowThreadProc() {
  QarSessionProxy* s = session();
  while (running) {
    pause(kWorkflowPollPeriod);
    if (!running) break;
    // A cancel ends the run as a confirmed Quit does, also behind a screen that waits for the
    // user; an install under way first ends on the Cancel it was given.
    if (s->cancel.taken() && s->workflowState != Installing) {
      s->workflowState = Terminate;
      runWorkflowStep();
      continue;
    }
    bool stepAllowed = false;
    handleUserEvent(stepAllowed);
    if (stepAllowed && s->workflowState != Installing) runWorkflowStep();
  }
}

void WorkflowManager::ipcThreadProc() { collaborator().runIpcReadLoop(); }

bool WorkflowManager::runSilent() {
  QarSessionProxy* s = session();
  if (!s) return false;
  if (s->installMode == InstallMode::Update) {
    // Without its channel the desktop app can neither follow nor answer the run: do not start
    // one that would end as a success nobody asked for.
    std::string pipeName;
    s->commandLine.getArgumentValue("hxaPipeName", pipeName);
    // A signal meanwhile has already made the run a cancelled one.
    int none = 0;
    if (pipeName.empty()) {
      logger->error("", "Pipe name not passed from Hxa to make the IPC channel");
      s->lastInstallStatus.compare_exchange_strong(none, -1);
      return false;
    }
    if (!collaborator().initIpcChannel(pipeName)) {
      logger->error("", "HandShake with Hxa failed");
      s->lastInstallStatus.compare_exchange_strong(none, -1);
      return false;
    }
    if (!startIpcThread()) {
      logger->error("", "Failed in creating the IPC thread");
      s->lastInstallStatus.compare_exchange_strong(none, -1);
      return false;
    }
  }

  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopRequested = false;
  }
  running = true;
  while (running) {
    pause(kSilentPollPeriod);
    if (!running) break;
    int action = s->jexCallbackAction.load();
    if (action == kJexActionWaitForUser) {
      // Only the desktop app answers a silent run; once its channel is gone nobody will.
      if (s->installMode == InstallMode::Update && !collaborator().isIpcChannelRunning())
        s->jexCallbackAction.compare_exchange_strong(action, kJexActionCancel);
      continue;
    }
    if (action == kJexActionCancel && s->workflowState != Installing) s->workflowState = Terminate;
    runWorkflowStep();
  }
  return true;
}

void WorkflowManager::cancelOnSignal(int signalNumber) {
  QarSessionProxy* s = session();
  if (!s) return;
  if (s->cancel.installCompleted()) {
    logger->info("Signal %d received after the install completed: ending the run", signalNumber);
  } else {
    logger->info("Signal %d received: cancelling the run", signalNumber);
  }
  cancelAsConfirmedQuit(s);
}

void WorkflowManager::cancelOnWindowLoss() {
  QarSessionProxy* s = session();
  if (!s) return;
  logger->info("The installer window is gone: cancelling the run");
  cancelAsConfirmedQuit(s);
}

void WorkflowManager::cancelAsConfirmedQuit(QarSessionProxy* s) {
  // From here no step starts its work, and every wait on the window returns. The code becomes
  // 215, unless the install completed: then the run ends, but nothing was cancelled.
  s->takeCancel();
  // An update run may still wait for its desktop app to open the pipe, for up to an hour.
  collaborator().cancelIpcOpen();
}

void WorkflowManager::handleUserEvent(bool& stepAllowed) {
  QarSessionProxy* s = session();
  ViewMediator* view = viewMediator();
  stepAllowed = false;
  // Read and clear in one go, but never clear a Blocked: the dialog's answer replaces it.
  int event = s->userEvent.load();
  do {
    if (event == kUserEventBlocked) return;
  } while (!s->userEvent.compare_exchange_weak(event, kUserEventNone));
  stepAllowed = true;

  switch (event) {
    case kUserEventClose:
      stepAllowed = false;
      if (s->confirmOnClose) {
        s->userEvent = kUserEventBlocked;
        setJexActionUnlessCancel(s, kJexActionWaitForUser);
        view->showConfirmatinoDialogForQuit();
      } else {
        s->workflowState = Terminate;
      }
      break;
    case kUserEventProxyCredentialsSubmitted: {
      auto [user, password] = s->getProxyCredentials();
      collaborator().setTelemetryProxyCredentials(user, password);
      setJexActionUnlessCancel(s, kJexActionRetry);
      break;
    }
    case kUserEventProxyDialogCancelled:
      s->workflowState = Fatal;
      raiseError(212, false, false);
      break;
    case kUserEventRetry: handleRetryEvent(); break;
    case kUserEventQuitConfirmed:
      s->jexCallbackAction = kJexActionCancel;
      view->enableQuitButton(false);
      if (s->workflowState != Installing) {
        int none = 0;
        s->lastInstallStatus.compare_exchange_strong(none, 215);
        s->workflowState = Terminate;
      }
      break;
    case kUserEventQuitDeclined:
      setJexActionUnlessCancel(s, kJexActionContinue);
      stepAllowed = false;
      break;
    default: break;
  }
}

void WorkflowManager::handleRetryEvent() {
  QarSessionProxy* s = session();
  if (s->workflowState != Installing) return;
  setJexActionUnlessCancel(s, kJexActionRetry);
  WorkflowCollaborator& c = collaborator();
  c.sendDownloadRetry(c.jexStatusName(s->lastInstallStatus));
}

int WorkflowManager::notify(const int& eventType, const void* data, int size) {
  using tovin::PackageDownloadManager::PdmError;
  using tovin::PackageDownloadManager::PdmStatus;
  if (!data) return 0;
  if (eventType == 1 && size >= static_cast<int>(sizeof(PdmError))) {
    // The record is the download's own and is rewritten in place: keep a copy, not a pointer.
    std::lock_guard<std::mutex> lock(pdmErrorMutex);
    lastPdmError = *static_cast<const PdmError*>(data);
    hasPdmError = true;
  } else if (eventType == 0 && size >= static_cast<int>(sizeof(PdmStatus))) {
    std::printf("Progress of PDM is %d\n", static_cast<const PdmStatus*>(data)->progressPercent);
    // Seen as it happens even when standard output is a pipe.
    std::fflush(stdout);
  }
  return 0;
}

bool WorkflowManager::getLastPdmError(tovin::PackageDownloadManager::PdmError& out) const {
  std::lock_guard<std::mutex> lock(pdmErrorMutex);
  if (!hasPdmError) return false;
  out = lastPdmError;
  return true;
}

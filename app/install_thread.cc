#include "app/install_thread.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include "app/error_screens.h"
#include "app/ipc_wrapper.h"
#include "app/jex_helper_interface.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/qar_view_handles.h"
#include "app/workflow_manager.h"
#include "telemetry/evs_event_manager.h"
#include "trellutils/logger.h"

std::atomic<int> pendingRetryStatus{0};

namespace {

constexpr const char* kDownloadingTitle = "$$$/QAR/DownloadingHxaq=Downloading Nimbrel desktop";
constexpr const char* kInstallingTitle = "$$$/QAR/InstallHxaq=Installing Nimbrel desktop";
constexpr int kNetworkUnavailableStatus = 206;
constexpr int kProxyAuthRequired = 212;
constexpr int kCancelled = 215;

bool isRequest(int action) { return action >= kJexActionWaitForUser && action <= kJexActionRetry; }

}  // namespace

struct InstallCallbackScope::Run {
  InstallThreadEnv env;
  // Credentials handed to the library stay valid for the whole install: each answer gets its own
  // copy, and none is freed before the library call has returned.
  std::mutex credentialsLock;
  std::list<std::pair<std::string, std::string>> credentials;

  std::pair<std::string, std::string>& keepCredentials() {
    std::lock_guard<std::mutex> guard(credentialsLock);
    credentials.push_back(env.session->getProxyCredentials());
    return credentials.back();
  }
};

namespace {

std::atomic<InstallCallbackScope::Run*> gRun{nullptr};
std::mutex gRunLock;

trell::Logger& callbackLogger() {
  static trell::Logger logger("Qar", "", "Hxa", "Qar", "jexInstallStatusCallback");
  return logger;
}

std::string statusName(EvsEventManager* events, int status) {
  if (events) {
    auto it = events->JexStatusNames.find(status);
    if (it != events->JexStatusNames.end()) return it->second;
  }
  return std::to_string(status);
}

std::string localized(QarSessionProxy* session, const char* key) {
  std::string text;
  session->utils.getLocalizedString(key, text);
  return text;
}

// The marks 1 and 6 record what the library did; they never replace a request (2 to 5) that
// another thread left for the library.
void setMark(std::atomic<int>& word, int mark) {
  int current = word.load();
  while (!isRequest(current) && !word.compare_exchange_weak(current, mark)) {
  }
}

// Asks the user (or the desktop app) unless a request arrived meanwhile, which then wins.
void setWaitForUser(std::atomic<int>& word) {
  int current = word.load();
  while (!isRequest(current) &&
         !word.compare_exchange_weak(current, static_cast<int>(kJexActionWaitForUser))) {
  }
}

// What an earlier install or question left in the answer word is cleared before the library is
// called; a Cancel never is: a signal or the window's loss may have put it there a moment ago.
void clearEarlierAnswer(std::atomic<int>& word) {
  int current = word.load();
  while (current != kJexActionNone && current != kJexActionCancel &&
         !word.compare_exchange_weak(current, static_cast<int>(kJexActionNone))) {
  }
}

// A question is worth waiting for only while someone can still answer it.
bool someoneCanAnswer(const InstallThreadEnv& env) {
  QarSessionProxy* session = env.session;
  if (session->silent) {
    return session->installMode.load() == InstallMode::Update && env.pipe &&
           env.pipe->isChannelRunning();
  }
  return !env.runActive || env.runActive();
}

void showProgressScreen(const InstallThreadEnv& env, const char* key, bool quitEnabled) {
  if (env.view && !env.session->silent) {
    env.view->enableProgressScreen(localized(env.session, key), quitEnabled);
  }
}

// Step 2: a request waiting in the answer word. Returns true with the answer when there was one.
bool takeRequest(InstallCallbackScope::Run& run, JexStatusRecord* record, int& answer) {
  const InstallThreadEnv& env = run.env;
  std::atomic<int>& word = env.session->jexCallbackAction;
  int current = word.load();
  while (isRequest(current)) {
    if (current == kJexActionWaitForUser) {
      if (someoneCanAnswer(env)) {
        answer = kJexActionWaitForUser;
        return true;
      }
      // Nobody is left to answer: the library is told to stop instead of asking for ever.
      if (!word.compare_exchange_strong(current, static_cast<int>(kJexActionNone))) continue;
      callbackLogger().warn("", "No one can answer the install question any more; cancelling");
      answer = kJexActionCancel;
      return true;
    }
    // Consumed exactly once: a request written meanwhile by another thread is seen next time
    // round instead of being wiped.
    if (!word.compare_exchange_strong(current, static_cast<int>(kJexActionNone))) continue;
    answer = current;
    if (current == kJexActionRetry) {
      if (record->status == kProxyAuthRequired) {
        auto& kept = run.keepCredentials();
        record->proxyUserName = kept.first.data();
        record->proxyPassword = kept.second.data();
      }
      showProgressScreen(env, kDownloadingTitle, true);
    }
    return true;
  }
  return false;
}

int answerStatus(const InstallThreadEnv& env, JexStatusRecord* record) {
  QarSessionProxy* session = env.session;
  std::atomic<int>& word = session->jexCallbackAction;
  const int status = record->status;
  const bool retryable = record->retryable != 0;
  if (session->silent) {
    int answer = status == kNetworkUnavailableStatus ? kJexActionRetry : kJexActionCancel;
    if (session->installMode.load() == InstallMode::Update) {
      if (env.pipe) env.pipe->sendError("", status, 0, retryable);
      if (retryable && status != kNetworkUnavailableStatus) {
        setWaitForUser(word);
        answer = kJexActionWaitForUser;
      }
    }
    pendingRetryStatus.store(status);
    return answer;
  }
  if (status == kNetworkUnavailableStatus) {
    if (env.raiseError) env.raiseError(status, retryable, false);
    return kJexActionRetry;
  }
  int answer = kJexActionCancel;
  if (retryable) {
    setWaitForUser(word);
    answer = kJexActionWaitForUser;
  }
  if (env.raiseError) env.raiseError(status, retryable, retryable);
  return answer;
}

int answerProgress(const InstallThreadEnv& env, const JexStatusRecord* record) {
  QarSessionProxy* session = env.session;
  session->lastInstallStatus.store(0);
  const double shown = double(record->percent) * 0.95 + 5.0;
  if (session->restoreDownloadScreen.load() && shown > session->progressPercent.load() &&
      session->restoreDownloadScreen.exchange(false)) {
    showProgressScreen(env, kDownloadingTitle, true);
  }
  const bool cancelEnabled = record->kind != 4 && record->kind != 5 &&
                             session->jexCallbackAction.load() != kJexActionInProgress &&
                             shown <= 41.0;
  if (env.updateProgress) env.updateProgress(static_cast<float>(shown), false, cancelEnabled);
  return 0;
}

int serve(InstallCallbackScope::Run& run, JexStatusRecord* record) {
  const InstallThreadEnv& env = run.env;
  QarSessionProxy* session = env.session;
  int answer = 0;
  if (takeRequest(run, record, answer)) return answer;

  const bool update = session->installMode.load() == InstallMode::Update;
  switch (record->kind) {
    case 1:
      setMark(session->jexCallbackAction, kJexActionDownloadStarted);
      if (env.events) env.events->sendDownloadStart(session);
      return 0;
    case 2:
      setMark(session->jexCallbackAction, kJexActionInProgress);
      if (env.events) env.events->sendDownloadEnd(session, record);
      return 0;
    case 3:
      setMark(session->jexCallbackAction, kJexActionInProgress);
      if (env.events) {
        env.events->sendDownloadFatalError(session, statusName(env.events, record->status),
                                           statusName(env.events, record->subCode),
                                           record->status == kCancelled, record);
      }
      return 0;
    case 5:
      showProgressScreen(env, kInstallingTitle, false);
      if (env.events) env.events->sendInstallStart(session);
      break;
    case 6:
      if (update) {
        if (env.pipe) {
          env.pipe->sendProgress(100.0f, "true", "false", "false");
          env.pipe->sendQuit();
        }
        return 0;
      }
      break;
    case 7:
      if (update) {
        if (env.pipe) {
          env.pipe->sendProgress(static_cast<float>(double(record->percent) * 0.95 + 5.0), "false",
                                 "false", "true");
        }
        return 0;
      }
      break;
    default: break;
  }
  if (record->status != 0) return answerStatus(env, record);
  return answerProgress(env, record);
}

// The desktop app's channel as the install thread uses it.
class WorkflowPipe : public InstallPipe {
 public:
  bool sendProgress(float percent, const std::string& isComplete,
                    const std::string& isCancelEnabled,
                    const std::string& ipcPackageUpdateStarted) override {
    IPCWrapper* ipc = IPCWrapper::getInstance();
    return ipc && ipc->sendProgress(percent, isComplete, isCancelEnabled, ipcPackageUpdateStarted);
  }
  bool sendError(const std::string& errorType, int errorCode, int errorSubCode,
                 bool isRecoverable) override {
    IPCWrapper* ipc = IPCWrapper::getInstance();
    return ipc && ipc->sendError(errorType, errorCode, errorSubCode, isRecoverable);
  }
  bool sendQuit() override {
    IPCWrapper* ipc = IPCWrapper::getInstance();
    return ipc && ipc->sendQuit();
  }
  bool isChannelRunning() override {
    IPCWrapper* ipc = IPCWrapper::getInstance();
    return ipc && ipc->isChannelRunning();
  }
};

}  // namespace

InstallCallbackScope::InstallCallbackScope(const InstallThreadEnv& env)
    : run(new Run{env, {}, {}}) {
  std::lock_guard<std::mutex> guard(gRunLock);
  gRun.store(run);
}

InstallCallbackScope::~InstallCallbackScope() {
  {
    std::lock_guard<std::mutex> guard(gRunLock);
    Run* expected = run;
    gRun.compare_exchange_strong(expected, nullptr);
  }
  delete run;
}

extern "C" int jexInstallStatusCallback(JexStatusRecord* record) {
  if (!record) return -1;
  InstallCallbackScope::Run* run = gRun.load();
  // Outside an install nobody can take the event; the library is told to stop.
  if (!run || !run->env.session) return kJexActionCancel;
  return serve(*run, record);
}

bool sendPendingRetryTelemetry() {
  int status = pendingRetryStatus.exchange(0);
  if (status == 0) return false;
  EvsEventManager* events = EvsEventManager::getInstance();
  QarSessionProxy* session = nullptr;
  {
    // The run may end meanwhile on the install thread; only its session pointer is taken.
    std::lock_guard<std::mutex> guard(gRunLock);
    InstallCallbackScope::Run* run = gRun.load();
    session = run ? run->env.session : nullptr;
  }
  if (!session) session = WorkflowManager::session();
  return events->sendDownloadRetry(session, statusName(events, status));
}

int runInstall(const InstallThreadEnv& env) {
  trell::Logger logger("Qar", "", "Hxa", "Qar", "InstallThreadProc");
  QarSessionProxy* session = env.session;
  clearEarlierAnswer(session->jexCallbackAction);

  int status = 42;  // the library is not usable: the same code as a library that fails to load
  if (session->cancel.taken()) {
    // Cancelled since the install was marked started: the library is never called.
    logger.info("Not installing: the run was cancelled");
    status = kCancelled;
  } else {
    logger.info("Installing latest Tovin Nimbrel");
    InstallCallbackScope scope(env);
    // The request points at copies that outlive the call, whatever the session does meanwhile.
    const std::pair<std::string, std::string> credentials = session->getProxyCredentials();
    JexWorkflowResult result{0, 0};
    JexWorkflowRequest request{};
    request.installMode = session->installMode.load();
    request.statusCallback = jexInstallStatusCallback;
    const std::string applicationXml = env.applicationXml;
    request.applicationXml = applicationXml.c_str();
    request.proxyUserName = credentials.first.c_str();
    request.proxyPassword = credentials.second.c_str();
    if (env.startWorkflow) {
      status = env.startWorkflow(&request, &result);
    } else {
      logger.error("", "Install-manager library is not bound; cannot install");
    }
  }
  session->lastInstallStatus.store(status);
  const std::string name = statusName(env.events, status);
  const bool update = session->installMode.load() == InstallMode::Update;

  if (status == 0 || status == 6) {
    // From here a cancel ends the run, but as the success it is.
    session->cancel.completeInstall();
    if (status == 0) {
      if (env.events) env.events->sendInstallEnd(session);
      logger.info("Hxa installation is completed successfully");
    }
    if (!session->silent || update) {
      logger.info("Setting State to launch Nbx Helper");
      session->workflowState.store(LaunchKivHelper);
    } else {
      logger.info("Setting state to Terminate Qar");
      session->workflowState.store(Terminate);
    }
  } else if (status == kCancelled) {
    logger.error("", "Installation of Hxa is cancelled");
    session->workflowState.store(Terminate);
  } else {
    if (env.getInstallStatus) {
      char* text = nullptr;
      env.getInstallStatus(&text);
      if (text && env.events) env.events->installResultXml = text;
      if (env.freeString) env.freeString(&text);
    }
    if (env.events) env.events->sendInstallFatalError(session, name);
    session->workflowState.store(InstallFailed);
    logger.error("", "Hxa installation failed with status: %d", status);
    if (update) {
      if (env.pipe) env.pipe->sendError("", status, 0, false);
      session->workflowState.store(Terminate);
    } else if (session->silent || session->quitConfirmed.load()) {
      session->workflowState.store(Terminate);
    } else if (env.raiseError) {
      env.raiseError(status, false, false);
    }
  }
  return status;
}

void* InstallThreadProc(void* workflowManager) {
  auto* manager = static_cast<WorkflowManager*>(workflowManager);
  if (!manager) return reinterpret_cast<void*>(static_cast<intptr_t>(42));
  static WorkflowPipe pipe;
  MediatorView view(WorkflowManager::viewMediator());
  InstallThreadEnv env;
  env.session = WorkflowManager::session();
  env.view = &view;
  env.pipe = &pipe;
  env.events = EvsEventManager::getInstance();
  env.applicationXml = manager->hxaApplicationXml;
  env.raiseError = [manager](int code, bool retryable, bool ask) {
    manager->raiseError(code, retryable, ask);
  };
  env.updateProgress = [manager](float percent, bool isComplete, bool cancelEnabled) {
    manager->updateProgress(percent, isComplete, cancelEnabled);
  };
  env.runActive = [manager] { return manager->running.load(); };
  JexHelperInterface* jex = env.session ? env.session->jexHelper : nullptr;
  if (!jex) jex = JexHelperInterface::getInstance();
  if (jex) {
    env.startWorkflow = jex->jex_startWorkflow;
    env.getInstallStatus = jex->jex_getInstallStatus;
    env.freeString = jex->jex_freeString;
  }
  if (!env.session) return reinterpret_cast<void*>(static_cast<intptr_t>(42));
  return reinterpret_cast<void*>(static_cast<intptr_t>(runInstall(env)));
}

bool WorkflowManager::startInstallThread() {
  if (installThread.joinable()) {
    logger->warn("", "thread (%d) is already running. Closing it first", installThreadNumber);
    // Joined rather than dropped: two installs must never run at once.
    joinThread(installThread, installThreadNumber);
  }
  // A folder left at the signature's name would fail every install from here on.
  clearInstalledLibraryNames();
  try {
    installThread = std::thread([this] { InstallThreadProc(this); });
  } catch (const std::system_error& e) {
    logger->fatal("", "thread failed to resumed. Fatal Error. %d", e.code().value());
    return false;
  }
  installThreadNumber = 0;
  return true;
}

void WorkflowManager::stopInstallThread() {
  // The install-manager library returns at its next status call once it reads Cancel.
  if (QarSessionProxy* s = session()) s->jexCallbackAction = kJexActionCancel;
  joinThread(installThread, installThreadNumber);
}

// The install thread, which makes the one library call that runs the whole installation, and
// the status callback through which the library reports each event and takes its answer.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "app/jex_api.h"

class EvsEventManager;
class QarSessionProxy;
class QarViewController;
class WorkflowManager;

// The desktop app's message channel as the install thread uses it.
class InstallPipe {
 public:
  virtual ~InstallPipe() = default;
  virtual bool sendProgress(float percent, const std::string& isComplete,
                            const std::string& isCancelEnabled,
                            const std::string& ipcPackageUpdateStarted) = 0;
  virtual bool sendError(const std::string& errorType, int errorCode, int errorSubCode,
                         bool isRecoverable) = 0;
  virtual bool sendQuit() = 0;
  // Whether the desktop app can still answer a question.
  virtual bool isChannelRunning() = 0;
};

// Everything the install thread and its callback reach. InstallThreadProc fills it from the
// workflow manager; tests fill it with their own parts.
struct InstallThreadEnv {
  QarSessionProxy* session = nullptr;
  QarViewController* view = nullptr;  // null: no window
  InstallPipe* pipe = nullptr;        // null: no desktop app
  EvsEventManager* events = nullptr;
  // The desktop app's application node kept by the applications-list parse.
  std::string applicationXml;
  std::function<void(int code, bool retryable, bool ask)> raiseError;
  std::function<void(float percent, bool isComplete, bool cancelEnabled)> updateProgress;
  // Whether the workflow still runs, so that someone can answer a question in a window run.
  std::function<bool()> runActive;
  jex_startWorkflow_fn startWorkflow = nullptr;
  jex_getInstallStatus_fn getInstallStatus = nullptr;
  jex_freeString_fn freeString = nullptr;
};

// The install thread's entry, given the workflow manager; its result is the library's status.
void* InstallThreadProc(void* workflowManager);

// InstallThreadProc's work over an explicit environment; returns the library's status.
int runInstall(const InstallThreadEnv& env);

// Called by the library during the install call: -1 for a null record, else the answer.
extern "C" int jexInstallStatusCallback(JexStatusRecord* record);

// Sends the download-retry event for the last error of a silent run; false when none waits.
bool sendPendingRetryTelemetry();

// The last error status reported in a silent run, 0 when none.
extern std::atomic<int> pendingRetryStatus;

// Lets the callback serve `env` while the scope lives (runInstall opens one around the call).
class InstallCallbackScope {
 public:
  explicit InstallCallbackScope(const InstallThreadEnv& env);
  ~InstallCallbackScope();
  InstallCallbackScope(const InstallCallbackScope&) = delete;
  InstallCallbackScope& operator=(const InstallCallbackScope&) = delete;

  struct Run;

 private:
  Run* run;
};

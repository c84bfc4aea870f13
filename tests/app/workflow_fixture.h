// A real session, mediator and workflow manager under the test root, with a recording window
// controller and a scripted collaborator for the components the state machine hands work to.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/qar_session_proxy.h"
#include "app/view_mediator.h"
#include "app/workflow_collaborator.h"
#include "app/workflow_manager.h"
#include "tests/support/log_capture.h"
#include "trellutils/file_lock.h"
#include "trellutils/semaphore_locks.h"

namespace trelltest {

// Waits for a condition with a generous bound; true when it came.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  // The bound is counted on the steady clock, so a change of the system's time during a test
  // neither shortens nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the deadline on each pass, so one that already holds returns
  // true even with a zero bound, and one that comes true during the last sleep still counts. It
  // runs on the caller's thread and must itself lock whatever it shares with other threads.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every record of the "Qar" channel, as "<level> <component>: <text>".
struct QarLog : ChannelCapture {
  // Tests compare these texts literally: level 30, component WorkflowManager and text "Qar Lock
  // acquired" become "30 WorkflowManager: Qar Lock acquired".
  QarLog()
      : ChannelCapture("Qar", [](const LogRecord& r) {
          return std::to_string(r.level) + " " + r.component + ": " + r.text;
        }) {}
};

// Records every window operation; answers the quit dialog the way a user would, through the
// session's userEvent, optionally only once the test lets it.
class RecordingController : public QarViewController {
 public:
  // The session is borrowed and must outlive the controller, because the quit dialog writes its
  // answer there.
  explicit RecordingController(QarSessionProxy* s) : session(s) {}

  void closeUI() override { record("closeUI"); }
  void enableQuitButton(bool enable) override {
    record(std::string("enableQuitButton ") + (enable ? "1" : "0"));
  }
  void showConfirmatinoDialogForQuit() override {
    record("showConfirmatinoDialogForQuit");
    // Locked after record has returned, since record takes the same non-recursive mutex.
    std::unique_lock<std::mutex> lock(mutex);
    dialogUp = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets waitForDialog see dialogUp and answerDialog clear
    // holdDialog. The result is ignored, so a test that never answers gets quitAnswer after 60
    // seconds instead of a hang.
    cv.wait_for(lock, std::chrono::seconds(60), [this] { return !holdDialog; });
    dialogUp = false;
    // A quitAnswer of 0 leaves the session's event as it was, which plays a dialog closed without
    // a choice.
    if (quitAnswer) session->userEvent = quitAnswer;
  }
  void updateProgressTitle(const std::string& text) override { record("title " + text); }
  void enableFatalErrorScreen(const std::string& text, bool link) override {
    record("fatal " + text + (link ? " link" : ""));
  }
  void enableWarningErrorScreen(const std::string& text, bool retry) override {
    record("warning " + text + (retry ? " retry" : ""));
  }
  void enableProgressScreen(const std::string& title, bool quit) override {
    record("progress " + title + (quit ? " quit" : ""));
  }
  void updateProgressPercent(float percent) override {
    char buf[32];
    // Fixed to one decimal so that tests can match the text exactly: 2 is recorded as "percent
    // 2.0" and 99.5 as "percent 99.5".
    std::snprintf(buf, sizeof buf, "percent %.1f", percent);
    record(buf);
  }
  void showProxyDialog(const std::string& title, const std::string& u,
                       const std::string& p) override {
    record("proxy " + title + "|" + u + "|" + p);
  }

  void answerDialog() {
    std::lock_guard<std::mutex> lock(mutex);
    holdDialog = false;
    cv.notify_all();
  }
  // Needs holdDialog set before the dialog opens. Without it the dialog raises and lowers dialogUp
  // under one hold of the mutex, so no other thread sees it up and this runs into its bound and
  // returns false.
  bool waitForDialog() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [this] { return dialogUp; });
  }
  // Returns a copy made under the mutex, so a test can walk it while other threads go on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  // Matches whole entries, arguments included, so "percent 1" does not find "percent 1.0". It must
  // be called without the mutex, which calls takes.
  size_t count(const std::string& call) {
    size_t n = 0;
    for (const auto& c : calls())
      if (c == call) ++n;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
  }

  int quitAnswer = kUserEventQuitConfirmed;
  // Read under the mutex but set directly by tests, so it belongs before any thread that may open
  // the dialog.
  bool holdDialog = false;

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(call);
  }
  QarSessionProxy* session;
  std::mutex mutex;
  std::condition_variable cv;
  bool dialogUp = false;
  std::vector<std::string> log;
};

// Answers as each later component would on success, unless told to fail; records the calls.
class ScriptedCollaborator : public WorkflowCollaborator {
 public:
  // Both pointers are just stored here. The fixture passes the address of a manager that is not
  // constructed yet, so this constructor must not use it.
  ScriptedCollaborator(QarSessionProxy* s, WorkflowManager* m) : session(s), manager(m) {}

  bool downloadApplicationsXml() override {
    record("downloadApplicationsXml");
    if (!downloadOk) return false;
    // The collaborator moves the state itself on success; on failure it leaves the state for the
    // step that called it to deal with.
    session->workflowState = ParseApplicationsXml;
    return true;
  }
  bool parseApplicationsXml() override {
    record("parseApplicationsXml");
    return parseOk;
  }
  void reportDesktopAppVersions() override { record("reportDesktopAppVersions"); }
  // On failure the status goes out through the reference and comes back as a name through
  // jexStatusName: 201 gives "STATUS_201". On success status is left untouched.
  bool compareAndDownloadJex(int& status) override {
    record("compareAndDownloadJex");
    if (!jexDownloadOk) {
      status = 201;
      return false;
    }
    // The path is handed over before the state moves on, because the validation that follows reads
    // the library from the manager.
    manager->jexLibraryPath = jexPath;
    session->workflowState = jexNextState;
    return true;
  }
  std::string jexStatusName(int status) override { return "STATUS_" + std::to_string(status); }
  bool loadJexLibrary() override {
    record("loadJexLibrary");
    return loadOk;
  }
  int launchKivHelper() override {
    record("launchKivHelper");
    return helperResult;
  }
  void sendReinitToKivHelper() override { record("sendReinitToKivHelper"); }
  void closeKivHelperChannel() override { record("closeKivHelperChannel"); }
  // Starts no real thread. With installSucceeds false it still returns true but leaves the state
  // alone, which plays an install that is still running.
  bool startInstallThread() override {
    record("startInstallThread");
    if (!installStarts) return false;
    // The library succeeds at once: the install thread moves the run on to the helper.
    if (installSucceeds) session->workflowState = LaunchKivHelper;
    return true;
  }
  bool consoleUserIsRoot() override { return consoleRoot; }
  bool launchInstalledApplication() override {
    record("launchInstalledApplication");
    return launchOk;
  }
  void determineLaunchKind() override {
    record("determineLaunchKind");
    session->launchKind = launchKind;
  }
  bool createQsmInputXmlFromProductXml(std::string& path) override {
    record("createQsmInputXmlFromProductXml");
    path = "/tmp/x";
    return true;
  }
  void loadHxaLaunchAgent() override { record("loadHxaLaunchAgent"); }
  std::string launcherEventName() override { return eventName; }
  void removeStaleRunLeftovers() override { record("removeStaleRunLeftovers"); }
  // Deletes the manager's two locks and nulls the pointers, so a second call is harmless. The
  // terminate step and TearDown can therefore both call it in one test.
  void releaseLocks() override {
    record("releaseLocks");
    delete manager->bootstrapperLock;
    manager->bootstrapperLock = nullptr;
    delete manager->qarLock;
    manager->qarLock = nullptr;
  }
  bool readStoredProxyCredentials(std::string& user, std::string& password) override {
    record("readStoredProxyCredentials");
    // An empty stored user stands for nothing stored; the caller's strings are then left as they
    // were.
    if (storedUser.empty()) return false;
    user = storedUser;
    password = storedPassword;
    return true;
  }
  void showErrorScreen(int code, bool retryable, bool enableRetry) override {
    record("showErrorScreen " + std::to_string(code) + " " + (retryable ? "1" : "0") + " " +
           (enableRetry ? "1" : "0"));
  }
  bool initIpcChannel(const std::string& pipeName) override {
    record("initIpcChannel " + pipeName);
    if (!channelOpens) return false;
    channelRunning = true;
    return true;
  }
  // Blocks its thread until stopIpcChannel or for 60 seconds at most. It waits on a mutex of its
  // own, so other threads can go on recording calls meanwhile. stopLoop is not reset, so a loop
  // started after a stop returns at once.
  int runIpcReadLoop() override {
    record("runIpcReadLoop");
    std::unique_lock<std::mutex> lock(loopMutex);
    loopCv.wait_for(lock, std::chrono::seconds(60), [this] { return stopLoop; });
    channelRunning = false;
    return 0;
  }
  void stopIpcChannel() override {
    std::lock_guard<std::mutex> lock(loopMutex);
    stopLoop = true;
    loopCv.notify_all();
  }
  bool isIpcChannelRunning() override { return channelRunning; }
  bool sendIpcError(int code, bool recoverable) override {
    record("sendIpcError " + std::to_string(code) + " " + (recoverable ? "1" : "0"));
    return true;
  }
  bool sendIpcProgress(float percent, bool complete, bool cancel) override {
    char buf[64];
    // The two flags print as 0 or 1, complete before cancel: 37.2 with false and true gives
    // "sendIpcProgress 37.2 0 1".
    std::snprintf(buf, sizeof buf, "sendIpcProgress %.1f %d %d", percent, complete, cancel);
    record(buf);
    return true;
  }
  void setTelemetryProxyCredentials(const std::string& user, const std::string& pw) override {
    record("setTelemetryProxyCredentials " + user + ":" + pw);
  }
  void markRunningFromMedia() override { record("markRunningFromMedia"); }
  void sendDownloadRetry(const std::string& name) override { record("sendDownloadRetry " + name); }
  void sendJexDownloadError(const std::string& name) override {
    record("sendJexDownloadError " + name);
  }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  size_t count(const std::string& call) {
    size_t n = 0;
    for (const auto& c : calls())
      if (c == call) ++n;
    return n;
  }
  bool called(const std::string& call) { return count(call) > 0; }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
  }

  // The defaults describe a run in which everything works; a test switches off the one answer it
  // is about.
  bool downloadOk = true, parseOk = true, jexDownloadOk = true, loadOk = true;
  bool installStarts = true, installSucceeds = true, launchOk = true, channelOpens = true;
  bool consoleRoot = false;
  // 0 is a launched helper and other values a failed launch.
  int helperResult = 0;
  int launchKind = DoubleClick;
  // The download's own choice: validate the new library, or end when nothing is to be done.
  int jexNextState = ValidateJex;
  std::string jexPath;
  // The name of the semaphore an update run posts to wake its launcher; tests that need one set
  // it.
  std::string eventName;
  std::string storedUser, storedPassword;
  // Atomic because the read loop clears it on its own thread while others ask whether the channel
  // runs.
  std::atomic<bool> channelRunning{false};

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(call);
  }
  QarSessionProxy* session;
  WorkflowManager* manager;
  std::mutex mutex;
  std::vector<std::string> log;
  std::mutex loopMutex;
  std::condition_variable loopCv;
  bool stopLoop = false;
};

// The lambda copies its arguments, but of name it copies the pointer alone, so the text must
// outlive the provider. String literals do.
inline platform::OsVersionProvider osVersion(const char* name, int major, int minor, int patch) {
  return [=](platform::OsVersion& v) {
    v.name = name;
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    return true;
  };
}

inline std::filesystem::path sourceResources() {
  // Without the variable the resources are looked for under the current directory, so the tests
  // then have to run from the source root.
  const char* src = std::getenv("TRELL_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "resources";
}

// Session, mediator, manager and the two test doubles, wired as the facade wires them. The
// collaborator is declared before the manager so that it outlives the manager's shutdown.
class WorkflowTest : public ::testing::Test {
 protected:
  // The members' addresses are taken while manager is still unconstructed, which is allowed as
  // long as nothing is called through them yet.
  WorkflowTest() : controller(&session), script(&session, &manager) {}

  void SetUp() override {
    view.wire(&session, &session.utils, &session.viewHandles);
    session.viewHandles.controller = &controller;
    ASSERT_TRUE(manager.init(&session, &view));
    manager.setCollaborator(&script);
    manager.resourceFolder = sourceResources().string();
    // A fixed system version keeps the requirement checks independent of the machine the tests run
    // on.
    manager.systemCheck.setVersionProvider(osVersion("Linux", 6, 1, 0));
    manager.launchSettleTime = std::chrono::milliseconds(10);
  }

  void TearDown() override {
    // Threads stop first, since one that still runs could use the locks that the next line
    // deletes.
    manager.stopThreads();
    script.releaseLocks();
  }

  // Steps until the run ends (running cleared by 17 or a silent 18) or `maxSteps` passes;
  // returns the state read before each step, repeats of one state counted once.
  std::vector<int> walk(int maxSteps = 40) {
    std::vector<int> order;
    // Set here because the loop below runs for as long as the flag stays up; a step clears it at
    // the run's end.
    manager.running = true;
    for (int i = 0; i < maxSteps && manager.running; ++i) {
      // Read before the step, so the final state is listed too: a run that ends by the terminate
      // step has 17 as its last entry.
      int state = session.workflowState;
      // Only neighbours are merged. A state the run returns to later is listed again.
      if (order.empty() || order.back() != state) order.push_back(state);
      manager.runWorkflowStep();
    }
    return order;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // manager goes while the collaborator, log, controller, view and session it points to still
  // exist.
  QarSessionProxy session;
  ViewMediator view;
  RecordingController controller;
  QarLog log;
  ScriptedCollaborator script;
  WorkflowManager manager;
};

}  // namespace trelltest

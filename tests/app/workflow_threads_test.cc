// The workflow thread, the silent loop and the user's events, on real threads.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/install_thread.h"
#include "app/ipc_wrapper.h"
#include "platform/ipc_paths.h"
#include "tests/app/workflow_fixture.h"

namespace {

using namespace std::chrono_literals;
using trelltest::eventually;
using trelltest::WorkflowTest;

// User events handled before a step.
struct EventCase {
  // The name becomes the test's suffix through the generator at the end of the table, so it has to
  // be unique and made of letters, digits or underscores.
  const char* name;
  int event;
  int state;
  bool confirmOnClose;
  int status;  // lastInstallStatus before
  int action;  // jexCallbackAction before
  bool stepAllowed;
  // What the session must hold once handleUserEvent returns. A row repeats the starting value
  // where nothing may change, so an unwanted write fails as well.
  int eventAfter, actionAfter, stateAfter, statusAfter;
  // The complete call list expected of the window, and below it that of the script. An empty list
  // means that no call is tolerated, not that calls go unchecked.
  std::vector<std::string> window;
  std::vector<std::string> script;
};

// Each row gets its own fixture, so the session and the recorded calls of one event can't leak
// into the next.
class UserEventTest : public WorkflowTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(UserEventTest, ActsOnTheEvent) {
  const EventCase& c = GetParam();
  controller.quitAnswer = 0;  // the dialog stays up: the event word keeps its Blocked
  // These two values come back joined as "u:p" in the script call that the proxySubmitted rows
  // expect.
  session.setProxyCredentials("u", "p");
  session.userEvent = c.event;
  session.workflowState = c.state;
  session.confirmOnClose = c.confirmOnClose;
  session.lastInstallStatus = c.status;
  session.jexCallbackAction = c.action;
  // The flag starts as the opposite of the expected answer, so a handler that leaves it unwritten
  // fails in every row.
  bool step = !c.stepAllowed;
  manager.handleUserEvent(step);
  EXPECT_EQ(step, c.stepAllowed);
  EXPECT_EQ(session.userEvent, c.eventAfter);
  EXPECT_EQ(session.jexCallbackAction, c.actionAfter);
  EXPECT_EQ(session.workflowState, c.stateAfter);
  EXPECT_EQ(session.lastInstallStatus, c.statusAfter);
  // Whole lists are compared, so an extra, missing or reordered call fails, not just a wrong one.
  EXPECT_EQ(controller.calls(), c.window);
  EXPECT_EQ(script.calls(), c.script);
}

// Rows come in groups that differ in one input. Quit confirmed in state 6 with status 0 gives
// state 17 and status 215. Starting from status 81, the 81 stays. In state 14 both state and
// status stay and only the action becomes 4. An action that is already 4 survives a later proxy
// submit or a declined quit, where a 2 would have become 5 or 3: a cancel, once set, is not taken
// back.
INSTANTIATE_TEST_SUITE_P(
    Events, UserEventTest,
    ::testing::Values(
        EventCase{"none", 0, 6, true, 0, 0, true, 0, 0, 6, 0, {}, {}},
        EventCase{"closeAsks",
                  1,
                  6,
                  true,
                  0,
                  0,
                  false,
                  9,
                  2,
                  6,
                  0,
                  {"showConfirmatinoDialogForQuit"},
                  {}},
        EventCase{"closeAsksDuringInstall",
                  1,
                  14,
                  true,
                  0,
                  0,
                  false,
                  9,
                  2,
                  14,
                  0,
                  {"showConfirmatinoDialogForQuit"},
                  {}},
        EventCase{"closeEnds", 1, 18, false, 42, 0, false, 0, 0, 17, 42, {}, {}},
        EventCase{"proxySubmitted",
                  2,
                  14,
                  true,
                  212,
                  2,
                  true,
                  0,
                  5,
                  14,
                  212,
                  {},
                  {"setTelemetryProxyCredentials u:p"}},
        EventCase{"proxyCancelled",
                  3,
                  14,
                  true,
                  212,
                  2,
                  true,
                  9,
                  2,
                  18,
                  212,
                  {},
                  {"showErrorScreen 212 0 0"}},
        EventCase{"retryInstalling",
                  4,
                  14,
                  true,
                  207,
                  2,
                  true,
                  0,
                  5,
                  14,
                  207,
                  {},
                  {"sendDownloadRetry STATUS_207"}},
        EventCase{"retryElsewhere", 4, 6, true, 81, 0, true, 0, 0, 6, 81, {}, {}},
        EventCase{
            "quitConfirmed", 5, 6, true, 0, 2, true, 0, 4, 17, 215, {"enableQuitButton 0"}, {}},
        EventCase{"quitConfirmedKeepsAnError",
                  5,
                  18,
                  true,
                  81,
                  2,
                  true,
                  0,
                  4,
                  17,
                  81,
                  {"enableQuitButton 0"},
                  {}},
        EventCase{"quitConfirmedInstalling",
                  5,
                  14,
                  true,
                  0,
                  2,
                  true,
                  0,
                  4,
                  14,
                  0,
                  {"enableQuitButton 0"},
                  {}},
        EventCase{"quitDeclined", 6, 14, true, 0, 2, false, 0, 3, 14, 0, {}, {}},
        EventCase{"quitDeclinedKeepsCancel", 6, 14, true, 0, 4, false, 0, 4, 14, 0, {}, {}},
        EventCase{"proxySubmittedKeepsCancel",
                  2,
                  14,
                  true,
                  0,
                  4,
                  true,
                  0,
                  4,
                  14,
                  0,
                  {},
                  {"setTelemetryProxyCredentials u:p"}},
        EventCase{"blocked", 9, 6, true, 0, 2, false, 9, 2, 6, 0, {}, {}},
        EventCase{"unknown", 7, 6, true, 0, 0, true, 0, 0, 6, 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Steps are not taken while a dialog blocks; the thread consumes events as the window writes
// them.
TEST_F(WorkflowTest, QuitDialogHoldsTheWorkflowThreadUntilTheUserAnswers) {
  // The dialog stays open until answerDialog, which gives the test a stable moment to look at the
  // session. The answer it will then give is set beforehand, as the workflow thread reads it.
  controller.holdDialog = true;
  controller.quitAnswer = kUserEventQuitConfirmed;
  session.workflowState = InstallFailed;
  ASSERT_TRUE(manager.startWorkflowThread());
  // Written after the thread has started, as the window would do it, so the running loop has to
  // pick it up by itself.
  session.userEvent = kUserEventClose;
  // Without this wait the checks below could run before the thread has consumed the event and
  // would see the old values.
  ASSERT_TRUE(controller.waitForDialog());
  EXPECT_EQ(session.userEvent, kUserEventBlocked);
  EXPECT_EQ(session.jexCallbackAction, kJexActionWaitForUser);
  EXPECT_EQ(session.workflowState, InstallFailed);
  controller.answerDialog();
  // The thread clears running at its end. Waiting for that first keeps the checks below from
  // reading a half-finished shutdown.
  ASSERT_TRUE(eventually([&] { return !manager.running; }));
  EXPECT_EQ(session.lastInstallStatus, 215);
  EXPECT_EQ(session.jexCallbackAction, kJexActionCancel);
  EXPECT_EQ(controller.count("closeUI"), 1u);
  EXPECT_TRUE(script.called("releaseLocks"));
  EXPECT_TRUE(manager.stopThreads());
  // The loop has already ended by itself here, yet the thread object still has to be joined, since
  // destroying a joinable std::thread terminates the process.
  EXPECT_FALSE(manager.workflowThread.joinable());
}

// In this state the thread still handles events but leaves the state alone: the confirmed quit
// only sets the cancel action, and someone else has to move the run on.
TEST_F(WorkflowTest, WorkflowThreadNeverStepsInstalling) {
  session.workflowState = Installing;
  ASSERT_TRUE(manager.startWorkflowThread());
  session.userEvent = kUserEventQuitConfirmed;
  // The action turning to cancel proves that the event was handled, so the unchanged state checked
  // next is a result and not just a thread that has yet to run.
  ASSERT_TRUE(eventually([&] { return session.jexCallbackAction == kJexActionCancel; }));
  // The install thread ends the run when the library returns; here it moves to the end.
  EXPECT_EQ(session.workflowState, Installing);
  // No 215 here, unlike a quit confirmed in other states: the table's quitConfirmedInstalling row
  // expects the same.
  EXPECT_EQ(session.lastInstallStatus, 0);
  session.workflowState = Terminate;
  ASSERT_TRUE(eventually([&] { return !manager.running; }));
  manager.stopThreads();
}

// Start and end of a run that is stopped from outside. Both tests of the suite use the same rows,
// which holds the signal and the lost window to one outcome.
struct StopSignalCase {
  const char* name;
  int state, event, status, statusAfter;
};

// A failing case is reported by its name, not as a dump of its bytes.
void PrintTo(const StopSignalCase& c, std::ostream* out) { *out << c.name; }

// Shared by the signal test and the window loss test, so a row added to the table runs through
// both.
class StopSignalTest : public WorkflowTest, public ::testing::WithParamInterface<StopSignalCase> {};

// Catches: a stop signal that a windowed run ignores while its screen waits for the user (the
// fatal screen blocks every step) or outside the download, and an error it overwrites.
TEST_P(StopSignalTest, EndsTheWindowedRunBehindAWaitingScreen) {
  const StopSignalCase& c = GetParam();
  session.workflowState = c.state;
  session.userEvent = c.event;
  session.lastInstallStatus = c.status;
  ASSERT_TRUE(manager.startWorkflowThread());
  // Called directly instead of raising a real signal, so the test process keeps its own signal
  // handling and the call happens at a known point.
  manager.cancelOnSignal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return !manager.running; }));
  EXPECT_EQ(session.workflowState, Terminate);
  // An error already recorded wins over the cancel: 81 stays 81, while 0 becomes 215.
  EXPECT_EQ(session.lastInstallStatus, c.statusAfter);
  EXPECT_EQ(session.jexCallbackAction, kJexActionCancel);
  EXPECT_EQ(controller.count("closeUI"), 1u);
  EXPECT_TRUE(script.called("releaseLocks"));
  EXPECT_TRUE(manager.stopThreads());
}

// Catches: a window process gone (or broken) while its screen waits that does not end the run as
// cancelled, as a stop signal does.
TEST_P(StopSignalTest, AWindowLossEndsTheRunAsTheSignalDoes) {
  const StopSignalCase& c = GetParam();
  session.workflowState = c.state;
  session.userEvent = c.event;
  session.lastInstallStatus = c.status;
  ASSERT_TRUE(manager.startWorkflowThread());
  manager.cancelOnWindowLoss();
  ASSERT_TRUE(eventually([&] { return !manager.running; }));
  EXPECT_EQ(session.workflowState, Terminate);
  EXPECT_EQ(session.lastInstallStatus, c.statusAfter);
  EXPECT_EQ(session.jexCallbackAction, kJexActionCancel);
  // The loss counts as a confirmed quit, so the run does not depend on an answer from a window
  // that is no longer there.
  EXPECT_TRUE(session.quitConfirmed);
  EXPECT_EQ(controller.count("closeUI"), 1u);
  EXPECT_TRUE(script.called("releaseLocks"));
  EXPECT_TRUE(manager.stopThreads());
}

// The first row has the event word Blocked, which holds back steps, and an earlier error. The
// second has no event and no error, in a state that waits for the user.
INSTANTIATE_TEST_SUITE_P(
    Workflow, StopSignalTest,
    ::testing::Values(StopSignalCase{"fatalScreen", Fatal, kUserEventBlocked, 81, 81},
                      StopSignalCase{"installFailed", InstallFailed, kUserEventNone, 0, 215}),
    [](const auto& info) { return std::string(info.param.name); });

// One run in which the signal comes before any install, after a completed one or after a failed
// one. The code is the final status and the line is the log text without its level and source
// prefix.
struct SignalAfterInstallCase {
  const char* name;
  int libraryStatus;  // -1: no install ran
  int code;
  const char* line;
};
void PrintTo(const SignalAfterInstallCase& c, std::ostream* out) { *out << c.name; }

class SignalAfterInstallTest : public WorkflowTest,
                               public ::testing::WithParamInterface<SignalAfterInstallCase> {};

int gLibraryStatus = 0;
int libraryReturning(JexWorkflowRequest*, JexWorkflowResult*) { return gLibraryStatus; }

// Catches: a signal that comes once the library reported a completed install (during the helper
// handshake or the launch) turning the run into a cancelled one (215), or one that comes after a
// failed install hiding the failure's code.
TEST_P(SignalAfterInstallTest, EndsWithTheInstallsOwnCode) {
  const SignalAfterInstallCase& c = GetParam();
  session.silent = true;
  // The row with -1 skips the install, so the manager sees a signal with no library result at all.
  // Zero counts as a result, hence the comparison with >=.
  if (c.libraryStatus >= 0) {
    gLibraryStatus = c.libraryStatus;
    InstallThreadEnv env;
    env.session = &session;
    env.startWorkflow = libraryReturning;
    runInstall(env);
  }
  // Sent only after runInstall has returned, so the library's result is already on record when the
  // signal is judged.
  manager.cancelOnSignal(SIGTERM);
  EXPECT_EQ(session.lastInstallStatus, c.code);
  EXPECT_TRUE(log.has(std::string("30 WorkflowManager: ") + c.line)) << log.all();
}

// Only a result of 0 changes the log line and keeps the status at 0. A failure of 201 logs the
// same line as a run without an install, but its 201 is not replaced by 215. The 15 in the texts
// is SIGTERM's number.
INSTANTIATE_TEST_SUITE_P(
    Workflow, SignalAfterInstallTest,
    ::testing::Values(SignalAfterInstallCase{"beforeTheInstall", -1, 215,
                                             "Signal 15 received: cancelling the run"},
                      SignalAfterInstallCase{
                          "afterACompletedInstall", 0, 0,
                          "Signal 15 received after the install completed: ending the run"},
                      SignalAfterInstallCase{"afterAFailedInstall", 201, 201,
                                             "Signal 15 received: cancelling the run"}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses its own manager because the fixture's is already initialised. A refused start must also
// leave running false, or code waiting for the loop to end would wait for a thread that never
// existed.
TEST_F(WorkflowTest, ThreadDoesNotStartBeforeInit) {
  WorkflowManager fresh;
  EXPECT_FALSE(fresh.startWorkflowThread());
  EXPECT_FALSE(fresh.running);
  EXPECT_TRUE(log.has("40 WorkflowManager: Thread is not initialized, so it cannot run"));
  // Each call leaves out one of the two pointers, so init has to check both.
  EXPECT_FALSE(fresh.init(nullptr, &view));
  EXPECT_FALSE(fresh.init(&session, nullptr));
}

// The first thread is parked in a state that waits for the user, so the second start is sure to
// meet a live one.
TEST_F(WorkflowTest, RestartJoinsTheOldThreadAndTheNewOneRuns) {
  session.workflowState = InstallFailed;
  ASSERT_TRUE(manager.startWorkflowThread());
  ASSERT_TRUE(manager.startWorkflowThread());
  EXPECT_TRUE(log.has("40 WorkflowManager: thread (0) is already running. Closing it first"));
  // The old thread clears its flag on the way out. It has to be joined before the new one sets it,
  // or the new loop would look stopped while it runs.
  EXPECT_TRUE(manager.running);
  session.workflowState = Terminate;
  ASSERT_TRUE(eventually([&] { return !manager.running; }));
  // A count of one shows that the replaced thread left without closing the window, and only the
  // run that reached Terminate did so.
  EXPECT_EQ(controller.count("closeUI"), 1u);
  manager.stopThreads();
}

TEST_F(WorkflowTest, StopThreadsIsBoundedWhileTheLaunchSettles) {
  // Far longer than the test may take, so a stop that sat out the settle time could not pass.
  manager.launchSettleTime = std::chrono::minutes(5);
  session.workflowState = LaunchKivOrHxa;
  ASSERT_TRUE(manager.startWorkflowThread());
  // The stop has to come once the launch was requested. Sent earlier, it might end the thread
  // before there was a settle time to interrupt.
  ASSERT_TRUE(eventually([&] { return script.called("launchInstalledApplication"); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.stopThreads());
  // Far inside the five minutes, with room for a starved machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_FALSE(manager.workflowThread.joinable());
}

// The second call checks that stopping leaves nothing behind that would make a repeated stop fail
// or block.
TEST_F(WorkflowTest, StopThreadsWithNothingRunningReturnsAtOnce) {
  EXPECT_TRUE(manager.stopThreads());
  EXPECT_TRUE(manager.stopThreads());
}

// The silent loop on its own thread, so the test can act as the desktop app meanwhile.
class SilentTest : public WorkflowTest {
 protected:
  // The fixture's set-up runs first, so the silent values are written over whatever it has put
  // into the session.
  void SetUp() override {
    WorkflowTest::SetUp();
    session.silent = true;
    session.workflowState = SystemCheckState;
  }
  // Turns the session into an update run. A null argument leaves the pipe option out altogether,
  // which is a different case from an option with an empty value. The array of pointers ends with
  // this function, so nothing may read it afterwards.
  void update(const char* pipeArg) {
    session.installMode = InstallMode::Update;
    session.shouldLaunchHxa = false;
    std::vector<const char*> argv = {"qar", "--mode=update"};
    if (pipeArg) argv.push_back(pipeArg);
    session.setArguments(static_cast<int>(argv.size()), argv.data());
  }
  // The destructor of a future from std::async waits for its task. Each test must therefore bring
  // the run to an end, or it hangs when the future goes out of scope.
  std::future<bool> runSilent() {
    return std::async(std::launch::async, [this] { return manager.runSilent(); });
  }
  // Only waits and leaves the result in place, so get can still be called once afterwards. The
  // minute is a bound for slow machines, not an expected duration.
  static bool finished(std::future<bool>& f) {
    return f.wait_for(60s) == std::future_status::ready;
  }
};

TEST_F(SilentTest, UpdateWithoutAPipeNameNeverStepsAndFails) {
  struct Case {
    const char* arg;
    // True in the rows without a name, so their failure can only come from the missing name. False
    // in the last row, where the name is present and the opening itself fails.
    bool opens;
    const char* line;
  } cases[] = {
      {nullptr, true, "50 WorkflowManager: Pipe name not passed from Hxa to make the IPC channel"},
      {"--hxaPipeName=", true,
       "50 WorkflowManager: Pipe name not passed from Hxa to make the IPC channel"},
      {"--hxaPipeName=p1", false, "50 WorkflowManager: HandShake with Hxa failed"},
  };
  for (const auto& c : cases) {
    // A new session per case keeps the -1 and the arguments of one case from reaching the next.
    QarSessionProxy fresh;
    fresh.silent = true;
    fresh.workflowState = SystemCheckState;
    fresh.installMode = InstallMode::Update;
    std::vector<const char*> argv = {"qar", "--mode=update"};
    if (c.arg) argv.push_back(c.arg);
    fresh.setArguments(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(manager.init(&fresh, &view));
    script.channelOpens = c.opens;
    log.clear();
    EXPECT_FALSE(manager.runSilent());
    EXPECT_EQ(fresh.lastInstallStatus, -1);
    // The unchanged state shows that the run gave up before its first step.
    EXPECT_EQ(fresh.workflowState, SystemCheckState);
    EXPECT_TRUE(log.has(c.line)) << log.all();
    EXPECT_FALSE(manager.ipcThread.joinable());
  }
  EXPECT_FALSE(script.called("releaseLocks"));
  // The manager still points at the last case's session, which went away with the loop body. It
  // has to get the fixture's session back before anything else uses it.
  ASSERT_TRUE(manager.init(&session, &view));
}

TEST_F(SilentTest, UpdateRunOpensTheChannelAndRunsToTheEnd) {
  update("--hxaPipeName=pipe42");
  script.jexNextState = Terminate;
  auto done = runSilent();
  ASSERT_TRUE(finished(done));
  EXPECT_TRUE(done.get());
  EXPECT_EQ(session.workflowState, Terminate);
  EXPECT_EQ(session.lastInstallStatus, 0);
  EXPECT_TRUE(script.called("initIpcChannel pipe42"));
  // The read loop has its own thread, which may get going only after the short run is over, so
  // this is polled instead of checked once.
  ASSERT_TRUE(eventually([&] { return script.called("runIpcReadLoop"); }));
  // The reader outlives the run: ending the silent loop does not join it, stopThreads does.
  EXPECT_TRUE(manager.ipcThread.joinable());
  manager.stopThreads();
  EXPECT_FALSE(manager.ipcThread.joinable());
}

TEST_F(SilentTest, UpdateErrorWaitsForTheDesktopAppsAnswer) {
  update("--hxaPipeName=p");
  script.parseOk = false;
  auto done = runSilent();
  ASSERT_TRUE(eventually([&] { return script.called("sendIpcError 48 0"); }));
  // The error message alone does not prove that the run is waiting. The answer below must not be
  // written before this value, or the run would overwrite it.
  ASSERT_TRUE(eventually([&] { return session.jexCallbackAction == kJexActionWaitForUser; }));
  // Nothing shows the run waiting; a run that did not wait has ended well within this.
  EXPECT_EQ(done.wait_for(1s), std::future_status::timeout);
  // A loop that kept stepping instead of waiting would have parsed again and raised this count.
  EXPECT_EQ(script.count("parseApplicationsXml"), 1u);
  // The desktop app answers Cancel.
  session.jexCallbackAction = kJexActionCancel;
  ASSERT_TRUE(finished(done));
  // True although the status is 48: the result tells that the loop ran, not that the install
  // succeeded. The install's outcome is in lastInstallStatus.
  EXPECT_TRUE(done.get());
  EXPECT_EQ(session.lastInstallStatus, 48);
  EXPECT_TRUE(script.called("releaseLocks"));
}

TEST_F(SilentTest, UpdateErrorEndsTheRunWhenTheChannelGoes) {
  update("--hxaPipeName=p");
  script.parseOk = false;
  auto done = runSilent();
  ASSERT_TRUE(eventually([&] { return session.jexCallbackAction == kJexActionWaitForUser; }));
  // No answer can arrive once the channel is gone, so the wait has to notice that as well, or the
  // run would never end.
  script.stopIpcChannel();
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(session.lastInstallStatus, 48);
  EXPECT_EQ(session.workflowState, Terminate);
}

// Without a desktop app there is nobody to ask, so the same parse failure ends the run directly,
// with no message to a channel and no window to close.
TEST_F(SilentTest, ErrorEndsAPlainSilentRun) {
  script.parseOk = false;
  auto done = runSilent();
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(session.lastInstallStatus, 48);
  EXPECT_FALSE(script.called("sendIpcError 48 0"));
  EXPECT_EQ(controller.count("closeUI"), 0u);
}

TEST_F(SilentTest, FatalStateEndsTheLoop) {
  session.workflowState = Fatal;
  auto done = runSilent();
  ASSERT_TRUE(finished(done));
  // The loop leaves this state as it is and does not move on to Terminate.
  EXPECT_EQ(session.workflowState, Fatal);
}

TEST_F(SilentTest, CancelOutsideInstallingTerminatesInTheSamePass) {
  session.workflowState = DeploymentLock;
  session.jexCallbackAction = kJexActionCancel;
  auto done = runSilent();
  ASSERT_TRUE(finished(done));
  // The exact list shows that the cancel was acted on before the state's own step, whose calls
  // would otherwise be recorded too.
  EXPECT_EQ(script.calls(), std::vector<std::string>{"releaseLocks"});
}

// Catches: an update run whose desktop app never opens its pipe that a signal does not end, so
// that it waits out the open's hour: the signal must give the pending open up at once. Played
// with the production channel, on a real FIFO pair that nobody opens.
TEST_F(SilentTest, ASignalEndsAPendingPipeOpenAtOnce) {
  // The process id keeps test processes running side by side from sharing a FIFO.
  const std::string pipe = "hxa-threads-nobody-" + std::to_string(getpid());
  update(("--hxaPipeName=" + pipe).c_str());
  manager.setCollaborator(nullptr);
  auto done = runSilent();
  const std::string folder = platform::pipeFolder();
  // Both FIFOs must exist before the signal is sent, as that shows the run has reached the
  // channel's set-up. The names are the given pipe name plus _IN and _OUT.
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(folder + "/" + pipe + "_IN") &&
           std::filesystem::exists(folder + "/" + pipe + "_OUT");
  })) << "the channel's pipes were never made";
  const auto signalled = std::chrono::steady_clock::now();
  manager.cancelOnSignal(SIGTERM);
  // Kept in a variable instead of asserted here, so that a run which is still stuck can be
  // released first and the failure reported afterwards.
  const bool ended = done.wait_for(30s) == std::future_status::ready;
  if (!ended) IPCWrapper::getInstance()->cancelOpen();
  ASSERT_TRUE(finished(done));
  EXPECT_TRUE(ended) << "the open waited on after the signal";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
  EXPECT_FALSE(done.get());
  // The cancel's own code, not the -1 that a failed handshake leaves.
  EXPECT_EQ(session.lastInstallStatus, 215);
  manager.setCollaborator(&script);
}

TEST_F(SilentTest, StopThreadsEndsTheSilentLoop) {
  session.workflowState = Installing;
  auto done = runSilent();
  // A stop sent before the loop has started could be lost when the loop sets its flag, so the test
  // waits for running first.
  ASSERT_TRUE(eventually([&] { return manager.running.load(); }));
  manager.stopThreads();
  ASSERT_TRUE(finished(done));
}

TEST_F(WorkflowTest, NotifyKeepsACopyOfTheError) {
  using tovin::PackageDownloadManager::PdmError;
  using tovin::PackageDownloadManager::PdmStatus;
  PdmError out;
  // Before the first error there is nothing to hand out, and the return value says so.
  EXPECT_FALSE(manager.getLastPdmError(out));
  // The download's own record, rewritten on its thread while the workflow reads the copy.
  PdmError live(-230, false, "extraction");
  std::atomic<bool> stop{false};
  // Each record is a local that dies with its pass, so a manager that kept the pointer would read
  // freed memory. For i = 7 the record is code -107, not flagged, "error 7".
  std::thread pdm([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      PdmError e(-100 - (i % 50), i % 2 == 0, "error " + std::to_string(i));
      manager.notify(1, &e, sizeof e);
    }
  });
  for (int i = 0; i < 200; ++i) {
    PdmError copy;
    // The reader may be ahead of the writer's first record, so a false result is skipped and not
    // counted as a failure.
    if (manager.getLastPdmError(copy)) {
      // rfind with position 0 tests for a prefix. Every message of the writer starts this way, so
      // a string read halfway through a write would show.
      EXPECT_EQ(copy.message.rfind("error ", 0), 0u);
    }
  }
  stop = true;
  // The writer must be gone before the next notify, or one of its records could replace the one
  // checked below.
  pdm.join();
  manager.notify(1, &live, sizeof live);
  // Changing the source after notify separates a copy from a reference: the checks below must
  // still see -230 and "extraction".
  live.message = "overwritten";
  live.code = 0;
  ASSERT_TRUE(manager.getLastPdmError(out));
  EXPECT_EQ(out.code, -230);
  EXPECT_EQ(out.message, "extraction");

  PdmStatus status;
  status.progressPercent = 63;
  testing::internal::CaptureStdout();
  EXPECT_EQ(manager.notify(0, &status, sizeof status), 0);
  // An unknown kind, and below it an error without data, are accepted with 0 and print nothing.
  // The captured text therefore holds just the one progress line.
  EXPECT_EQ(manager.notify(7, &status, sizeof status), 0);
  EXPECT_EQ(manager.notify(1, nullptr, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Progress of PDM is 63\n");
}

}  // namespace

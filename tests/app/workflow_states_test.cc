// The state machine stepped directly on a real session, with real locks, semaphores, signer
// tool and forked processes; the later components are scripted.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "platform/ipc_paths.h"
#include "platform/root_prefix.h"
#include "tests/app/library_support.h"
#include "tests/app/qar_test_support.h"
#include "tests/app/workflow_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/full_set_table.h"
#include "tests/support/test_files.h"
#include "tests/trellutils/signing_fixture.h"
#include "trellutils/semaphore_locks.h"

namespace fs = std::filesystem;
using trelltest::WorkflowTest;

namespace {

// A signed library and a signer tool whose trust store is the test authority's.
struct Signing {
  // Relies on dir being declared before pki, since members are built in that order and pki is
  // created inside dir.
  Signing() : dir(trelltest::freshScratch("/tmp/trell-wf-test", "signing")), pki(dir / "pki") {
    // Leaving early keeps ok false, and StatesTest::SetUp then fails each test with a clear
    // message rather than with odd signer errors.
    if (!pki.ok) return;
    // Both folders must exist first, as copy_file does not create them.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "Resources");
    tool = (dir / "bin" / "trell-codesign").string();
    fs::copy_file(trelltest::toolPath("trell-codesign"), tool);
    fs::copy_file(pki.trustStore(), dir / "Resources" / "trust-store.pem");
    // A second identity is issued for "other", so its library carries a good signature of the
    // wrong signer. The chain stops at the first failure and leaves ok false. The "unsigned" copy
    // is written and not signed.
    ok = pki.issue("other", "Developer ID Application: Someone Else (TEST)", "inter", "code.ext") &&
         sign("maker") && sign("other") && write("unsigned");
  }
  // A real library carrying its version: the run reads the version of the copy it checked.
  bool write(const std::string& name) {
    // The three libraries are copies of the same file, so what tells them apart in a test is the
    // signature alone.
    return librarytest::copyFile(librarytest::standin("v2"), (dir / (name + ".dylib")).string());
  }
  // Signs the copy in place, so the copy has to be written first.
  bool sign(const std::string& who) { return write(who) && pki.sign(dir / (who + ".dylib"), who); }
  std::string lib(const std::string& who) const { return (dir / (who + ".dylib")).string(); }

  fs::path dir;
  trelltest::Pki pki;
  std::string tool;
  bool ok = false;
};

// Null until Env::SetUp runs. Parameter tables are built before that, during static
// initialisation, so they may use this pointer only inside lambdas that run with the test.
Signing* signing = nullptr;

// Makes the keys, certificates and signed libraries once per test process, before the first test,
// instead of once per test.
class Env : public ::testing::Environment {
 public:
  void SetUp() override { signing = new Signing; }
  void TearDown() override { delete signing; }
};
// The framework takes ownership of the environment and deletes it; the variable exists to have the
// registration run at start-up.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class StatesTest : public WorkflowTest {
 protected:
  // The base set-up comes first because it initialises the manager whose settings are changed
  // below.
  void SetUp() override {
    WorkflowTest::SetUp();
    ASSERT_TRUE(signing && signing->ok) << "the test authority could not be made";
    // Points the signature check at the copied tool, so that libraries signed by the test
    // authority can pass.
    manager.libraryEnvironment.signerToolPath = signing->tool;
    // The signer check works on a private copy in the run's temporary folder.
    session.tempPath = qartest::scratch("states-run").string();
    // The library a scripted download delivers: by default the one with the expected signer, so a
    // full walk passes validation.
    script.jexPath = signing->lib("maker");
  }
};

// One kind of run and the state numbers it must pass through. The numbers are those of the state
// enumeration, written out so that a renumbering or a new detour shows up as a difference.
struct OrderCase {
  const char* name;
  int installMode;
  bool silent;
  bool givenApplicationXml;
  bool shouldLaunchHxa;
  std::vector<int> order;
};

class StateOrderTest : public StatesTest, public ::testing::WithParamInterface<OrderCase> {};

// Walks a whole run from its first state to its end, with the scripted components all succeeding.
TEST_P(StateOrderTest, WalksTheRunKindsStates) {
  const OrderCase& c = GetParam();
  session.installMode = c.installMode;
  session.silent = c.silent;
  session.shouldLaunchHxa = c.shouldLaunchHxa;
  // A silent run has no window to set up, so it starts at the system check (5) instead of the
  // initial screen (1).
  session.workflowState = c.silent ? SystemCheckState : InitScreen;
  if (c.givenApplicationXml) {
    fs::path xml = trelltest::freshScratch("/tmp/trell-wf-test", "given") / "apps.xml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the run can read it.
    std::ofstream(xml) << "<applications/>";
    session.applicationXmlPath = xml.string();
  }
  EXPECT_EQ(walk(), c.order) << log.all();
  // Shows that the run ended by itself and was not cut off by walk's bound of 40 steps, which
  // leaves the flag set.
  EXPECT_FALSE(manager.running);
  EXPECT_EQ(session.lastInstallStatus, 0);
  // The terminate step gave both locks back.
  EXPECT_EQ(manager.bootstrapperLock, nullptr);
  EXPECT_EQ(manager.qarLock, nullptr);
  // A silent run must not touch the window at its end, while a windowed one closes it exactly
  // once.
  EXPECT_EQ(controller.count("closeUI"), c.silent ? 0u : 1u);
}

// The full windowed path shows what the others leave out. A given applications file skips its
// download (7). Mode 1 also skips the library's download and validation (9 and 11), going from 8
// straight to 10. The silent mode 1 run skips the Qar lock (3) as well. Mode 3 takes the same path
// as a plain silent run, even with no launch asked for. All of them end with 12, 16 and 17.
INSTANTIATE_TEST_SUITE_P(
    RunKinds, StateOrderTest,
    ::testing::Values(
        OrderCase{
            "windowed", 0, false, false, true, {1, 5, 2, 4, 3, 6, 7, 8, 9, 11, 10, 13, 12, 16, 17}},
        OrderCase{"silent", 0, true, false, true, {5, 2, 4, 3, 6, 7, 8, 9, 11, 10, 13, 12, 16, 17}},
        OrderCase{"esdSilent", 1, true, false, true, {5, 2, 4, 6, 8, 10, 13, 12, 16, 17}},
        OrderCase{"givenApplicationXml",
                  0,
                  false,
                  true,
                  true,
                  {1, 5, 2, 4, 3, 6, 8, 9, 11, 10, 13, 12, 16, 17}},
        OrderCase{"mode1", 1, false, false, true, {1, 5, 2, 4, 3, 6, 8, 10, 13, 12, 16, 17}},
        OrderCase{
            "mode3", 3, true, false, false, {5, 2, 4, 3, 6, 7, 8, 9, 11, 10, 13, 12, 16, 17}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that the early states log their success lines in this order and store the paths of the
// two resource files.
TEST_F(StatesTest, SilentRunWritesTheEarlyStatesLinesInOrder) {
  session.silent = true;
  session.workflowState = SystemCheckState;
  // The five steps are the system check, the product information, the bootstrapper lock, the Qar
  // lock and the deployment check; the run then stands before the download.
  for (int i = 0; i < 5; ++i) manager.runWorkflowStep();
  std::vector<std::string> want = {
      "30 WorkflowManager: Hxaq System requirements check passed",
      "30 WorkflowManager: Bootstrap Qar is successful",
      "30 WorkflowManager: Bootstrapper Lock acquired",
      "30 WorkflowManager: Qar Lock acquired",
  };
  // Keeps just the wanted lines, in the order they were logged. Other lines may come between them,
  // but a missing, doubled or swapped line makes the lists differ.
  std::vector<std::string> got;
  for (const auto& l : log.lines())
    for (const auto& w : want)
      if (l == w) got.push_back(l);
  EXPECT_EQ(got, want) << log.all();
  EXPECT_EQ(session.workflowState, DownloadApplicationsXml);
  // A silent run does not announce the deployment check.
  EXPECT_FALSE(log.has("30 WorkflowManager: Deployment lock check passed"));
  // The paths come from the manager's resource folder, which the fixture points at the source
  // tree.
  EXPECT_EQ(session.productInfoXmlPath,
            (trelltest::sourceResources() / "productInfo.xml").string());
  EXPECT_EQ(session.systemCheckXmlPath,
            (trelltest::sourceResources() / "systemCheck.xml").string());
}

// Installing is a waiting state: the step leaves it alone until the install thread moves the run
// on. Numbers with no state behind them are treated the same way.
TEST_F(StatesTest, StateOutsideTheMachineAndInstallingDoNothing) {
  // Covers both ends of the range, 0 and 19, a negative number and the two numbers between the
  // start of the install and the launch.
  for (int state : {0, 14, 15, 19, -3}) {
    session.workflowState = state;
    manager.runWorkflowStep();
    EXPECT_EQ(session.workflowState, state);
  }
  // No component and no window call was made, so these steps have no side effect that the state
  // alone would hide.
  EXPECT_TRUE(script.calls().empty());
  EXPECT_TRUE(controller.calls().empty());
}

// One state that is made to fail. The arrange function prepares the failure, code is the status
// expected afterwards, and an empty line means that the log is not checked.
struct FailureCase {
  const char* name;
  int state;
  std::function<void(trelltest::ScriptedCollaborator&, WorkflowManager&)> arrange;
  int code;
  const char* line;
};

// Built on StatesTest because the validation cases need the signed libraries.
class StateFailureTest : public StatesTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StateFailureTest, RaisesTheStatesCode) {
  const FailureCase& c = GetParam();
  // A silent run turns an error into the end of the run within the same step, so a single step is
  // enough to see both the code and Terminate.
  session.silent = true;
  session.workflowState = c.state;
  c.arrange(script, manager);
  manager.runWorkflowStep();
  EXPECT_EQ(session.lastInstallStatus, c.code) << log.all();
  EXPECT_EQ(session.workflowState, Terminate);
  if (*c.line) {
    EXPECT_TRUE(log.has(c.line)) << log.all();
  }
}

// The validation cases keep two failures apart: a library without a signature gives 42, and one
// properly signed by somebody else gives 72. Their paths are built inside the lambdas, because the
// signing data does not exist yet when this table is made.
INSTANTIATE_TEST_SUITE_P(
    States, StateFailureTest,
    ::testing::Values(
        FailureCase{"productInfoMissing", ReadProductInfo,
                    [](auto&, WorkflowManager& m) { m.resourceFolder = "/nonexistent"; }, 42,
                    "50 WorkflowManager: FAILED to bootstart the Qar"},
        FailureCase{"parse", ParseApplicationsXml, [](auto& s, auto&) { s.parseOk = false; }, 48,
                    "50 WorkflowManager: Failed in reading applicationInfo xml"},
        FailureCase{"load", LoadJex, [](auto& s, auto&) { s.loadOk = false; }, 42,
                    "30 WorkflowManager: Jex loading failed"},
        FailureCase{"unsigned", ValidateJex,
                    [](auto&, WorkflowManager& m) { m.jexLibraryPath = signing->lib("unsigned"); },
                    42, ""},
        FailureCase{"notTheMaker", ValidateJex,
                    [](auto&, WorkflowManager& m) { m.jexLibraryPath = signing->lib("other"); }, 72,
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The chain is logged from the signer's own certificate up to the root, with {|} between the
// names. For a library with no signature there is no chain, and the line gives the library's path
// instead.
TEST_F(StatesTest, SignerChainLinesNameTheLibraryAndTheChain) {
  session.silent = true;
  manager.jexLibraryPath = signing->lib("other");
  session.workflowState = ValidateJex;
  manager.runWorkflowStep();
  EXPECT_TRUE(log.has(
      "50 WorkflowManager: Jex Validation Failed:Process certificate didnt match to Tovin "
      "certificate! CANameChain: Developer ID Application: Someone Else (TEST){|}Developer ID "
      "Certification Authority{|}Test Root CA"))
      << log.all();
  manager.jexLibraryPath = signing->lib("unsigned");
  // The first failure left the run at Terminate, so the state has to be set again for the second
  // library.
  session.workflowState = ValidateJex;
  manager.runWorkflowStep();
  EXPECT_TRUE(log.has("50 WorkflowManager: could not get the CANameChain of the library " +
                      signing->lib("unsigned")));
}

// The number that the download gives back, 201, must reach the error report as its name and not as
// a bare number.
TEST_F(StatesTest, JexDownloadFailureReportsTheStatusName) {
  script.jexDownloadOk = false;
  session.workflowState = DownloadJex;
  manager.runWorkflowStep();
  EXPECT_TRUE(script.called("sendJexDownloadError STATUS_201"));
  EXPECT_TRUE(log.has("50 WorkflowManager: Failed in DOWNLOAD Jex "));
}

// The exact code is left open; what counts is that the run does not end with 0 when nothing was
// installed.
TEST_F(StatesTest, InstallThreadThatCannotStartEndsTheRunWithAFailure) {
  script.installStarts = false;
  session.silent = true;
  session.workflowState = StartInstall;
  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, Terminate);
  EXPECT_NE(session.lastInstallStatus, 0);
}

TEST_F(StatesTest, StartedInstallMovesToInstallingUnlessTheThreadMovedOn) {
  // The thread is started but does not move the state, so the step itself has to enter Installing.
  script.installSucceeds = false;
  session.workflowState = StartInstall;
  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, Installing);
  // The scripted thread finishes at once and moves to the helper: that state is kept.
  script.installSucceeds = true;
  session.workflowState = StartInstall;
  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, LaunchKivHelper);
}

// The Esd run gets a title about installing and no quit button, the Legacy run one about
// downloading with the button.
TEST_F(StatesTest, StartInstallTitlesByInstallMode) {
  session.workflowState = StartInstall;
  session.installMode = InstallMode::Esd;
  manager.runWorkflowStep();
  session.workflowState = StartInstall;
  session.installMode = InstallMode::Legacy;
  manager.runWorkflowStep();
  auto calls = controller.calls();
  // An exact count, since each step may show its progress screen once and do nothing else to the
  // window. It also guards the two lookups below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "progress Installing Nimbrel desktop");
  EXPECT_EQ(calls[1], "progress Downloading Nimbrel desktop quit");
}

// A window controller that takes the run's cancel while the screen `when` is up, as a signal or
// the window's loss does while a screen call waits for a window not up yet.
class CancellingController : public trelltest::RecordingController {
 public:
  // Keeps its own session pointer because the base class holds its copy private.
  CancellingController(QarSessionProxy* s, std::string screen)
      : RecordingController(s), session(s), when(std::move(screen)) {}
  void enableProgressScreen(const std::string& title, bool quit) override {
    // Recorded before the cancel, so the screen counts as shown in the base class's list.
    RecordingController::enableProgressScreen(title, quit);
    // Takes the cancel inside the screen call, so the step has passed any check it made
    // beforehand. A step that does not look again afterwards would start its work.
    if (title == when) session->cancel.take();
  }
  QarSessionProxy* session;
  std::string when;
};

struct CancelledStepCase {
  const char* name;
  int state;
  const char* work;          // the scripted call that starts the step's work
  const char* line;          // "Not ...: the run was cancelled"
  bool installed;            // the install completed before the cancel
  const char* duringScreen;  // the screen during which the cancel comes; nullptr: before the step
  int code;
};
// Lets the framework name a failing case; without it the struct would be printed as raw bytes.
void PrintTo(const CancelledStepCase& c, std::ostream* out) { *out << c.name; }

class CancelledStepTest : public StatesTest,
                          public ::testing::WithParamInterface<CancelledStepCase> {};

// Catches: a step that starts its work (the install thread above all) after the run took its
// cancel, before the step or while its screen waited for the window: the library installed
// after a Cancel, a signal or the window's loss, and the run ended 0 or -1 instead of 215.
TEST_P(CancelledStepTest, StartsNothingAndEndsTheRun) {
  const CancelledStepCase& c = GetParam();
  // Lives on this test's stack and replaces the fixture's controller for the one step.
  CancellingController cancelling(&session, c.duringScreen ? c.duringScreen : "");
  session.viewHandles.controller = &cancelling;
  // Comes before the cancel on purpose. A cancel after a completed install ends the run as
  // installed, with 0, while one before it gives 215.
  if (c.installed) session.cancel.completeInstall();
  if (!c.duringScreen) session.cancel.take();
  session.workflowState = c.state;
  // Marks the run as going, which is how the worker loop would have it when it takes this step.
  manager.running = true;
  manager.runWorkflowStep();
  EXPECT_FALSE(script.called(c.work)) << script.calls().size();
  // Looks at the manager's own thread too, in case one was started without going through the
  // collaborator.
  EXPECT_FALSE(manager.installThread.joinable());
  EXPECT_EQ(session.workflowState, Terminate);
  EXPECT_EQ(session.lastInstallStatus, c.code);
  EXPECT_TRUE(log.has(std::string("30 WorkflowManager: ") + c.line)) << log.all();
  // The replacement is destroyed when this function returns, but TearDown still works on the same
  // session, so the fixture's controller is put back. The checks above do not stop the test, so
  // this line is reached even when they fail.
  session.viewHandles.controller = &controller;
}

// The install is tried twice: with the cancel before the step, and with the cancel while its
// progress screen is up. The helper and the launch come after a completed install, so they are
// skipped as well but leave the status at 0.
INSTANTIATE_TEST_SUITE_P(
    Workflow, CancelledStepTest,
    ::testing::Values(
        CancelledStepCase{"installAfterACancel", StartInstall, "startInstallThread",
                          "Not installing: the run was cancelled", false, nullptr, 215},
        CancelledStepCase{"installCancelledWhileItsScreenWaited", StartInstall,
                          "startInstallThread", "Not installing: the run was cancelled", false,
                          "Downloading Nimbrel desktop", 215},
        CancelledStepCase{"libraryLoad", LoadJex, "loadJexLibrary",
                          "Not loading the library: the run was cancelled", false, nullptr, 215},
        CancelledStepCase{"helperAfterTheInstall", LaunchKivHelper, "launchKivHelper",
                          "Not starting the helper: the run was cancelled", true, nullptr, 0},
        CancelledStepCase{"launchAfterTheInstall", LaunchKivOrHxa, "launchInstalledApplication",
                          "Not launching Tovin Nimbrel: the run was cancelled", true, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A helper that cannot be launched does not stop the run: each case goes on to the launch of the
// application. Reinitialising needs both a successful launch and a connected helper.
TEST_F(StatesTest, HelperIsLaunchedOutsideUpdateModeAndReinitialisedWhenConnected) {
  struct Case {
    int mode;
    int result;
    bool connected;
    std::vector<std::string> calls;
  } cases[] = {
      {3, 0, true, {}},
      {0, 0, false, {"launchKivHelper"}},
      {0, 0, true, {"launchKivHelper", "sendReinitToKivHelper", "closeKivHelperChannel"}},
      {0, 24, true, {"launchKivHelper"}},
  };
  for (const auto& c : cases) {
    script.clear();
    script.helperResult = c.result;
    session.installMode = c.mode;
    session.kivHelperConnected = c.connected;
    session.workflowState = LaunchKivHelper;
    manager.runWorkflowStep();
    EXPECT_EQ(session.workflowState, LaunchKivOrHxa);
    // Compares the whole list in order, so the channel must be closed after the reinit message was
    // sent and no further call may slip in.
    EXPECT_EQ(script.calls(), c.calls);
  }
  // The log was not cleared between the cases, so this finds the line of the one with result 24.
  EXPECT_TRUE(log.has("60 WorkflowManager: WorkflowManager: Failed to launch KivHelper"));
}

// The launch agent is loaded although the launch fails, and the quit button is enabled so that the
// user can leave the fatal screen.
TEST_F(StatesTest, LaunchFailureShowsTheFatalScreenAndFailsASilentRun) {
  script.launchOk = false;
  session.workflowState = LaunchKivOrHxa;
  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, Fatal);
  EXPECT_EQ(controller.count("fatal Installer failed to initialize. link"), 1u);
  EXPECT_EQ(controller.count("enableQuitButton 1"), 1u);
  EXPECT_TRUE(script.called("loadHxaLaunchAgent"));
  // The fatal screen and a failing status belong together: without the status the run would look
  // successful to whoever started it.
  EXPECT_NE(session.lastInstallStatus, 0);

  // A windowed fatal state waits for the user; a silent one ends the loop.
  manager.running = true;
  manager.runWorkflowStep();
  EXPECT_TRUE(manager.running);
  session.silent = true;
  manager.runWorkflowStep();
  EXPECT_FALSE(manager.running);
}

// Catches: a run whose console user is root that installs fully and then ends on the fatal
// screen with -1 because nothing is started as root (a silent run ends 0), or that starts the
// desktop app as root.
TEST_F(StatesTest, ARootConsoleUserEndsAsInstalledWithoutALaunch) {
  script.consoleRoot = true;
  script.launchOk = false;  // what a launch as root answers
  session.workflowState = LaunchKivOrHxa;
  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, Terminate);
  EXPECT_EQ(session.lastInstallStatus, 0);
  EXPECT_FALSE(script.called("launchInstalledApplication"));
  const std::vector<std::string> calls = controller.calls();
  // Stops the test if the list is too short, because the next lines index into it.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            "title Installed. Start it from your own account: nothing is started as root.");
  EXPECT_EQ(calls[1], "percent 99.5");
  EXPECT_EQ(controller.count("fatal Installer failed to initialize. link"), 0u);
}

// The system version picks the title and decides whether the launch agent is loaded. The border
// lies between Darwin 10.6.8, which gets the other application's title and no agent, and 10.7.0.
// Linux counts as supported.
TEST_F(StatesTest, LaunchRetitlesByDesktopAppSupport) {
  struct Case {
    platform::OsVersionProvider os;
    const char* title;
    bool agent;
  } cases[] = {
      {trelltest::osVersion("Darwin", 10, 7, 0), "title Launching Nimbrel desktop", true},
      {trelltest::osVersion("Darwin", 10, 6, 8), "title Launching Tovin Larkspan", false},
      {trelltest::osVersion("Linux", 6, 1, 0), "title Launching Nimbrel desktop", true},
  };
  for (const auto& c : cases) {
    // Both lists are emptied for each case, since the checks below look at the first two window
    // calls and at whether the agent was loaded at all.
    controller.clear();
    script.clear();
    manager.systemCheck.setVersionProvider(c.os);
    session.workflowState = LaunchKivOrHxa;
    manager.runWorkflowStep();
    EXPECT_EQ(session.workflowState, Terminate);
    auto calls = controller.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], c.title);
    EXPECT_EQ(calls[1], "percent 99.5");
    EXPECT_EQ(script.called("loadHxaLaunchAgent"), c.agent);
  }
}

// The kind is set by determineLaunchKind during the step, so the test changes what the
// collaborator answers and not the session's own field.
TEST_F(StatesTest, NoLaunchWritesTheAppletInputOnlyWhenCustomized) {
  session.shouldLaunchHxa = false;
  for (int kind : {CustomUrlHandler, Customized, DoubleClick}) {
    script.clear();
    script.launchKind = kind;
    session.workflowState = LaunchKivOrHxa;
    manager.runWorkflowStep();
    EXPECT_EQ(session.workflowState, Terminate);
    EXPECT_FALSE(script.called("launchInstalledApplication"));
    // Compares two truth values, so the input file is required for the customized kind and
    // forbidden for the other two.
    EXPECT_EQ(script.called("createQsmInputXmlFromProductXml"), kind == Customized);
  }
}

// Case-sensitive volumes are refused where the platform says so; the probe is scripted here.
TEST_F(StatesTest, CaseSensitiveVolumesOnAPlatformThatRefusesThem) {
  struct Case {
    bool rootTested, homeTested, rootSensitive, homeSensitive;
    const char* line;  // empty: the check passes
  } cases[] = {
      {true, true, true, false, "50 WorkflowManager: Drive is Case sensitive. Cannot Install."},
      {true, true, true, true, "50 WorkflowManager: Drive is Case sensitive. Cannot Install."},
      {true, true, false, true,
       "50 WorkflowManager: User folder is Case sensitive. Cannot Install."},
      {true, true, false, false, ""},
      {false, true, true, true, ""},
      {true, false, true, true, ""},
  };
  // The fixture's Linux version would let every volume pass, so the test reports another platform.
  manager.systemCheck.setVersionProvider(trelltest::osVersion("Darwin", 10, 9, 0));
  session.silent = true;
  for (const auto& c : cases) {
    // Under a test root the checked path is the prefix and not "/", and the probe has to recognise
    // the same path that the step passes.
    std::string root = platform::rootPrefix().empty() ? "/" : platform::rootPrefix();
    // The lambda refers to this pass's case and root path, so it is set anew for each case before
    // the step runs.
    manager.caseSensitivityProbe = [&](const std::string& path, bool& sensitive) {
      bool isRoot = path == root;
      // Any path other than the root counts as the user's folder.
      sensitive = isRoot ? c.rootSensitive : c.homeSensitive;
      return isRoot ? c.rootTested : c.homeTested;
    };
    // Two cases expect the same line, so an old one left in the log could hide a missing message.
    log.clear();
    // A passing case writes no status, so the 22 of an earlier case would otherwise remain.
    session.lastInstallStatus = 0;
    session.workflowState = SystemCheckState;
    manager.runWorkflowStep();
    if (*c.line) {
      EXPECT_TRUE(log.has(c.line)) << log.all();
      EXPECT_EQ(session.lastInstallStatus, 22);
      EXPECT_EQ(session.workflowState, Terminate);
    } else {
      EXPECT_EQ(session.lastInstallStatus, 0) << log.all();
      EXPECT_EQ(session.workflowState, ReadProductInfo);
    }
  }
}

// The probe reports every path as case sensitive and the check still passes. The single window
// call, the progress of 1 percent, shows that no error screen came up either.
TEST_F(StatesTest, LinuxRefusesNoVolume) {
  manager.caseSensitivityProbe = [](const std::string&, bool& sensitive) {
    sensitive = true;
    return true;
  };
  session.workflowState = SystemCheckState;
  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, ReadProductInfo);
  EXPECT_EQ(controller.calls(), std::vector<std::string>{"percent 1.0"});
}

// The desktop app's requirement first, then the app manager's from the same file.
TEST_F(StatesTest, SystemRequirementsFallBackToTheAppManagersOnes) {
  fs::path dir = trelltest::freshScratch("/tmp/trell-wf-test", "requirements");
  manager.resourceFolder = dir.string();
  session.silent = true;
  // Truncates the file each time and closes it at the end of the statement, so a step reads one
  // complete case and nothing of the previous one.
  auto write = [&](const std::string& kiv, const std::string& hxaq) {
    std::ofstream(dir / "systemCheck.xml", std::ios::trunc)
        << "<SystemCheck><checks>" << kiv << hxaq << "</checks></SystemCheck>";
  };
  // Builds one version element. The suffix is joined directly to major and minor but with an
  // underscore to service_pack: "hxaq" gives majorhxaq, minorhxaq and service_pack_hxaq.
  auto version = [](const char* tag, const char* suffix, int a, int b, int c) {
    std::string s = suffix;
    return "<" + std::string(tag) + "><major" + s + ">" + std::to_string(a) + "</major" + s +
           "><minor" + s + ">" + std::to_string(b) + "</minor" + s + "><service_pack" +
           (s.empty() ? "" : "_" + s) + ">" + std::to_string(c) + "</service_pack" +
           (s.empty() ? "" : "_" + s) + "></" + tag + ">";
  };
  struct Case {
    std::string kiv, hxaq;
    int code;
    int next;
    const char* line;
  } cases[] = {
      {version("os_version", "", 4, 19, 0), version("os_version_hxaq", "hxaq", 6, 1, 0), 0,
       ReadProductInfo, "30 WorkflowManager: Hxaq System requirements check passed"},
      {version("os_version", "", 4, 19, 0), version("os_version_hxaq", "hxaq", 7, 0, 0), 0,
       ReadProductInfo, "30 WorkflowManager: Kiv System requirements check passed"},
      {version("os_version", "", 6, 2, 0), version("os_version_hxaq", "hxaq", 7, 0, 0), 21,
       Terminate, "50 WorkflowManager: FAILED to meet the system requirements"},
      {"", version("os_version_hxaq", "hxaq", 7, 0, 0), 1, Terminate,
       "50 WorkflowManager: Unknown error during system requirements check"},
  };
  for (const auto& c : cases) {
    write(c.kiv, c.hxaq);
    log.clear();
    session.lastInstallStatus = 0;
    session.workflowState = SystemCheckState;
    manager.runWorkflowStep();
    EXPECT_EQ(session.lastInstallStatus, c.code) << log.all();
    EXPECT_EQ(session.workflowState, c.next);
    EXPECT_TRUE(log.has(c.line)) << log.all();
  }
  // No file at all: both requirements are unreadable.
  fs::remove(dir / "systemCheck.xml");
  session.workflowState = SystemCheckState;
  manager.runWorkflowStep();
  EXPECT_EQ(session.lastInstallStatus, 1);
  // An entry that cannot be read and a missing file share code 1; the log line is what tells them
  // apart.
  EXPECT_TRUE(
      log.has("50 WorkflowManager: System Check info xml is not present in the installer. The "
              "installer is corrupted."));
}

// One step stores the credentials in the session, passes them to telemetry and reads the product
// information. Modes 1 and 2 are the ones marked as running from media.
TEST_F(StatesTest, ProductInformationStepReadsStoredCredentialsAndMarksMediaRuns) {
  script.storedUser = "alice";
  script.storedPassword = "s3cret";
  for (int mode : {0, 1, 2, 3, 4}) {
    // Clears the collaborator's calls for each mode but not the window's, so the progress count at
    // the end covers all five modes together.
    script.clear();
    session.installMode = mode;
    session.workflowState = ReadProductInfo;
    manager.runWorkflowStep();
    EXPECT_EQ(session.workflowState, BootstrapperLock);
    EXPECT_EQ(script.called("markRunningFromMedia"), mode == 1 || mode == 2) << mode;
    EXPECT_TRUE(script.called("setTelemetryProxyCredentials alice:s3cret"));
  }
  EXPECT_EQ(session.getProxyUserName(), "alice");
  EXPECT_EQ(session.getProxyPassword(), "s3cret");
  // The address comes from the product information file in the source tree's resources, which
  // shows that the file was really read.
  EXPECT_EQ(session.productInfo.getPackageServiceUrl(),
            "https://packages.tovin.com/tovin-ffc-external/core/v1/applications");
  // The update run reports its progress to the desktop app instead.
  EXPECT_EQ(controller.count("percent 2.0"), 4u);
}

// The collaborator has no stored user by default, so the session's own pair has to survive the
// step and is also what telemetry receives.
TEST_F(StatesTest, NothingStoredKeepsTheSessionsCredentials) {
  session.setProxyCredentials("bob", "pw");
  session.workflowState = ReadProductInfo;
  manager.runWorkflowStep();
  EXPECT_EQ(session.getProxyUserName(), "bob");
  EXPECT_TRUE(script.called("setTelemetryProxyCredentials bob:pw"));
}

// raiseError by run kind.
struct RaiseCase {
  const char* name;
  bool silent;
  int mode;
  bool channel;
  int code;
  bool retryable;
  bool ask;
  int expectState;
  int expectUserEvent;
  int expectAction;
  std::vector<std::string> calls;
};

// Calls raiseError directly and needs no signed library, hence the plainer fixture.
class RaiseErrorTest : public WorkflowTest, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(RaiseErrorTest, RecordsAndShowsOrEnds) {
  const RaiseCase& c = GetParam();
  session.silent = c.silent;
  session.installMode = c.mode;
  script.channelRunning = c.channel;
  // A starting state other than Terminate, so that a run left where it was can be told from one
  // that was ended.
  session.workflowState = DeploymentLock;
  manager.raiseError(c.code, c.retryable, c.ask);
  EXPECT_EQ(session.lastInstallStatus, c.code);
  // Set from the retryable argument in each kind of run, silent ones included.
  EXPECT_EQ(session.confirmOnClose, c.retryable);
  EXPECT_EQ(session.workflowState, c.expectState);
  EXPECT_EQ(session.userEvent, c.expectUserEvent);
  EXPECT_EQ(session.jexCallbackAction, c.expectAction);
  EXPECT_EQ(script.calls(), c.calls);
  // The manager leaves the error screen to the collaborator and does not call the window itself.
  EXPECT_TRUE(controller.calls().empty());
}

// Three outcomes appear here. A silent run without a channel ends at Terminate and reports to
// nobody. An update with a channel sends the code with its retryable flag, keeps its state and
// sets action 2. A windowed run shows the screen and keeps its state; event 9 is set for a fatal
// error or a retryable one that asks, so 207 with ask gives 9. Code 206 is the exception: asked or
// not, it sets no event and its screen gets 0 for the last flag.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RaiseErrorTest,
    ::testing::Values(
        RaiseCase{"silentRetryable", true, 0, false, 81, true, false, Terminate, 0, 0, {}},
        RaiseCase{"silentFatal", true, 1, false, 42, false, true, Terminate, 0, 0, {}},
        RaiseCase{"updateWithChannel",
                  true,
                  3,
                  true,
                  81,
                  true,
                  false,
                  DeploymentLock,
                  0,
                  2,
                  {"sendIpcError 81 1"}},
        RaiseCase{"updateFatalWithChannel",
                  true,
                  3,
                  true,
                  48,
                  false,
                  false,
                  DeploymentLock,
                  0,
                  2,
                  {"sendIpcError 48 0"}},
        RaiseCase{"updateWithoutChannel", true, 3, false, 81, true, false, Terminate, 0, 0, {}},
        RaiseCase{"windowedRetryable",
                  false,
                  0,
                  false,
                  81,
                  true,
                  false,
                  DeploymentLock,
                  0,
                  0,
                  {"showErrorScreen 81 1 0"}},
        RaiseCase{"windowedRetryableAsk",
                  false,
                  0,
                  false,
                  207,
                  true,
                  true,
                  DeploymentLock,
                  9,
                  0,
                  {"showErrorScreen 207 1 1"}},
        RaiseCase{"windowedFatal",
                  false,
                  0,
                  false,
                  42,
                  false,
                  false,
                  DeploymentLock,
                  9,
                  0,
                  {"showErrorScreen 42 0 0"}},
        RaiseCase{"networkNeverAsks",
                  false,
                  0,
                  false,
                  206,
                  true,
                  true,
                  DeploymentLock,
                  0,
                  0,
                  {"showErrorScreen 206 1 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A polling state raises the same code again and again, so only a change of code brings the screen
// back. Here 81 three times shows one screen; after 82, the next 81 shows a second. The fatal 42
// is not held back and shows twice for two calls.
TEST_F(WorkflowTest, RepeatedRetryableCodeIsShownOnceButBlockingOnesEveryTime) {
  for (int i = 0; i < 3; ++i) manager.raiseError(81, true, false);
  EXPECT_EQ(script.count("showErrorScreen 81 1 0"), 1u);
  manager.raiseError(82, true, false);
  manager.raiseError(81, true, false);
  EXPECT_EQ(script.count("showErrorScreen 81 1 0"), 2u);
  for (int i = 0; i < 2; ++i) manager.raiseError(42, false, false);
  EXPECT_EQ(script.count("showErrorScreen 42 0 0"), 2u);
}

// The same call with no earlier action sets action 2. A cancel that is already there must win, or
// the user's decision would be lost to an error that arrives later.
TEST_F(WorkflowTest, SilentUpdateErrorKeepsADesktopAppCancel) {
  session.silent = true;
  session.installMode = InstallMode::Update;
  script.channelRunning = true;
  session.jexCallbackAction = kJexActionCancel;
  manager.raiseError(81, true, false);
  EXPECT_EQ(session.jexCallbackAction, kJexActionCancel);
}

// The desktop app gets a message when the whole percent changes: 37.2 is sent, 37.9 is still 37
// and is dropped, 38.0 is sent, 38.5 is dropped and 99.5 is sent.
TEST_F(WorkflowTest, ProgressGoesToTheWindowOrInWholeStepsToTheDesktopApp) {
  session.installMode = InstallMode::Update;
  session.silent = true;
  for (float p : {37.2f, 37.9f, 38.0f, 38.5f, 99.5f}) manager.updateProgress(p, false, true);
  std::vector<std::string> sent;
  // A match at position 0 means the text starts with that word, so calls of other kinds are left
  // out of the comparison.
  for (const auto& c : script.calls())
    if (c.rfind("sendIpcProgress", 0) == 0) sent.push_back(c);
  EXPECT_EQ(sent, (std::vector<std::string>{"sendIpcProgress 37.2 0 1", "sendIpcProgress 38.0 0 1",
                                            "sendIpcProgress 99.5 0 1"}));
  EXPECT_FLOAT_EQ(session.lastSentPercent, 99.5f);
  EXPECT_TRUE(controller.calls().empty());

  // A silent run without the desktop app reports nothing at all.
  script.clear();
  session.installMode = InstallMode::Legacy;
  // Set to a known value so that the checks below can show that the ignored 50 was not even
  // stored.
  session.progressPercent = 0;
  manager.updateProgress(50.0f);
  EXPECT_TRUE(script.calls().empty());
  EXPECT_FLOAT_EQ(session.progressPercent, 0.0f);

  session.silent = false;
  // The window gets the value as it is, with its fraction. That it is lower than the 99.5 sent
  // earlier does not hold it back.
  manager.updateProgress(37.9f);
  EXPECT_EQ(controller.calls(), std::vector<std::string>{"percent 37.9"});
  EXPECT_FLOAT_EQ(session.lastSentPercent, 37.9f);
}

// No pairs means no question mark either. The first pair is joined with "?" and later ones with
// "&". A value such as "a b&c" goes in as it stands, so its "&" reads like the start of another
// pair.
TEST_F(WorkflowTest, PackageServiceUrlAppendsPairsUnescaped) {
  session.productInfo.packageServiceUrl = "https://h/p";
  EXPECT_EQ(manager.buildPackageServiceUrl({}), "https://h/p");
  EXPECT_EQ(manager.buildPackageServiceUrl({{"name", "a"}, {"platform", "b"}}),
            "https://h/p?name=a&platform=b");
  EXPECT_EQ(manager.buildPackageServiceUrl({{"q", "a b&c"}}), "https://h/p?q=a b&c");
  EXPECT_TRUE(
      log.has("30 WorkflowManager: The resolved URL for package service is https://h/p?q=a b&c"));
}

// Locks across processes.
TEST_F(StatesTest, OtherInstallersLockGives81OnceAndTheRunGoesOnAfterItEnds) {
  for (int id : {0x7D026448, 0x66CC2671}) {
    // Each id begins with no recorded calls and no status, so that the count of exactly one screen
    // holds for both.
    script.clear();
    session.lastInstallStatus = 0;
    trelltest::Child holder([id] {
      // Static and not deleted, so the lock outlives the lambda and stays held until the child
      // process ends.
      static trell::SemaphoreLock* lock = new trell::SemaphoreLock(id);
      return lock->acquire() ? 'y' : 'n';
    });
    // The answer arrives after the child has tried the lock, so from here on it is certain to be
    // held.
    ASSERT_EQ(holder.answer(60000), 'y');
    session.workflowState = DeploymentLock;
    // Five attempts against the held lock, which must give one screen between them because the
    // repeated 81 is not shown again.
    for (int i = 0; i < 5; ++i) manager.runWorkflowStep();
    EXPECT_EQ(session.workflowState, DeploymentLock);
    EXPECT_EQ(script.count("showErrorScreen 81 1 0"), 1u);
    EXPECT_EQ(session.userEvent, 0);
    holder.release();
    // Waits for the child's end before the next step, which would otherwise race with the lock
    // being given up.
    holder.wait();
    manager.runWorkflowStep();
    EXPECT_EQ(session.workflowState, DownloadApplicationsXml) << log.all();
  }
}

// One process holding the counted lock is enough to stop the run, and the code differs from the 81
// of the other locks. After the holder has gone, the same step passes.
TEST_F(StatesTest, CountedInstallerLockInUseGives82) {
  trelltest::Child holder([] {
    static auto* lock = new trell::NamedSemaphore(0x856E61, 255, 0, "", 0);
    return lock->acquire() ? 'y' : 'n';
  });
  ASSERT_EQ(holder.answer(60000), 'y');
  session.silent = true;
  session.workflowState = DeploymentLock;
  manager.runWorkflowStep();
  EXPECT_EQ(session.lastInstallStatus, 82);
  holder.release();
  holder.wait();
  session.workflowState = DeploymentLock;
  session.lastInstallStatus = 0;
  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, DownloadApplicationsXml);
}

// The walk stops at the Qar lock (3) and goes straight to Terminate (17), without the deployment
// check or any download.
TEST_F(StatesTest, QarLockHeldByAnotherProcessEndsASilentRunWith81) {
  trelltest::Child holder([] {
    static auto* lock = new trell::NamedSemaphore(0x4394AC9D, 1, 0, "", 0);
    return lock->acquire() ? 'y' : 'n';
  });
  ASSERT_EQ(holder.answer(60000), 'y');
  session.silent = true;
  session.workflowState = SystemCheckState;
  std::vector<int> order = walk();
  EXPECT_EQ(order, (std::vector<int>{5, 2, 4, 3, 17}));
  EXPECT_EQ(session.lastInstallStatus, 81);
  EXPECT_TRUE(log.has("50 WorkflowManager: Failed to acquire Qar Lock"));
  // Nothing was acquired, so no lock object may be left behind for later code to take for a held
  // one.
  EXPECT_EQ(manager.qarLock, nullptr);
  // Its own bootstrapper lock was given back on the way out.
  EXPECT_EQ(manager.bootstrapperLock, nullptr);
  EXPECT_TRUE(script.called("releaseLocks"));
}

// Catches: the sweep of killed runs' work folders and pipes run before the bootstrapper lock is
// held, so that a second installer takes the folders of the run in progress for a killed run's.
TEST_F(StatesTest, TheStartUpSweepRunsOnlyOnceTheBootstrapperLockIsHeld) {
  session.silent = true;
  {
    // The holder exists only within this block; the second half of the test needs the lock to be
    // free again.
    trelltest::Child holder([] {
      static auto* lock = new trell::FileLock(kBootstrapperLockFile);
      std::string why;
      return lock->acquire(why) == trell::FileLock::Result::kTaken ? 'y' : 'n';
    });
    ASSERT_EQ(holder.answer(60000), 'y');
    session.workflowState = BootstrapperLock;
    manager.runWorkflowStep();
    EXPECT_EQ(session.lastInstallStatus, 81);
    // A failed lock has to stop the step before the sweep, so the order of the two is checked by
    // the sweep's absence.
    EXPECT_FALSE(script.called("removeStaleRunLeftovers")) << "swept without the lock";
  }
  script.clear();
  session.lastInstallStatus = 0;
  session.workflowState = BootstrapperLock;
  manager.runWorkflowStep();
  EXPECT_TRUE(script.called("removeStaleRunLeftovers"));
  // The same step, now with the lock free: the sweep has run and the manager still holds the lock
  // afterwards.
  EXPECT_NE(manager.bootstrapperLock, nullptr);
}

// Catches: the Qar lock given up after a few tries while another user re-creates its set in a
// busy loop (the key is computable): root judged each set foreign, removed it, and lost the race
// to make its own again, so a root run ended 81.
TEST_F(StatesTest, AnotherUsersBusyLoopNeverEndsARunWith81) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the loop as another user";
  // The same derivation as for the real lock, under the test's key folder, so the loop below
  // fights over exactly the key the manager uses.
  const key_t key = platform::ipcKey(platform::lockKeyFolder(), 0x4394AC9D);
  ASSERT_NE(key, -1);
  // Looks the set up without creating it and removes it if there is one. The removal is immediate
  // for every process that uses the set.
  const auto removeSet = [key] {
    const int id = semget(key, 0, 0);
    if (id != -1) semctl(id, 0, IPC_RMID);
  };
  removeSet();
  const pid_t loop = fork();
  if (loop == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The group is given up before the user, because a process that is no longer root may not
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    // Creates the set again as soon as the key is free, with access for everybody, and otherwise
    // just finds the existing one.
    for (;;) semget(key, 2, IPC_CREAT | 0666);
  }
  ASSERT_GT(loop, 0);
  // The loop owns the key before the first run starts.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (semget(key, 0, 0) == -1 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  // Losing the race is a matter of timing, so one run would prove little; 20 are made and the
  // failures counted.
  int ended81 = 0;
  for (int run = 0; run < 20; ++run) {
    session.lastInstallStatus = 0;
    session.silent = true;
    session.workflowState = QarLock;
    const auto start = std::chrono::steady_clock::now();
    manager.runWorkflowStep();
    const auto took = std::chrono::steady_clock::now() - start;
    if (session.lastInstallStatus == 81) ++ended81;
    // The wait for the key has its own limit, and the 30 seconds on top allow for a slow machine.
    // A failure here does not stop the test, because the loop process still has to be killed
    // below.
    EXPECT_LT(took, trell::kKeyRaceWait + std::chrono::seconds(30)) << "run " << run;
    // The run's end, as the terminate step has it.
    delete manager.qarLock;
    manager.qarLock = nullptr;
  }
  // The loop has to be dead before the set is removed, or it would make a new one straight away.
  kill(loop, SIGKILL);
  waitpid(loop, nullptr, 0);
  removeSet();
  EXPECT_EQ(ended81, 0) << "of 20 runs\n" << log.all();
}

// Catches: the Qar lock's set going with the run that made it: between two runs the key is free,
// and another user (the key is computable) makes a set under it first, for every next run to
// fight. Root's set stays, owned by root and unchangeable by others, and the next run takes it
// as it is.
TEST_F(StatesTest, TheQarLockSetOutlivesTheRunForTheNextOne) {
  const key_t key = platform::ipcKey(platform::lockKeyFolder(), 0x4394AC9D);
  ASSERT_NE(key, -1);
  // Starts with a free key, so the set checked below was made by the first run here and not by an
  // earlier test.
  if (const int left = semget(key, 0, 0); left != -1) semctl(left, 0, IPC_RMID);
  int firstSet = -1;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    session.lastInstallStatus = 0;
    session.silent = true;
    session.workflowState = QarLock;
    manager.runWorkflowStep();
    ASSERT_NE(manager.qarLock, nullptr) << log.all();
    // The run's end, as the terminate step has it.
    delete manager.qarLock;
    manager.qarLock = nullptr;
    // With no creation flag this only looks, so the test cannot make the set it is asking about.
    const int id = semget(key, 0, 0);
    ASSERT_NE(id, -1) << "the set went with the run";
    if (run == 0) firstSet = id;
    EXPECT_EQ(id, firstSet) << "the next run made a set of its own";
    semid_ds ds{};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.uid, geteuid());
    // Write permission belongs to the owner alone: other users can look at the set but cannot
    // change its values.
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0644u);
  }
  // The second run must accept the set it finds. Removing it and making another would open the
  // very gap this test is about.
  EXPECT_EQ(log.all().find("Removed lock set"), std::string::npos) << log.all();
  if (geteuid() == 0) {
    const int made = trelltest::boundedChild([key] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
      // Asks for a new set exclusively, which has to fail with EEXIST while root's set is there.
      // The child answers 0 for that, 1 for anything else and 2 when it could not change its user.
      return semget(key, 2, IPC_CREAT | IPC_EXCL | 0666) == -1 && errno == EEXIST ? 0 : 1;
    });
    EXPECT_EQ(made, 0) << "1: another user made a set under the key between two runs";
  }
  // Semaphore sets stay in the kernel after the process has ended, so the test removes its own.
  semctl(firstSet, 0, IPC_RMID);
}

// Catches: any user stopping every root run by filling the kernel's table of semaphore sets (it
// has no limit per user): the deployment check took the counted lock it could not make for
// another installer's (82), and the Qar lock that could not be made ended the run as if another
// installer held it (81), without a word of the kernel. The bootstrapper lock is root's own
// file lock and needs no set.
TEST_F(StatesTest, AFullSetTableIsItsOwnErrorAndNeverAnotherInstaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to fill the table as another user";
  // The differences are collected as text and returned, so an empty report means that all three
  // steps behaved.
  const std::string report = trelltest::inFullSetTable([&] {
    std::string wrong;
    session.silent = true;
    session.workflowState = BootstrapperLock;
    manager.runWorkflowStep();
    // The file lock does not depend on the table, so the run has to reach the next state with a
    // clean status.
    if (session.workflowState != QarLock || session.lastInstallStatus != 0)
      wrong += "bootstrapper lock: state " + std::to_string(session.workflowState) + ", status " +
               std::to_string(session.lastInstallStatus) + "\n";
    session.workflowState = DeploymentLock;
    manager.runWorkflowStep();
    // A counted lock that cannot be made is no sign of another installer, so the check lets the
    // run go on.
    if (session.workflowState != DownloadApplicationsXml || session.lastInstallStatus != 0)
      wrong += "deployment check: status " + std::to_string(session.lastInstallStatus) + "\n";
    session.workflowState = QarLock;
    manager.runWorkflowStep();
    if (session.lastInstallStatus != kInstallLockNotMadeStatus || manager.qarLock)
      wrong += "Qar lock: status " + std::to_string(session.lastInstallStatus) + "\n";
    // The line has to carry the kernel's reason, and the line about a lock held by somebody else
    // must be absent.
    if (!log.has("50 WorkflowManager: The Qar Lock cannot be made: the kernel refused a new "
                 "semaphore set: No space left on device") ||
        log.has("50 WorkflowManager: Failed to acquire Qar Lock"))
      wrong += "the log says:\n" + log.all();
    return wrong;
  });
  // Where the full table cannot be set up apart from the rest of the system, the test is skipped
  // and not failed.
  if (report == trelltest::kNoIpcNamespace) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

TEST_F(StatesTest, BootstrapperLockIsExclusiveAcrossProcesses) {
  ASSERT_EQ(manager.acquireBootstrapperLock(), 0);
  trelltest::Child other([] {
    // A lock object of the child's own on the same file, as a second installer would have. It must
    // be told that the lock is held elsewhere, not that locking failed.
    trell::FileLock lock(kBootstrapperLockFile);
    std::string why;
    return lock.acquire(why) == trell::FileLock::Result::kHeldElsewhere ? 'h' : 'n';
  });
  EXPECT_EQ(other.answer(60000), 'h');
}

// A silent update that launches nothing, at the step that wakes the launcher through the named
// semaphore; the name (prefix, pid, time) is new and nothing stays under it.
std::string updateModeAtLaunchStep(trelltest::ScriptedCollaborator& script,
                                   QarSessionProxy& session, const std::string& prefix) {
  std::string name = prefix + std::to_string(getpid()) + "_" + std::to_string(time(nullptr));
  // Clears any semaphore of that name that an interrupted run may have left, so the test starts
  // with none.
  sem_unlink(name.c_str());
  script.eventName = name;
  session.installMode = InstallMode::Update;
  session.silent = true;
  // With no launch asked for, the step wakes the waiting launcher instead of starting the
  // application itself.
  session.shouldLaunchHxa = false;
  session.workflowState = LaunchKivOrHxa;
  return name;
}

// Update mode without a launch: the waiting launcher instance is woken through the named
// semaphore, and the name goes with the post so that no later launcher takes it.
TEST_F(StatesTest, UpdateModeWakesAForkedLauncher) {
  const std::string name = updateModeAtLaunchStep(script, session, "/trellwf");
  // On Linux a named semaphore is a file in /dev/shm called "sem." plus the name without its
  // leading slash, which lets the test see whether the name exists.
  const std::string file = "/dev/shm/sem." + name.substr(1);

  trelltest::Child launcher(
      [name] {
        // Must create the semaphore itself and starts it at 0, so the wait below can only be ended
        // by a post made later.
        sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (s == SEM_FAILED) return 'o';
        timespec until{};
        // sem_timedwait takes an absolute time on the realtime clock, so the two minutes are added
        // to the present time.
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 120;
        // The answers are 'w' for woken, 't' for timed out and 'o' for a semaphore that could not
        // be made.
        return sem_timedwait(s, &until) == 0 ? 'w' : 't';
      },
      false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st {};
  while (stat(file.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Stops here if the file is missing, since a step taken before the launcher waits would find
  // nobody to wake.
  ASSERT_EQ(stat(file.c_str(), &st), 0) << "the launcher did not make its semaphore";

  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, Terminate);
  EXPECT_TRUE(log.has(
      "30 WorkflowManager: Auto Update Mode: Sent the event to Qar as HxaLUancher to Launch Hxa"))
      << log.all();
  // The 180 seconds are longer than the launcher's own 120, so a missing post comes back as 't'
  // and not as silence.
  EXPECT_EQ(launcher.answer(180000), 'w');
  EXPECT_NE(stat(file.c_str(), &st), 0) << "the post stays under the name for the next launcher";
  sem_unlink(name.c_str());
}

// No launcher waits: the post must not stay under the name for the next update's launcher.
TEST_F(StatesTest, UpdateModeWithNoLauncherLeavesNoPost) {
  const std::string name = updateModeAtLaunchStep(script, session, "/trellwn");
  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, Terminate);
  // Without the creation flag the open fails when the name does not exist, which is the result
  // wanted here.
  sem_t* s = sem_open(name.c_str(), 0);
  EXPECT_EQ(s, SEM_FAILED) << "a post no launcher took was left under the name";
  if (s != SEM_FAILED) sem_close(s);
  sem_unlink(name.c_str());
}

// Catches: root posting through a semaphore name whose file the console user shaped: an empty
// file mapped by sem_open ends root with SIGBUS at the post, after the install.
TEST_F(StatesTest, UpdateModeNeverPostsThroughAFileAUserShaped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  const std::string name = updateModeAtLaunchStep(script, session, "/trellwu");
  const std::string file = "/dev/shm/sem." + name.substr(1);
  // Each case is a file placed under the semaphore's name in advance: two owned by another user,
  // one of them of the right size, and one owned by root but too short to hold a semaphore.
  struct Case {
    const char* what;
    uid_t owner;
    std::string content;
  } cases[] = {
      {"the console user's empty file", 65534, ""},
      {"the console user's file of a semaphore's size", 65534, std::string(sizeof(sem_t), '\0')},
      {"root's file cut short", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file.c_str());
    qartest::writeFile(file, c.content);
    ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
    // Set explicitly, because the permissions given when a file is created are reduced by the
    // process's umask.
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    session.workflowState = LaunchKivOrHxa;
    // The step runs in a child: the signal that would end root ends the child instead.
    const int code = trelltest::boundedChild([&] {
      // Set in the child, so the variable does not leak into the tests that follow.
      setenv("SUDO_UID", "65534", 1);
      manager.runWorkflowStep();
      // Ending normally is not enough: the run must also have reached its last state.
      return session.workflowState == Terminate ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "135: SIGBUS";
    // A post would change the semaphore's bytes, so unchanged content shows that the file was left
    // alone.
    EXPECT_EQ(trelltest::readAll(file), c.content) << "the file was written";
  }
  ::unlink(file.c_str());
}

// A launcher that cannot be woken is not worth failing an update that is already installed, so the
// problem is logged and the run still ends at Terminate.
TEST_F(StatesTest, LauncherEventThatCannotBeMadeIsLoggedAndTheRunEnds) {
  script.eventName = "";
  session.installMode = InstallMode::Update;
  session.shouldLaunchHxa = false;
  session.workflowState = LaunchKivOrHxa;
  manager.runWorkflowStep();
  EXPECT_EQ(session.workflowState, Terminate);
  bool found = false;
  // Only the start of the line is compared, so whatever detail follows it does not matter to the
  // test.
  for (const auto& l : log.lines())
    found |= l.rfind("50 WorkflowManager: Auto Update Mode. Create Event Failed.", 0) == 0;
  EXPECT_TRUE(found) << log.all();
}

}  // namespace

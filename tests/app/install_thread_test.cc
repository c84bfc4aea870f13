// The install thread over a scripted stand-in of the install-manager library: the request it
// builds, the state and exit status each result leads to, the events on the event-service
// stand-in, and the library's failure text.
#include "app/install_thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "recording_view.h"
#include "telemetry/evs_client.h"
#include "telemetry/evs_event_manager.h"
#include "tests/servers/event_service_server.h"
#include "trellutils/xml_parser.h"

namespace {

// The scripted library: the install call reports the script's events through the callback the
// request names and returns the script's status.
struct Script {
  int status = 0;
  // Reported in this order by scriptedStart, one callback call per record. An empty list means the
  // library returns its status without having called back.
  std::vector<JexStatusRecord> events;
  const char* failureText = nullptr;
  // What the library saw.
  int installMode = -1;
  // A null pointer in the request is stored as "<null>", so a field the request leaves unset can
  // be told from one it sets to an empty string.
  std::string applicationXml, user, password;
  bool callbackGiven = false;
  int statusQueries = 0;
  int frees = 0;
  bool freedPointerCleared = false;
  // As the real library does: a Cancel answer ends the install at once with 215.
  bool endsOnCancel = false;
  // What the callback returned for each event reported, in order. It stays empty when the library
  // is not called or has no events to report.
  std::vector<int> answers;
};
Script* gScript = nullptr;

int scriptedStart(JexWorkflowRequest* request, JexWorkflowResult* result) {
  Script& s = *gScript;
  s.installMode = request->installMode;
  s.applicationXml = request->applicationXml ? request->applicationXml : "<null>";
  s.user = request->proxyUserName ? request->proxyUserName : "<null>";
  s.password = request->proxyPassword ? request->proxyPassword : "<null>";
  s.callbackGiven = request->statusCallback == jexInstallStatusCallback;
  // No test expects 999, so a result record with leftover contents shows up as a wrong return
  // value from runInstall.
  if (result->word0 != 0 || result->word1 != 0) return 999;  // the out record must be zeroed
  // The loop takes a copy of each record because the callback gets a non-const pointer; the
  // script's own list stays as the test wrote it.
  for (auto record : s.events) {
    s.answers.push_back(request->statusCallback(&record));
    // Events after the Cancel are not reported, and the script's status is not used. With
    // endsOnCancel off, a Cancel answer is only recorded and the remaining events still go out.
    if (s.endsOnCancel && s.answers.back() == kJexActionCancel) return 215;
  }
  return s.status;
}

// The text is handed over as a strdup copy, which the caller has to give back through
// scriptedFree. A null failureText yields a null pointer, yet the query is still counted.
void scriptedGetStatus(char** text) {
  ++gScript->statusQueries;
  *text = gScript->failureText ? strdup(gScript->failureText) : nullptr;
}

// Counts the call even when the text is null, where free does nothing. That lets a test check that
// the query and the free come in pairs whatever text was returned.
void scriptedFree(char** text) {
  ++gScript->frees;
  free(*text);
  *text = nullptr;
  gScript->freedPointerCleared = true;
}

JexStatusRecord event(int kind, float percent = 0) {
  JexStatusRecord r{};
  r.kind = kind;
  r.percent = percent;
  return r;
}

// Gives one entry per request the server received, in the server's order. A body that does not
// parse, or has no event code, leaves an empty string in its place, so it breaks the comparison
// instead of vanishing from the list.
std::vector<std::string> postedCodes(testservers::EventServiceServer& server) {
  std::vector<std::string> codes;
  for (const auto& r : server.requests()) {
    trell::XMLParser parser;
    std::string code;
    if (parser.initWithXMLString(r.body)) {
      parser.stringValueForXQuery("/eventList/HostedEvent/eventCode", code);
    }
    codes.push_back(code);
  }
  return codes;
}

}  // namespace

TEST(InstallThread, ResultsTable) {
  const char* kFailure =
      "<install_result><evs_params><param name=\"Step\">copy</param></evs_params>"
      "</install_result>";
  using Codes = std::vector<std::string>;
  // The codes common to every row. The scripted events are the same for all rows, so what follows
  // these three depends on the row: nothing after status 6 or 215, an INSTALL_END after 0, a fatal
  // error after 45.
  const Codes kRun = {"HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_DL_END",
                      "HXAQ_BOOTSTRAP_INSTALL_START"};
  auto with = [&](std::initializer_list<const char*> more) {
    Codes codes = kRun;
    codes.insert(codes.end(), more.begin(), more.end());
    return codes;
  };
  struct Case {
    const char* what;
    int status;
    bool silent;
    int mode;
    bool quitConfirmed;
    // The workflow state expected after the run. Success leads to LaunchKivHelper with a window or
    // in update mode, but a silent Legacy run ends in Terminate.
    int state;
    // The status left in the session, which is not always what runInstall returns. For "already
    // installed" the function returns 6 while the session holds 0; in the other rows the two
    // agree.
    int exitStatus;
    Codes events;
    // Messages expected on the pipe and calls expected to raiseError. A failure reaches the pipe
    // only in the update row, and raiseError only in the window row where quitting was not
    // confirmed.
    std::vector<std::string> pipe;
    std::vector<std::string> raised;
    bool failureRead;
  } cases[] = {
      {"success, window",
       0,
       false,
       InstallMode::Legacy,
       false,
       LaunchKivHelper,
       0,
       with({"HXAQ_BOOTSTRAP_INSTALL_END"}),
       {},
       {},
       false},
      {"success, silent",
       0,
       true,
       InstallMode::Legacy,
       false,
       Terminate,
       0,
       with({"HXAQ_BOOTSTRAP_INSTALL_END"}),
       {},
       {},
       false},
      {"success, silent update",
       0,
       true,
       InstallMode::Update,
       false,
       LaunchKivHelper,
       0,
       with({"HXAQ_BOOTSTRAP_INSTALL_END"}),
       {},
       {},
       false},
      {"already installed",
       6,
       false,
       InstallMode::Legacy,
       false,
       LaunchKivHelper,
       0,
       kRun,
       {},
       {},
       false},
      {"already installed, silent",
       6,
       true,
       InstallMode::Esd,
       false,
       Terminate,
       0,
       kRun,
       {},
       {},
       false},
      {"cancelled", 215, false, InstallMode::Legacy, false, Terminate, 215, kRun, {}, {}, false},
      {"failed, window",
       45,
       false,
       InstallMode::Legacy,
       false,
       InstallFailed,
       45,
       with({"HXAQ_BOOTSTRAP_INSTALL_FATAL_ERROR"}),
       {},
       {"45 0 0"},
       true},
      {"failed, quit confirmed",
       45,
       false,
       InstallMode::Legacy,
       true,
       Terminate,
       45,
       with({"HXAQ_BOOTSTRAP_INSTALL_FATAL_ERROR"}),
       {},
       {},
       true},
      {"failed, silent",
       45,
       true,
       InstallMode::Legacy,
       false,
       Terminate,
       45,
       with({"HXAQ_BOOTSTRAP_INSTALL_FATAL_ERROR"}),
       {},
       {},
       true},
      {"failed, update",
       45,
       true,
       InstallMode::Update,
       false,
       Terminate,
       45,
       with({"HXAQ_BOOTSTRAP_INSTALL_FATAL_ERROR"}),
       {"ERROR [] 45 0 0"},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testservers::EventServiceServer server;
    ASSERT_TRUE(server.running()) << server.error();
    // The previous row ended by destroying the manager, so it has to be fetched anew here. The
    // endpoint is redirected before the run so that the row's events go to its own server.
    EvsEventManager* events = EvsEventManager::getInstance();
    EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest");

    QarSessionProxy session;
    session.silent = c.silent;
    session.installMode = c.mode;
    session.quitConfirmed = c.quitConfirmed;
    session.workflowState = Installing;
    session.jexCallbackAction = kJexActionRetry;  // left over: cleared before the call
    session.setProxyCredentials("proxy-user", "proxy-pass");
    RecordingView view;
    RecordingPipe pipe;
    std::vector<std::string> raised;
    Script script;
    script.status = c.status;
    script.events = {event(1), event(0, 30), event(2), event(5), event(4, 80)};
    // Set for every row, including those that succeed or are cancelled, so the query count shows
    // that the text is fetched only when the install failed.
    script.failureText = kFailure;
    gScript = &script;

    InstallThreadEnv env;
    env.session = &session;
    env.view = &view;
    env.pipe = &pipe;
    env.events = events;
    env.applicationXml = "<application><version>2.0</version></application>";
    env.raiseError = [&](int code, bool retryable, bool ask) {
      // The flags print as 0 or 1, so code 45 with both flags false becomes "45 0 0", the form
      // used in the table.
      std::ostringstream s;
      s << code << " " << retryable << " " << ask;
      raised.push_back(s.str());
    };
    env.updateProgress = [](float, bool, bool) {};
    env.startWorkflow = scriptedStart;
    env.getInstallStatus = scriptedGetStatus;
    env.freeString = scriptedFree;

    int result = -1;
    // runInstall gets a thread of its own. The join comes before the checks, so result, script and
    // raised can be read without a lock.
    std::thread thread([&] { result = runInstall(env); });
    thread.join();

    EXPECT_EQ(result, c.status);
    EXPECT_EQ(session.workflowState.load(), c.state);
    EXPECT_EQ(session.lastInstallStatus.load(), c.exitStatus);
    EXPECT_EQ(script.installMode, c.mode);
    EXPECT_EQ(script.applicationXml, env.applicationXml);
    EXPECT_EQ(script.user, "proxy-user");
    EXPECT_EQ(script.password, "proxy-pass");
    EXPECT_TRUE(script.callbackGiven);
    EXPECT_EQ(pipe.take(), c.pipe);
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(script.statusQueries, c.failureRead ? 1 : 0);
    EXPECT_EQ(script.frees, c.failureRead ? 1 : 0);
    if (c.failureRead) {
      EXPECT_TRUE(script.freedPointerCleared);
      EXPECT_EQ(events->installResultXml, kFailure);
    }
    // The installResultXml check has to stay above this, since the events pointer must not be used
    // once the manager is destroyed. The requests are read afterwards, because the comparison
    // needs the row's complete list.
    EvsEventManager::destroyInstance();
    std::vector<std::string> codes = postedCodes(server);
    EXPECT_EQ(codes, c.events);
    if (c.failureRead) {
      // The library's own failure text travels with the fatal error.
      auto got = server.requests();
      // Stops here if nothing arrived, since back() on an empty list is undefined. The fatal error
      // is the last code in these rows, so the last request is the one to search.
      ASSERT_FALSE(got.empty());
      EXPECT_NE(got.back().body.find("JEX_STATUS_FILE_DELETE_ERROR"), std::string::npos);
      EXPECT_NE(got.back().body.find("name=\"Step\""), std::string::npos);
    }
    // The proxy password was in the session during the whole run and reached the library, but it
    // must not appear in any event body.
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.body.find("proxy-pass"), std::string::npos);
    }
    gScript = nullptr;
  }
}

// Catches: the install thread erasing a Cancel that a signal or the window's loss left in the
// answer word a moment before it (the library then installed after the cancel), and calling the
// library at all once the run's cancel was taken.
TEST(InstallThread, ACancelTakenBeforeTheLibraryCallIsKept) {
  struct Case {
    const char* what;
    bool runCancelled;  // the run's cancel taken, after the install was marked started
    int word;           // the answer word as runInstall finds it
    bool libraryCalled;
    // The callback's answer to the first event, or -1 if there was none. A kept Cancel is answered
    // at once, so the library returns 215 after one event; a leftover Retry is cleared, so the
    // first answer is 0 and the install runs through to 0.
    int firstAnswer;
    int result;
  } cases[] = {
      {"a Cancel in the answer word", false, kJexActionCancel, true, kJexActionCancel, 215},
      {"a Retry left over", false, kJexActionRetry, true, 0, 0},
      {"the run's cancel taken", true, kJexActionCancel, false, -1, 215},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QarSessionProxy session;
    // A silent run ends in Terminate after success and after cancel alike, so one state check
    // serves all three rows.
    session.silent = true;
    ASSERT_TRUE(session.cancel.start(RunCancel::Work::Install));
    if (c.runCancelled) session.cancel.take();
    session.jexCallbackAction = c.word;
    Script script;
    script.endsOnCancel = true;
    script.events = {event(1), event(0, 30), event(2)};
    gScript = &script;
    InstallThreadEnv env;
    env.session = &session;
    env.startWorkflow = scriptedStart;
    EXPECT_EQ(runInstall(env), c.result);
    // scriptedStart is the only place that sets callbackGiven, so here it also tells whether the
    // library was called at all.
    EXPECT_EQ(script.callbackGiven, c.libraryCalled);
    EXPECT_EQ(script.answers.empty() ? -1 : script.answers.front(), c.firstAnswer);
    EXPECT_EQ(session.lastInstallStatus.load(), c.result);
    EXPECT_EQ(session.workflowState.load(), Terminate);
    gScript = nullptr;
  }
}

// A failed library that gives no failure text still has its text pointer freed.
TEST(InstallThread, NullFailureTextIsFreedToo) {
  QarSessionProxy session;
  session.silent = true;
  Script script;
  // failureText keeps its null default, so the failure path asks for a text and gets none.
  script.status = 201;
  gScript = &script;
  InstallThreadEnv env;
  env.session = &session;
  env.startWorkflow = scriptedStart;
  env.getInstallStatus = scriptedGetStatus;
  env.freeString = scriptedFree;
  EXPECT_EQ(runInstall(env), 201);
  EXPECT_EQ(script.statusQueries, 1);
  EXPECT_EQ(script.frees, 1);
  EXPECT_EQ(session.workflowState.load(), Terminate);
  EXPECT_EQ(session.lastInstallStatus.load(), 201);
  gScript = nullptr;
}

// Without a bound library nothing is called and the run ends as a failed load would.
TEST(InstallThread, UnboundLibraryFails) {
  QarSessionProxy session;
  session.silent = true;
  // startWorkflow is left unset. The run must then return 42 and store it in the session, just as
  // it does with a status from the library.
  InstallThreadEnv env;
  env.session = &session;
  EXPECT_EQ(runInstall(env), 42);
  EXPECT_EQ(session.lastInstallStatus.load(), 42);
  EXPECT_EQ(session.workflowState.load(), Terminate);
}

// The request's credentials are copies: a writer replacing the session's credentials while the
// library runs never changes (or frees) what the library holds.
TEST(InstallThread, RequestCredentialsOutliveSessionChanges) {
  QarSessionProxy session;
  session.silent = true;
  session.setProxyCredentials("first-user", "first-pass");
  // The lambda below captures nothing, so the session and the text it saw pass through statics.
  // The pointer is set again on each run, because the session is a local.
  static QarSessionProxy* sessionForLibrary = nullptr;
  static std::string seenAfter;
  sessionForLibrary = &session;
  InstallThreadEnv env;
  env.session = &session;
  env.startWorkflow = [](JexWorkflowRequest* request, JexWorkflowResult*) {
    const char* user = request->proxyUserName;
    const char* password = request->proxyPassword;
    // The pointers were taken before this call and are read after it. The new values are far
    // longer than the old ones, so strings shared with the session would have to move or be
    // overwritten, and seenAfter would not match.
    sessionForLibrary->setProxyCredentials(std::string(200, 'u'), std::string(300, 'p'));
    seenAfter = std::string(user) + "/" + password;
    return 0;
  };
  EXPECT_EQ(runInstall(env), 0);
  EXPECT_EQ(seenAfter, "first-user/first-pass");
}

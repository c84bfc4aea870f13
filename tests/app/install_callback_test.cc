// The install-status callback over a recording window, a recording desktop-app channel and
// recorded workflow calls: what it answers the library and what it asks of each party.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "app/install_thread.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "recording_view.h"
#include "telemetry/evs_client.h"
#include "telemetry/evs_event_manager.h"
#include "tests/servers/event_service_server.h"

namespace {

using Calls = std::vector<std::string>;

class InstallCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    pendingRetryStatus = 0;
    env.session = &session;
    env.view = &view;
    env.pipe = &pipe;
    env.raiseError = [this](int code, bool retryable, bool ask) {
      std::ostringstream s;
      s << "raise " << code << " " << retryable << " " << ask;
      workflow.push_back(s.str());
    };
    env.updateProgress = [this](float percent, bool complete, bool cancel) {
      std::ostringstream s;
      s << "progress " << percent << " " << complete << " " << cancel;
      workflow.push_back(s.str());
      lastPercent = percent;
    };
    env.runActive = [this] { return runActive; };
  }

  int call(JexStatusRecord& record) {
    InstallCallbackScope scope(env);
    return jexInstallStatusCallback(&record);
  }

  QarSessionProxy session;
  RecordingView view;
  RecordingPipe pipe;
  InstallThreadEnv env;
  Calls workflow;
  float lastPercent = -1;
  bool runActive = true;
};

JexStatusRecord recordOf(int kind, int status, float percent = 0, bool retryable = false) {
  JexStatusRecord r{};
  r.kind = kind;
  r.status = status;
  r.percent = percent;
  r.retryable = retryable ? 1 : 0;
  return r;
}

const char* kDownloading = "progress on Downloading Nimbrel desktop";

}  // namespace

TEST_F(InstallCallback, NullRecordAndNoInstall) {
  InstallCallbackScope scope(env);
  EXPECT_EQ(jexInstallStatusCallback(nullptr), -1);
}

// Outside an install no one can take the event: the library is told to stop.
TEST(InstallCallbackOutsideRun, AnswersCancel) {
  JexStatusRecord r{};
  EXPECT_EQ(jexInstallStatusCallback(&r), kJexActionCancel);
  EXPECT_EQ(jexInstallStatusCallback(nullptr), -1);
}

// A request in the answer word is handed over first, whatever the record says.
TEST_F(InstallCallback, PendingAnswers) {
  struct Case {
    int word;
    bool silent;
    int answer;
    int wordAfter;
    Calls view;
  } cases[] = {
      {kJexActionWaitForUser, false, 2, 2, {}}, {kJexActionContinue, false, 3, 0, {}},
      {kJexActionCancel, false, 4, 0, {}},      {kJexActionRetry, false, 5, 0, {kDownloading}},
      {kJexActionRetry, true, 5, 0, {}},
  };
  for (const auto& c : cases) {
    // Kinds and statuses that would otherwise act are ignored while a request waits.
    for (int kind : {0, 1, 3, 5, 6}) {
      SCOPED_TRACE(testing::Message() << "word " << c.word << " kind " << kind);
      session.silent = c.silent;
      session.jexCallbackAction = c.word;
      JexStatusRecord r = recordOf(kind, 207, 50, true);
      EXPECT_EQ(call(r), c.answer);
      EXPECT_EQ(session.jexCallbackAction.load(), c.wordAfter);
      EXPECT_EQ(view.take(), c.view);
      EXPECT_TRUE(pipe.take().empty());
      EXPECT_TRUE(workflow.empty());
      workflow.clear();
    }
  }
}

// A question nobody can answer any more is answered Cancel, so the library ends.
TEST_F(InstallCallback, WaitForUserWithoutAnyoneToAnswer) {
  struct Case {
    const char* what;
    bool silent;
    int mode;
    bool channel;
    bool active;
    int answer;
  } cases[] = {
      {"window, workflow running", false, InstallMode::Legacy, true, true, 2},
      {"window, run stopped", false, InstallMode::Legacy, true, false, 4},
      {"update, channel open", true, InstallMode::Update, true, true, 2},
      {"update, desktop app gone", true, InstallMode::Update, false, true, 4},
      {"silent legacy", true, InstallMode::Legacy, true, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session.silent = c.silent;
    session.installMode = c.mode;
    pipe.channelRunning = c.channel;
    runActive = c.active;
    session.jexCallbackAction = kJexActionWaitForUser;
    JexStatusRecord r = recordOf(0, 0, 10);
    EXPECT_EQ(call(r), c.answer);
    EXPECT_EQ(session.jexCallbackAction.load(), c.answer == 2 ? 2 : 0);
  }
}

// The event kinds: marks, screens and desktop-app messages; kinds that fall through report
// progress.
TEST_F(InstallCallback, EventKinds) {
  struct Case {
    int kind;
    int mode;
    int wordAfter;
    Calls view;
    Calls pipe;
    bool progress;  // fell through to the progress report
  } cases[] = {
      {1, InstallMode::Legacy, 1, {}, {}, false},
      {2, InstallMode::Legacy, 6, {}, {}, false},
      {3, InstallMode::Legacy, 6, {}, {}, false},
      {4, InstallMode::Legacy, 0, {}, {}, true},
      {5, InstallMode::Legacy, 0, {"progress off Installing Nimbrel desktop"}, {}, true},
      {6, InstallMode::Update, 0, {}, {"PROGRESS 100 true false false", "QUIT"}, false},
      {6, InstallMode::Legacy, 0, {}, {}, true},
      {7, InstallMode::Update, 0, {}, {"PROGRESS 43 false false true"}, false},
      {7, InstallMode::Esd, 0, {}, {}, true},
      {0, InstallMode::Update, 0, {}, {}, true},
      {99, InstallMode::Legacy, 0, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " mode " << c.mode);
    session.installMode = c.mode;
    session.jexCallbackAction = 0;
    workflow.clear();
    JexStatusRecord r = recordOf(c.kind, 0, 40);
    EXPECT_EQ(call(r), 0);
    EXPECT_EQ(session.jexCallbackAction.load(), c.wordAfter);
    EXPECT_EQ(view.take(), c.view);
    EXPECT_EQ(pipe.take(), c.pipe);
    EXPECT_EQ(workflow.size(), c.progress ? 1u : 0u);
  }
}

// The marks never replace a request that waits (the request is answered instead).
TEST_F(InstallCallback, MarksDoNotReplaceRequests) {
  for (int kind : {1, 2, 3}) {
    session.jexCallbackAction = kJexActionCancel;
    JexStatusRecord r = recordOf(kind, 0);
    EXPECT_EQ(call(r), kJexActionCancel);
    EXPECT_EQ(session.jexCallbackAction.load(), 0);
  }
}

// Errors: silent runs answer by themselves and remember the status for the retry event; window
// runs show the error and wait for the user when the error can be retried.
TEST_F(InstallCallback, ErrorStatuses) {
  struct Case {
    const char* what;
    bool silent;
    int mode;
    int status;
    bool retryable;
    int answer;
    int wordAfter;
    Calls pipe;
    Calls workflow;
    int pending;
  } cases[] = {
      {"silent 206", true, InstallMode::Legacy, 206, true, 5, 0, {}, {}, 206},
      {"silent other", true, InstallMode::Legacy, 207, true, 4, 0, {}, {}, 207},
      {"silent update 206",
       true,
       InstallMode::Update,
       206,
       true,
       5,
       0,
       {"ERROR [] 206 0 1"},
       {},
       206},
      {"silent update retryable",
       true,
       InstallMode::Update,
       212,
       true,
       2,
       2,
       {"ERROR [] 212 0 1"},
       {},
       212},
      {"silent update final",
       true,
       InstallMode::Update,
       201,
       false,
       4,
       0,
       {"ERROR [] 201 0 0"},
       {},
       201},
      {"window 206", false, InstallMode::Legacy, 206, true, 5, 0, {}, {"raise 206 1 0"}, 0},
      {"window 206 final", false, InstallMode::Legacy, 206, false, 5, 0, {}, {"raise 206 0 0"}, 0},
      {"window retryable", false, InstallMode::Legacy, 212, true, 2, 2, {}, {"raise 212 1 1"}, 0},
      {"window final", false, InstallMode::Legacy, 208, false, 4, 0, {}, {"raise 208 0 0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session.silent = c.silent;
    session.installMode = c.mode;
    session.jexCallbackAction = 0;
    session.lastInstallStatus = 77;
    pendingRetryStatus = 0;
    workflow.clear();
    JexStatusRecord r = recordOf(0, c.status, 50, c.retryable);
    EXPECT_EQ(call(r), c.answer);
    EXPECT_EQ(session.jexCallbackAction.load(), c.wordAfter);
    EXPECT_EQ(pipe.take(), c.pipe);
    EXPECT_EQ(workflow, c.workflow);
    EXPECT_EQ(pendingRetryStatus.load(), c.pending);
    EXPECT_EQ(session.lastInstallStatus.load(), 77);  // errors are recorded by raiseError
    EXPECT_TRUE(view.take().empty());
  }
}

// Progress: scaled into the window's range; cancel only early in the download.
TEST_F(InstallCallback, ProgressScalingAndCancel) {
  struct Case {
    float percent;
    int kind;
    int word;
    float shown;
    bool cancel;
  } cases[] = {
      {38.0f, 0, 0, 41.1f, false},   {37.8f, 0, 0, 40.91f, true}, {0.0f, 0, 0, 5.0f, true},
      {100.0f, 0, 0, 100.0f, false}, {10.0f, 4, 0, 14.5f, false}, {10.0f, 5, 0, 14.5f, false},
      {10.0f, 0, 6, 14.5f, false},   {10.0f, 0, 1, 14.5f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << " kind " << c.kind << " word " << c.word);
    session.jexCallbackAction = c.word;
    session.lastInstallStatus = 206;
    workflow.clear();
    JexStatusRecord r = recordOf(c.kind, 0, c.percent);
    EXPECT_EQ(call(r), 0);
    ASSERT_EQ(workflow.size(), 1u);
    EXPECT_NEAR(lastPercent, c.shown, 1e-4);
    EXPECT_EQ(workflow[0].back(), c.cancel ? '1' : '0') << workflow[0];
    EXPECT_EQ(workflow[0].substr(workflow[0].size() - 4, 2), " 0");  // never complete
    EXPECT_EQ(session.lastInstallStatus.load(), 0);
  }
  view.take();
}

// After a network error retitled the screen, the downloading screen comes back once the
// progress passes the last reported percent, and only once.
TEST_F(InstallCallback, DownloadScreenRestoredAfterNetworkError) {
  session.restoreDownloadScreen = true;
  session.progressPercent = 50.0f;
  JexStatusRecord r = recordOf(0, 0, 40);  // shown 43: not yet
  call(r);
  EXPECT_TRUE(view.take().empty());
  EXPECT_TRUE(session.restoreDownloadScreen.load());
  r.percent = 50;  // shown 52.5
  call(r);
  EXPECT_EQ(view.take(), Calls{kDownloading});
  EXPECT_FALSE(session.restoreDownloadScreen.load());
  call(r);
  EXPECT_TRUE(view.take().empty());
}

// A retry answer for proxy authentication carries the session's credentials; for other statuses
// the record keeps what the library put there.
TEST_F(InstallCallback, RetryCarriesCredentialsOnlyFor212) {
  session.setProxyCredentials("proxy-user", "s3cret");
  char libraryUser[] = "lib-user";
  char libraryPassword[] = "lib-pass";
  for (int status : {212, 207, 0}) {
    SCOPED_TRACE(status);
    InstallCallbackScope scope(env);
    JexStatusRecord r = recordOf(0, status, 10, true);
    r.proxyUserName = libraryUser;
    r.proxyPassword = libraryPassword;
    session.jexCallbackAction = kJexActionRetry;
    EXPECT_EQ(jexInstallStatusCallback(&r), kJexActionRetry);
    if (status == 212) {
      ASSERT_NE(r.proxyUserName, libraryUser);
      EXPECT_STREQ(r.proxyUserName, "proxy-user");
      EXPECT_STREQ(r.proxyPassword, "s3cret");
      // The copies stay put while the session's credentials change.
      session.setProxyCredentials("other", "other-secret");
      EXPECT_STREQ(r.proxyUserName, "proxy-user");
      EXPECT_STREQ(r.proxyPassword, "s3cret");
      session.setProxyCredentials("proxy-user", "s3cret");
    } else {
      EXPECT_EQ(r.proxyUserName, libraryUser);
      EXPECT_EQ(r.proxyPassword, libraryPassword);
    }
  }
}

// The retry event of a silent run is sent once, with the status's name; nothing pending gives
// false.
TEST_F(InstallCallback, PendingRetryTelemetryIsTakenOnce) {
  testservers::EventServiceServer server;
  ASSERT_TRUE(server.running()) << server.error();
  EvsEventManager* events = EvsEventManager::getInstance();
  EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest");
  events->sendDownloadStart(&session);
  EXPECT_FALSE(sendPendingRetryTelemetry());
  session.silent = true;
  JexStatusRecord r = recordOf(0, 206, 10, true);
  call(r);
  EXPECT_EQ(pendingRetryStatus.load(), 206);
  {
    InstallCallbackScope scope(env);
    EXPECT_TRUE(sendPendingRetryTelemetry());
  }
  EXPECT_EQ(pendingRetryStatus.load(), 0);
  EXPECT_FALSE(sendPendingRetryTelemetry());
  EvsEventManager::destroyInstance();
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].body.find("HXAQ_BOOTSTRAP_DL_RETRY"), std::string::npos);
  EXPECT_NE(got[1].body.find("JEX_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE"), std::string::npos);
}

#include "app/ipc_wrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "platform/guid.h"
#include "platform/ipc_paths.h"
#include "platform/root_prefix.h"
#include "tests/app/standin_runner.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipestest::eventually;
using pipestest::hasLine;
using pipestest::Peer;
using pipestest::QarLog;
using pipestest::readLines;

namespace {

// A stopped reader ends within a poll round; the faults wait an hour or for ever. The bound
// stays far from both, however starved the machine.
constexpr auto kPromptStop = 60s;

// Records what the channel hands to telemetry and to the install thread.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> telemetry;
  std::vector<int> answerAtTelemetry;
  std::atomic<int> retries{0};
  std::vector<std::string> telemetryCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return telemetry;
  }
};

class ChannelTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = platform::underRoot(std::string("/var/tmp/ipc/") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    recordPath = dir + "/peer.record";
    pipe = "hxa" + platform::newGuidText();
    xmlPath = dir + "/applications.xml";
    std::ofstream(xmlPath) << "<applications/>";
    session.applicationXmlPath = "previous";
    session.setProxyCredentials("keptUser", "keptPass");
    hooks.session = &session;
    hooks.setTelemetryProxyCredentials = [this](const std::string& u, const std::string& p) {
      std::lock_guard<std::mutex> lock(calls.mutex);
      calls.telemetry.push_back(u + "/" + p);
      calls.answerAtTelemetry.push_back(session.jexCallbackAction.load());
    };
    hooks.sendPendingRetryTelemetry = [this] {
      ++calls.retries;
      return true;
    };
    hooks.peerOwner = std::make_pair(getuid(), getgid());
    // The app's five seconds for its first message are the case of one test below; elsewhere a
    // stand-in starved that long on a busy machine is not the fault a test looks for.
    hooks.startWaitMs = 60000;
  }
  // A test that stopped early (a failed ASSERT) has already dropped its channel, and with it
  // the reader (see channel()); this ends whatever is left.
  void TearDown() override { stopReader(readerChannel); }

  std::unique_ptr<Peer> startPeer(std::vector<std::string> args) {
    fs::remove(recordPath);
    args.insert(args.begin(), {"--pipe=" + pipe, "--record=" + recordPath});
    std::unique_ptr<Peer> peer;
    const bool dropsItself = std::any_of(
        args.begin(), args.end(), [](const std::string& a) { return a.rfind("--as=", 0) == 0; });
    if (hooks.peerOwner && hooks.peerOwner->first != getuid() && !dropsItself) {
      // The pipe pair is handed to the peer's user: only that user's stand-in may open it.
      const auto [uid, gid] = *hooks.peerOwner;
      std::ofstream(recordPath).flush();
      EXPECT_EQ(chown(recordPath.c_str(), uid, gid), 0);
      peer = std::make_unique<Peer>("desktop_standin", args, uid, gid);
    } else {
      peer = std::make_unique<Peer>("desktop_standin", args);
    }
    EXPECT_GT(peer->pid, 0);
    return peer;
  }
  // The reader never outlives the channel it reads: dropping the channel, however the test
  // ends, stops and joins its reader first.
  using Channel = std::unique_ptr<IPCWrapper, std::function<void(IPCWrapper*)>>;
  Channel channel() {
    Channel ipc(new IPCWrapper(hooks), [this](IPCWrapper* p) {
      if (p == readerChannel) stopReader(p);
      delete p;
    });
    ipc->setPipeName(pipe);
    return ipc;
  }
  void startReader(IPCWrapper* ipc) {
    readerDone = false;
    readerChannel = ipc;
    reader = std::thread([this, ipc] {
      loopResult = ipc->readLoop();
      readerDone = true;
    });
  }
  // Stops the reader and answers how long it took to end.
  std::chrono::steady_clock::duration stopReader(IPCWrapper* ipc = nullptr) {
    auto start = std::chrono::steady_clock::now();
    if (ipc) ipc->stopRequested = true;
    if (reader.joinable()) {
      EXPECT_TRUE(eventually([&] { return readerDone.load(); }, 2 * kPromptStop));
      reader.join();
    }
    readerChannel = nullptr;
    return std::chrono::steady_clock::now() - start;
  }
  bool peerRecorded(const std::string& line) {
    return eventually([&] { return hasLine(recordPath, line); });
  }
  // The line that follows `after` in the peer's record.
  bool recordedAfter(const std::string& after, const std::string& line) {
    return eventually([&] {
      bool seen = false;
      for (const auto& l : readLines(recordPath)) {
        if (l == after) seen = true;
        if (seen && l == line) return true;
      }
      return false;
    });
  }

  std::string dir, recordPath, pipe, xmlPath;
  QarSessionProxy session;
  Calls calls;
  IpcChannelHooks hooks;
  std::thread reader;
  IPCWrapper* readerChannel = nullptr;
  std::atomic<bool> readerDone{false};
  std::atomic<int> loopResult{-1};
};

TEST_F(ChannelTest, StartExchangeAcceptsOnlyAGoodStartMessage) {
  QarLog log(dir, "qar.log");
  ASSERT_TRUE(log.added);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(ChannelTest&)> prepare;
    bool ok;
    const char* path;  // "@" is the good applications XML
    const char* user;
    const char* password;
    size_t telemetryCalls;
    const char* logLine;
  };
  auto nothing = [](ChannelTest&) {};
  const std::string xml = "--xml=" + xmlPath;
  std::vector<Case> cases = {
      {"every field",
       {xml, "--user=alice", "--password=pw"},
       nothing,
       true,
       "@",
       "alice",
       "pw",
       1,
       nullptr},
      {"no applicationXmlPath",
       {"--user=alice", "--password=pw"},
       nothing,
       true,
       "",
       "alice",
       "pw",
       1,
       nullptr},
      {"no proxyUserName",
       {xml, "--password=pw"},
       nothing,
       true,
       "@",
       "keptUser",
       "keptPass",
       0,
       nullptr},
      {"USER_ACTION first",
       {xml, "--start=wrong"},
       nothing,
       false,
       "previous",
       "keptUser",
       "keptPass",
       0,
       "Validation of AUTH packet failed"},
      {"nothing within the wait",
       {"--start=none"},
       [](ChannelTest& t) { t.hooks.startWaitMs = 1000; },
       false,
       "previous",
       "keptUser",
       "keptPass",
       0,
       "Didnt recieve AUTH message from HXA in 1 secs. So closing the channel and "
       "quitting"},
      {"XML path is a link",
       {xml + ".link", "--user=alice"},
       [](ChannelTest& t) { fs::create_symlink(t.xmlPath, t.xmlPath + ".link"); },
       false,
       "previous",
       "keptUser",
       "keptPass",
       0,
       "Validation of AUTH packet failed"},
      {"XML path is a FIFO",
       {xml + ".fifo"},
       [](ChannelTest& t) { mkfifo((t.xmlPath + ".fifo").c_str(), 0600); },
       false,
       "previous",
       "keptUser",
       "keptPass",
       0,
       "Validation of AUTH packet failed"},
      {"XML path is a folder",
       {"--xml=" + std::string("/")},
       nothing,
       false,
       "previous",
       "keptUser",
       "keptPass",
       0,
       "Validation of AUTH packet failed"},
      {"XML path is missing",
       {xml + ".none"},
       nothing,
       false,
       "previous",
       "keptUser",
       "keptPass",
       0,
       "Validation of AUTH packet failed"},
      {"XML owned by another user",
       {xml},
       [](ChannelTest& t) { t.hooks.peerOwner = std::make_pair(uid_t{4242}, gid_t{4242}); },
       geteuid() == 0,
       geteuid() == 0 ? "@" : "previous",
       "keptUser",
       "keptPass",
       0,
       nullptr},
      {"XML over the size cap",
       {xml},
       [](ChannelTest& t) { t.hooks.maxApplicationXmlBytes = 8; },
       false,
       "previous",
       "keptUser",
       "keptPass",
       0,
       "Validation of AUTH packet failed"},
  };
  if (geteuid() == 0) {
    // Owned by neither root nor the desktop app's user.
    cases.push_back({"XML of a third user",
                     {xml + ".foreign"},
                     [](ChannelTest& t) {
                       std::ofstream(t.xmlPath + ".foreign") << "<applications/>";
                       ASSERT_EQ(chown((t.xmlPath + ".foreign").c_str(), 4243, 4243), 0);
                     },
                     false,
                     "previous",
                     "keptUser",
                     "keptPass",
                     0,
                     "Validation of AUTH packet failed"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpcChannelHooks saved = hooks;
    c.prepare(*this);
    session.applicationXmlPath = "previous";
    session.setProxyCredentials("keptUser", "keptPass");
    calls.telemetry.clear();
    auto peer = startPeer(c.args);
    auto ipc = channel();
    EXPECT_EQ(ipc->initChannel(), c.ok);
    EXPECT_EQ(ipc->isChannelRunning(), c.ok);
    EXPECT_EQ(session.applicationXmlPath, std::string(c.path) == "@" ? xmlPath : c.path);
    EXPECT_EQ(session.getProxyUserName(), c.user);
    EXPECT_EQ(session.getProxyPassword(), c.password);
    EXPECT_EQ(calls.telemetryCopy().size(), c.telemetryCalls);
    EXPECT_TRUE(hasLine(recordPath, "QAR_STARTED"));
    if (!c.ok) {
      EXPECT_TRUE(peerRecorded("CLOSED")) << "a failed start must close the pipe";
    }
    if (c.logLine) {
      EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
    }
    ipc.reset();
    EXPECT_TRUE(peerRecorded("CLOSED"));
    EXPECT_EQ(peer->waitExit(), 0);
    hooks = saved;
  }
}

// The start message is waited for in 500 rounds of a 10 ms sleep: never less than five seconds,
// however long a loaded machine stretches the rounds. The peer's delay counts from QAR_STARTED,
// the moment the wait begins, and stays 4.5 s inside the limit, room for a starved peer; a late
// message is one never sent before the wait ends, so no clock skew can make it arrive in time.
TEST_F(ChannelTest, StartMessageIsWaitedForFiveSecondsAndNoLonger) {
  hooks.startWaitMs = IpcChannelHooks().startWaitMs;
  {
    SCOPED_TRACE("sent half a second into the wait: accepted");
    auto peer = startPeer({"--xml=" + xmlPath, "--start-delay=500"});
    auto ipc = channel();
    EXPECT_TRUE(ipc->initChannel());
    EXPECT_EQ(session.applicationXmlPath, xmlPath);
    ipc.reset();
    EXPECT_EQ(peer->waitExit(), 0);
  }
  {
    SCOPED_TRACE("not there when the wait ends: refused");
    session.applicationXmlPath = "previous";
    auto peer = startPeer({"--xml=" + xmlPath, "--start=none"});
    auto ipc = channel();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ipc->initChannel());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 60s);
    EXPECT_EQ(session.applicationXmlPath, "previous");
    EXPECT_TRUE(peerRecorded("CLOSED"));
  }
}

// Catches: a reader left running on a channel the test has dropped (a failed ASSERT returns
// early), which then reads freed memory and hides the rest of the file's results in a crash.
TEST_F(ChannelTest, DroppingTheChannelStopsItsReaderFirst) {
  auto peer = startPeer({"--xml=" + xmlPath});
  {
    auto ipc = channel();
    ASSERT_TRUE(ipc->initChannel());
    startReader(ipc.get());
  }
  EXPECT_TRUE(readerDone.load());
  EXPECT_FALSE(reader.joinable());
  EXPECT_TRUE(peerRecorded("CLOSED"));
}

TEST_F(ChannelTest, UserActionSetsTheAnswerAfterTheCredentials) {
  struct Case {
    const char* action;
    int answer;
    int retries;
    const char* credentials;  // "user/password" stored, or null
  } cases[] = {
      {"RETRY", kJexActionRetry, 1, nullptr},
      {"cancel", kJexActionRetry, 0, nullptr},
      {"PROXY_ONLY bob pw2", kJexActionRetry, 0, "bob/pw2"},
      // Last: a CANCEL is the run's cancel, after which no answer is taken.
      {"CANCEL", kJexActionCancel, 0, nullptr},
      {"CANCEL alice pw", kJexActionCancel, 0, "alice/pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    calls.retries = 0;
    calls.telemetry.clear();
    calls.answerAtTelemetry.clear();
    session.setProxyCredentials("keptUser", "keptPass");
    auto peer = startPeer({std::string("--do=on ERROR send USER_ACTION ") + c.action});
    auto ipc = channel();
    ASSERT_TRUE(ipc->initChannel());
    calls.telemetry.clear();
    session.jexCallbackAction = kJexActionWaitForUser;
    startReader(ipc.get());
    ASSERT_TRUE(ipc->sendError("", 12, 0, true));
    ASSERT_TRUE(eventually([&] { return session.jexCallbackAction != kJexActionWaitForUser; }));
    EXPECT_EQ(session.jexCallbackAction.load(), c.answer);
    EXPECT_EQ(calls.retries.load(), c.retries);
    if (c.credentials) {
      std::string user = c.credentials;
      std::string password = user.substr(user.find('/') + 1);
      user.resize(user.find('/'));
      EXPECT_EQ(session.getProxyUserName(), user);
      EXPECT_EQ(session.getProxyPassword(), password);
      EXPECT_EQ(calls.telemetryCopy(), std::vector<std::string>{c.credentials});
      // The answer word makes the library read the credentials: they come first.
      EXPECT_EQ(calls.answerAtTelemetry, std::vector<int>{kJexActionWaitForUser});
    } else {
      EXPECT_EQ(session.getProxyUserName(), "keptUser");
      EXPECT_TRUE(calls.telemetryCopy().empty());
    }
    EXPECT_LT(stopReader(ipc.get()), kPromptStop);
    EXPECT_EQ(loopResult.load(), 0);
    EXPECT_TRUE(peerRecorded("CLOSED"));
  }
}

TEST_F(ChannelTest, OutgoingMessagesAndALateStartMessageThatIsIgnored) {
  auto peer = startPeer({"--xml=" + xmlPath, "--do=wait QUIT",
                         "--do=send START_HXA_UPDATE applicationXmlPath=/etc/shadow "
                         "proxyUserName=mallory proxyUserPassword=x",
                         "--do=send USER_ACTION CANCEL"});
  auto ipc = channel();
  ASSERT_TRUE(ipc->initChannel());
  startReader(ipc.get());
  EXPECT_TRUE(ipc->sendProgress(99.9f, "false", "true", "false"));
  EXPECT_TRUE(ipc->sendProgress(100.0f, "true", "false", "true"));
  EXPECT_TRUE(ipc->sendError("", 48, 0, true));
  EXPECT_TRUE(ipc->sendError("", -1, 0, false));
  EXPECT_TRUE(ipc->sendQuit());
  ASSERT_TRUE(eventually([&] { return session.jexCallbackAction == kJexActionCancel; }));
  EXPECT_EQ(session.applicationXmlPath, xmlPath);
  EXPECT_EQ(session.getProxyUserName(), "keptUser");
  EXPECT_LT(stopReader(ipc.get()), kPromptStop);
  EXPECT_TRUE(peerRecorded("CLOSED"));
  std::vector<std::string> expected = {
      "QAR_STARTED",
      "SENT START_HXA_UPDATE",
      "PROGRESS percent=99 isComplete=false isCancelEnabled=true IpcPackageUpdateStarted=false",
      "PROGRESS percent=100 isComplete=true isCancelEnabled=false IpcPackageUpdateStarted=true",
      "ERROR errorType= errorCode=48 errorSubCode=0 isRecoverable=true",
      "ERROR errorType= errorCode=-1 errorSubCode=0 isRecoverable=false",
      "QUIT",
      "SENT START_HXA_UPDATE",
      "SENT USER_ACTION CANCEL",
      "CLOSED",
  };
  EXPECT_EQ(readLines(recordPath), expected);
}

TEST_F(ChannelTest, TerminateTextEndsTheReaderWithOneAndLeavesThePipeToTheDestructor) {
  auto peer = startPeer({"--do=wait QAR_STARTED", "--do=send Terminate channel"});
  auto ipc = channel();
  ASSERT_TRUE(ipc->initChannel());
  startReader(ipc.get());
  ASSERT_TRUE(eventually([&] { return readerDone.load(); }));
  EXPECT_EQ(loopResult.load(), 1);
  EXPECT_FALSE(ipc->isChannelRunning());
  // Still open: a send goes through.
  EXPECT_TRUE(ipc->sendQuit());
  EXPECT_TRUE(peerRecorded("QUIT"));
  EXPECT_FALSE(hasLine(recordPath, "CLOSED"));
  ipc.reset();
  EXPECT_TRUE(peerRecorded("CLOSED"));
  EXPECT_EQ(peer->waitExit(), 0);
}

TEST_F(ChannelTest, AfterReinitMessagesFlowOnTheNewPipe) {
  std::string next = "hxa" + platform::newGuidText();
  auto peer = startPeer({"--do=after PROGRESS 50 send REINIT " + next,
                         "--do=after PROGRESS 60 send USER_ACTION CANCEL", "--do=wait QUIT"});
  auto ipc = channel();
  ASSERT_TRUE(ipc->initChannel());
  startReader(ipc.get());
  ASSERT_TRUE(ipc->sendProgress(50.0f, "false", "true", "false"));
  ASSERT_TRUE(peerRecorded("MOVED " + next));
  ASSERT_TRUE(eventually([&] { return ipc->isChannelRunning() && !ipc->reinitRequested; }));
  EXPECT_EQ(ipc->getPipeName(), next);
  ASSERT_TRUE(ipc->sendProgress(60.0f, "false", "true", "false"));
  EXPECT_TRUE(recordedAfter(
      "MOVED " + next,
      "PROGRESS percent=60 isComplete=false isCancelEnabled=true IpcPackageUpdateStarted=false"));
  EXPECT_TRUE(eventually([&] { return session.jexCallbackAction == kJexActionCancel; }));
  EXPECT_TRUE(ipc->sendQuit());
  EXPECT_LT(stopReader(ipc.get()), kPromptStop);
  EXPECT_EQ(loopResult.load(), 0);
  EXPECT_TRUE(recordedAfter("QUIT", "CLOSED"));
  EXPECT_EQ(peer->waitExit(), 0);
}

TEST_F(ChannelTest, ReinitToAnAbsentPeerWaitsQuietlyAndAStopEndsIt) {
  auto peer =
      startPeer({"--do=wait QAR_STARTED", "--do=send REINIT pipeName=nobodyThere", "--do=exit"});
  auto ipc = channel();
  ASSERT_TRUE(ipc->initChannel());
  startReader(ipc.get());
  ASSERT_TRUE(eventually([&] {
    return ipc->reinitRequested && ipc->getPipeName() == "nobodyThere" && !ipc->isChannelRunning();
  }));
  clockid_t cpu;
  ASSERT_EQ(pthread_getcpuclockid(reader.native_handle(), &cpu), 0);
  auto cpuNow = [&] {
    timespec ts{};
    clock_gettime(cpu, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto before = cpuNow();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpuNow() - before, 50ms) << "the reader must not spin while the pipe is closed";
  // Still waiting, not ended: a peer that comes to the new pipe now is met there.
  Peer late("desktop_standin", {"--pipe=nobodyThere", "--record=" + dir + "/late.record"});
  ASSERT_GT(late.pid, 0);
  EXPECT_TRUE(eventually([&] { return ipc->isChannelRunning(); }, 60s))
      << "the reader stopped waiting for the new pipe";
  EXPECT_FALSE(readerDone.load());
  EXPECT_LT(stopReader(ipc.get()), kPromptStop);
  EXPECT_EQ(loopResult.load(), 0);
}

TEST_F(ChannelTest, PeerKilledWhileTheRunWaitsForTheUserEndsTheWait) {
  auto peer = startPeer({"--xml=" + xmlPath});
  auto ipc = channel();
  ASSERT_TRUE(ipc->initChannel());
  startReader(ipc.get());
  ASSERT_TRUE(ipc->sendError("", 12, 0, true));
  session.jexCallbackAction = kJexActionWaitForUser;
  ASSERT_TRUE(peerRecorded("ERROR errorType= errorCode=12 errorSubCode=0 isRecoverable=true"));
  kill(peer->pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return readerDone.load(); }));
  EXPECT_EQ(loopResult.load(), 1);
  EXPECT_FALSE(ipc->isChannelRunning());
  EXPECT_EQ(session.jexCallbackAction.load(), kJexActionCancel);
}

TEST_F(ChannelTest, StopEndsTheReaderAndClosesThePipe) {
  auto peer = startPeer({});
  auto ipc = channel();
  ASSERT_TRUE(ipc->initChannel());
  startReader(ipc.get());
  std::this_thread::sleep_for(100ms);
  session.jexCallbackAction = kJexActionWaitForUser;
  EXPECT_LT(stopReader(ipc.get()), kPromptStop);
  EXPECT_EQ(loopResult.load(), 0);
  EXPECT_FALSE(ipc->isChannelRunning());
  EXPECT_TRUE(peerRecorded("CLOSED"));
  // Our own stop is not the app going away: the answer word stays for the workflow.
  EXPECT_EQ(session.jexCallbackAction.load(), kJexActionWaitForUser);
}

TEST_F(ChannelTest, StopWhileTheOpenWaitsForTheAppEndsTheOpen) {
  // Nobody comes. The open gives up on its own after three minutes (an hour in a real run), so
  // an open that the stop does not end fails the check below instead of holding the test.
  hooks.openTimeoutMs = 180000;
  auto ipc = channel();
  std::atomic<bool> done{false};
  bool result = true;
  std::thread t([&] {
    result = ipc->initChannel();
    done = true;
  });
  // The stop comes while the open waits, never before it starts: the open is waiting once it
  // holds the read end of its pipe, which a writer can then open.
  const std::string readEnd = platform::pipeFolder() + "/" + pipe + "_OUT";
  const bool waiting = eventually([&] {
    int fd = open(readEnd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd != -1) close(fd);
    return fd != -1;
  });
  EXPECT_TRUE(waiting) << "the open never waited for the app";
  EXPECT_FALSE(done.load());
  auto start = std::chrono::steady_clock::now();
  ipc->stopRequested = true;
  EXPECT_TRUE(eventually([&] { return done.load(); }, 2 * kPromptStop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptStop);
  t.join();
  EXPECT_FALSE(result);
}

TEST_F(ChannelTest, DesktopAppAsAnotherUserGetsPrivatePipes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as nobody";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  hooks.peerOwner = std::make_pair(nobody->pw_uid, nobody->pw_gid);
  ASSERT_EQ(chown(xmlPath.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto peer = startPeer({"--as=nobody", "--xml=" + xmlPath, "--do=wait QUIT"});
  auto ipc = channel();
  ASSERT_TRUE(ipc->initChannel());
  EXPECT_EQ(session.applicationXmlPath, xmlPath);
  for (const char* end : {"_IN", "_OUT"}) {
    struct stat st;
    ASSERT_EQ(lstat((platform::pipeFolder() + "/" + pipe + end).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << end;
    EXPECT_TRUE(st.st_uid == nobody->pw_uid || st.st_uid == 0) << end;
  }
  EXPECT_TRUE(ipc->sendQuit());
  EXPECT_TRUE(peerRecorded("QUIT"));
}

TEST_F(ChannelTest, DebugLogOfTheStartMessageHoldsNoCredentials) {
  QarLog log(dir, "qar.log");
  ASSERT_TRUE(log.added);
  auto peer = startPeer({"--xml=" + xmlPath, "--user=alice.smith", "--password=S3cr3t-pw",
                         "--do=on PROGRESS send USER_ACTION RETRY bob.jones N3w-pw"});
  auto ipc = channel();
  ASSERT_TRUE(ipc->initChannel());
  startReader(ipc.get());
  ASSERT_TRUE(ipc->sendProgress(10.0f, "false", "true", "false"));
  ASSERT_TRUE(eventually([&] { return session.getProxyUserName() == "bob.jones"; }));
  stopReader(ipc.get());
  std::string text = log.text();
  EXPECT_NE(text.find("IPC Packet received with data = "), std::string::npos) << text;
  EXPECT_NE(text.find("START_HXA_UPDATE"), std::string::npos) << text;
  EXPECT_NE(text.find("***"), std::string::npos) << text;
  EXPECT_NE(text.find("Proxy credencials recieved from HXA"), std::string::npos) << text;
  for (const char* secret : {"S3cr3t-pw", "alice.smith", "N3w-pw", "bob.jones"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " reached the log:\n" << text;
}

}  // namespace

namespace {

// The stand-in can start the installer itself; it then hands back the installer's exit code.
TEST_F(ChannelTest, StandinStartsTheInstallerInUpdateModeAndReturnsItsExitCode) {
  std::string installer = dir + "/installer.sh";
  std::ofstream(installer) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << dir << "/args\"\nexit 7\n";
  chmod(installer.c_str(), 0755);
  auto peer = startPeer({"--exec", installer, "--extra=1"});
  auto ipc = channel();
  ASSERT_TRUE(ipc->initChannel());
  ipc.reset();
  EXPECT_EQ(peer->waitExit(), 7);
  EXPECT_TRUE(hasLine(recordPath, "EXIT 7"));
  std::vector<std::string> expected = {"--mode=update", "--hxaPipeName=" + pipe, "--extra=1"};
  EXPECT_EQ(readLines(dir + "/args"), expected);
}

}  // namespace

// The root run's side of the window: what it takes from the window process over a real socket
// pair, and the window process it starts (the scripted stand-in of scripted_window.cc).
#include "app/window_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/view_mediator.h"
#include "platform/console_user.h"
#include "platform/root_prefix.h"
#include "tests/app/qar_test_support.h"
#include "window/window_protocol.h"

namespace {

namespace fs = std::filesystem;
using window::WindowMessage;
using Kind = window::WindowMessageKind;
using namespace std::chrono_literals;

std::string bytesOf(const WindowMessage& m) { return window::encodeWindowMessage(m); }

std::string u32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string credentials(uint32_t id, const std::string& user, const std::string& password) {
  return std::string(1, static_cast<char>(Kind::SubmitProxyCredentials)) + u32(id) +
         u32(static_cast<uint32_t>(user.size())) + user +
         u32(static_cast<uint32_t>(password.size())) + password;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Root's end of a socket pair with a RemoteWindow over it; the test plays the window at `peer`.
struct Pair {
  explicit Pair(int answerTimeoutMs = 120000) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    peer = fds[1];
    mediator.wire(&session, &session.utils, &session.viewHandles);
    session.viewHandles.controller = nullptr;
    RemoteWindow::Seams seams;
    seams.mediator = &mediator;
    seams.session = &session;
    seams.onLost = [this] { ++lostCalls; };
    seams.answerTimeoutMs = answerTimeoutMs;
    remote = std::make_unique<RemoteWindow>(fds[0], seams);
    session.viewHandles.controller = remote.get();
  }
  ~Pair() {
    remote.reset();
    if (peer >= 0) close(peer);
  }
  // The window is up: what the handshake waits for.
  void up() {
    const std::string ready = bytesOf(WindowMessage(Kind::Ready));
    ASSERT_TRUE(remote->handleMessage(ready.data(), ready.size()));
  }
  // Starts the reader and the handshake, answered by the test's window.
  void handshake() {
    remote->startReading();
    std::thread window([this] {
      WindowMessage texts;
      ASSERT_TRUE(read(texts));
      EXPECT_EQ(texts.kind, Kind::Texts);
      write(WindowMessage(Kind::Ready));
    });
    std::string reason;
    EXPECT_TRUE(
        remote->handshake({{"$$$/QAR/Title=Tovin Installer", "Tovin Installer"}}, 60000, reason))
        << reason;
    window.join();
  }
  bool read(WindowMessage& m, int timeoutMs = 60000) {
    std::string bytes, why;
    return window::receiveWindowDatagram(peer, bytes, timeoutMs) ==
               window::ReceiveResult::Message &&
           window::decodeWindowMessage(bytes.data(), bytes.size(), window::WindowReader::Window, m,
                                       why);
  }
  void write(const WindowMessage& m) { ASSERT_TRUE(window::sendWindowMessage(peer, m, 60000)); }

  QarSessionProxy session;
  ViewMediator mediator;
  std::atomic<int> lostCalls{0};
  std::unique_ptr<RemoteWindow> remote;
  int peer = -1;
};

struct MalformedCase {
  const char* name;
  std::string bytes;
  const char* why;
};
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// Catches: a reader that acts on part of a message, takes a kind only root may send, runs past
// a bound, or lets a malformed message pass without ending the session as a cancel with its
// log line.
TEST_P(Malformed, EndsTheWindowSessionWithItsLogLine) {
  const MalformedCase& c = GetParam();
  qartest::QarLogCapture log;
  Pair p;
  p.up();
  EXPECT_FALSE(p.remote->handleMessage(c.bytes.data(), c.bytes.size()));
  EXPECT_TRUE(p.remote->lost());
  EXPECT_EQ(p.lostCalls, 1);
  EXPECT_TRUE(log.has(
      std::string("Ending the window session: malformed message from the window: ") + c.why))
      << c.name;
  // Nothing of it reached the session.
  EXPECT_EQ(p.session.userEvent, kUserEventNone);
  EXPECT_EQ(p.session.getProxyUserName(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Window, Malformed,
    ::testing::Values(
        MalformedCase{"empty", "", "empty message"},
        MalformedCase{"unknownKind", "\xEE", "unknown kind"},
        MalformedCase{"rootsOwnKind", std::string(1, static_cast<char>(Kind::Close)),
                      "unknown kind"},
        MalformedCase{"shortId", std::string(1, static_cast<char>(Kind::Done)) + "\x01\x02",
                      "short id"},
        MalformedCase{"flagNotABoolean",
                      std::string(1, static_cast<char>(Kind::RequestClose)) + "\x02", "bad flag"},
        MalformedCase{"byteLeftOver", std::string(1, static_cast<char>(Kind::Retry)) + "x",
                      "bytes after the last field"},
        MalformedCase{"lengthPastTheMessage",
                      std::string(1, static_cast<char>(Kind::SubmitProxyCredentials)) + u32(1) +
                          u32(10) + "ab",
                      "bad text"},
        MalformedCase{"credentialPastItsBound", credentials(1, std::string(1025, 'u'), "p"),
                      "bad text"},
        MalformedCase{"controlCharacter", credentials(1, "a\nb", "p"), "text not printable UTF-8"},
        MalformedCase{"brokenUtf8", credentials(1, "user", "pa\xff\xfess"),
                      "text not printable UTF-8"},
        MalformedCase{"overlongUtf8", credentials(1, "\xC0\xAF", "p"), "text not printable UTF-8"},
        MalformedCase{"tooLarge", std::string(window::kMaxMessage + 1, '\x41'),
                      "message too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a datagram larger than any message cut to size and read as one.
TEST(WindowReader, AnOversizedDatagramEndsTheSession) {
  qartest::QarLogCapture log;
  Pair p;
  p.handshake();
  std::string big(window::kMaxMessage + 100, '\0');
  big[0] = static_cast<char>(Kind::Retry);
  ASSERT_EQ(send(p.peer, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
  ASSERT_TRUE(eventually([&] { return p.lostCalls.load() == 1; }, 60s));
  EXPECT_TRUE(
      log.has("Ending the window session: malformed message from the window: message too large"));
  EXPECT_EQ(p.session.userEvent, kUserEventNone);
}

struct UnaskedCase {
  const char* name;
  WindowMessage message;
  const char* line;
};
void PrintTo(const UnaskedCase& c, std::ostream* out) { *out << c.name; }

class Unasked : public ::testing::TestWithParam<UnaskedCase> {};

WindowMessage with(Kind kind, uint32_t id, bool flag = false, const char* user = "",
                   const char* password = "") {
  WindowMessage m(kind, id);
  m.flag = flag;
  m.text = user;
  m.secondText = password;
  return m;
}

// Catches: an answer root never asked for (a quit answer with no quit question, the update
// question no step asks) that moves the workflow's state or events.
TEST_P(Unasked, IsIgnoredWithALogLineAndSteersNothing) {
  const UnaskedCase& c = GetParam();
  qartest::QarLogCapture log;
  Pair p;
  p.up();
  p.session.workflowState = DownloadJex;
  const std::string bytes = bytesOf(c.message);
  EXPECT_TRUE(p.remote->handleMessage(bytes.data(), bytes.size()));
  EXPECT_FALSE(p.remote->lost());
  EXPECT_EQ(p.lostCalls, 0);
  EXPECT_TRUE(
      log.has(std::string("Ignoring a ") + c.line + " from the window: no such question is open"));
  EXPECT_EQ(p.session.userEvent, kUserEventNone);
  EXPECT_EQ(p.session.workflowState, DownloadJex);
  EXPECT_FALSE(p.session.quitConfirmed);
  EXPECT_FALSE(p.session.rememberCredentials);
  EXPECT_EQ(p.session.getProxyUserName(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Window, Unasked,
    ::testing::Values(
        UnaskedCase{"confirmQuit", with(Kind::ConfirmQuit, 1), "quit answer"},
        UnaskedCase{"declineQuit", with(Kind::DeclineQuit, 1), "quit answer"},
        UnaskedCase{"quitAnswerNamingNoQuestion", with(Kind::ConfirmQuit, 0), "quit answer"},
        UnaskedCase{"credentials", with(Kind::SubmitProxyCredentials, 1, false, "mallory", "pw"),
                    "proxy sheet answer"},
        UnaskedCase{"sheetCancel", with(Kind::CancelProxyDialog, 1), "proxy sheet answer"},
        UnaskedCase{"remember", with(Kind::RememberCredentials, 1, true),
                    "remember-credentials choice"},
        UnaskedCase{"updateNow", with(Kind::UpdateNow, 0), "update answer"},
        UnaskedCase{"updateLater", with(Kind::UpdateLater, 0), "update answer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a window that floods root with answers to nothing and is never stopped.
TEST(WindowReader, AFloodOfUnaskedAnswersEndsTheSession) {
  Pair p;
  p.up();
  const std::string bytes = bytesOf(with(Kind::ConfirmQuit, 9));
  bool going = true;
  int sent = 0;
  for (; going && sent < 1000; ++sent) going = p.remote->handleMessage(bytes.data(), bytes.size());
  EXPECT_FALSE(going);
  EXPECT_LT(sent, 1000);
  EXPECT_EQ(p.lostCalls, 1);
}

// Catches: a quit question that returns before its answer is in the session, or that takes an
// answer naming another question.
TEST(WindowReader, TheQuitAnswerIsInTheSessionWhenTheQuestionReturns) {
  qartest::QarLogCapture log;
  Pair p;
  p.handshake();
  std::thread window([&p] {
    WindowMessage ask;
    ASSERT_TRUE(p.read(ask));
    ASSERT_EQ(ask.kind, Kind::QuitDialog);
    p.write(WindowMessage(Kind::DeclineQuit, ask.id + 1));
    p.write(WindowMessage(Kind::ConfirmQuit, ask.id));
  });
  p.session.userEvent = kUserEventBlocked;
  p.mediator.showConfirmatinoDialogForQuit();
  EXPECT_TRUE(p.session.quitConfirmed);
  EXPECT_EQ(p.session.userEvent, kUserEventQuitConfirmed);
  EXPECT_EQ(log.count("Ignoring a quit answer from the window: no such question is open"), 1);
  window.join();
  EXPECT_FALSE(p.remote->lost());
}

// Catches: the sheet's answers taken outside its question, or the credentials not in the session
// when the sheet returns.
TEST(WindowReader, TheSheetsAnswersReachTheSession) {
  Pair p;
  p.handshake();
  std::thread window([&p] {
    WindowMessage ask;
    ASSERT_TRUE(p.read(ask));
    ASSERT_EQ(ask.kind, Kind::ProxyDialog);
    p.write(with(Kind::RememberCredentials, ask.id, true));
    p.write(with(Kind::SubmitProxyCredentials, ask.id, false, "alice", "s3cr et \xc3\xa9"));
  });
  p.mediator.showProxyDialog("", "", "");
  EXPECT_EQ(p.session.userEvent, kUserEventProxyCredentialsSubmitted);
  EXPECT_EQ(p.session.getProxyUserName(), "alice");
  EXPECT_EQ(p.session.getProxyPassword(), "s3cr et \xc3\xa9");
  EXPECT_TRUE(p.session.rememberCredentials);
  window.join();
}

// Catches: a screen call that returns before the window performed it, or a percentage or a
// close that waits on the window.
TEST(WindowReader, ScreensWaitForTheWindowAndThePercentageDoesNot) {
  Pair p;
  p.handshake();
  std::atomic<bool> performed{false};
  std::thread window([&] {
    WindowMessage m;
    ASSERT_TRUE(p.read(m));
    EXPECT_EQ(m.kind, Kind::ProgressScreen);
    EXPECT_EQ(m.text, "Downloading Nimbrel desktop");
    EXPECT_TRUE(m.flag);
    std::this_thread::sleep_for(200ms);
    performed = true;
    p.write(WindowMessage(Kind::Done, m.id));
  });
  p.mediator.enableProgressScreen("Downloading Nimbrel desktop", true);
  EXPECT_TRUE(performed);
  window.join();
  // Nobody reads now: neither waits.
  p.mediator.updateProgressPercent(42.5f);
  p.mediator.closeUI();
  WindowMessage m;
  ASSERT_TRUE(p.read(m));
  EXPECT_EQ(m.kind, Kind::Percent);
  EXPECT_FLOAT_EQ(m.percent, 42.5f);
  ASSERT_TRUE(p.read(m));
  EXPECT_EQ(m.kind, Kind::Close);
  p.remote->waitUntilClosed();
}

// Catches: a waited call that hangs when the window process is gone or never answers, and a
// loss reported more than once.
TEST(WindowReader, AWindowGoneOrSilentReleasesTheWaitingCall) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "gone");
    qartest::QarLogCapture log;
    Pair p(silent ? 500 : 120000);
    p.handshake();
    std::thread window([&] {
      WindowMessage m;
      ASSERT_TRUE(p.read(m));
      if (!silent) {
        close(p.peer);
        p.peer = -1;
      }
    });
    p.session.workflowState = DownloadJex;
    p.mediator.enableWarningErrorScreen("The server is currently not responding.", true);
    window.join();
    EXPECT_TRUE(p.remote->lost());
    EXPECT_EQ(p.lostCalls, 1);
    EXPECT_TRUE(log.has(silent ? "Ending the window session: the window did not answer"
                               : "Ending the window session: the window process ended"));
    // Later calls return at once.
    p.mediator.enableProgressScreen("again", true);
    EXPECT_EQ(p.lostCalls, 1);
  }
}

// Catches: the network hint shown after any failure, or after the Retry was taken.
TEST(WindowReader, RetryAfterALostNetworkShowsTheHintFirst) {
  for (int status : {207, 201}) {
    SCOPED_TRACE(status);
    Pair p;
    p.handshake();
    p.session.lastInstallStatus = status;
    p.write(WindowMessage(Kind::Retry));
    WindowMessage m;
    if (status == 207) {
      ASSERT_TRUE(p.read(m));
      EXPECT_EQ(m.kind, Kind::NetworkHint);
      ASSERT_TRUE(eventually([&] { return p.session.userEvent == kUserEventRetry; }, 60s));
    } else {
      ASSERT_TRUE(eventually([&] { return p.session.userEvent == kUserEventRetry; }, 60s));
      EXPECT_FALSE(p.read(m, 300)) << "a hint after status " << status;
    }
  }
}

// Catches: the window process's environment taken from root's caller (a GTK module, the
// accessibility switch, a preload, a locale naming a path) or missing what the display needs.
TEST(WindowEnvironment, OnlyWhatTheUsersDisplayNeeds) {
  struct Saved {
    std::vector<std::pair<std::string, std::string>> values;
    void set(const char* name, const char* value) {
      const char* old = std::getenv(name);
      values.emplace_back(name, old ? old : std::string("\x01"));
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    ~Saved() {
      for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (it->second == "\x01")
          unsetenv(it->first.c_str());
        else
          setenv(it->first.c_str(), it->second.c_str(), 1);
      }
    }
  } saved;
  saved.set("DISPLAY", ":1");
  saved.set("XAUTHORITY", nullptr);
  saved.set("WAYLAND_DISPLAY", "wayland-0");
  saved.set("NO_AT_BRIDGE", "1");
  saved.set("GTK_MODULES", "/home/u/evil.so");
  saved.set("LD_PRELOAD", "/home/u/evil.so");
  saved.set("LANG", "de_DE.UTF-8");
  saved.set("LC_ALL", nullptr);
  saved.set("LC_MESSAGES", "../../../../tmp/x");
  saved.set("LANGUAGE", "de:../x");
  platform::ConsoleUser user;
  user.uid = 65534;
  user.gid = 65534;
  user.name = "nobody";
  user.home = "/nonexistent";
  std::vector<std::string> env =
      windowEnvironment(user, {"DISPLAY=:7", "XAUTHORITY=/home/u/.Xauthority"});
  std::erase_if(env,
                [](const std::string& e) { return e.find("SAN_OPTIONS=") != std::string::npos; });
  std::vector<std::string> expected{"DISPLAY=:7",
                                    "XAUTHORITY=/home/u/.Xauthority",
                                    "WAYLAND_DISPLAY=wayland-0",
                                    "LANG=de_DE.UTF-8",
                                    "HOME=/nonexistent",
                                    "USER=nobody",
                                    "LOGNAME=nobody",
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (!platform::rootPrefix().empty()) expected.push_back("TRELL_ROOT=" + platform::rootPrefix());
  EXPECT_EQ(env, expected);
}

// ---- the window process -----------------------------------------------------------------------

std::string scriptedWindow() {
  const char* bin = std::getenv("TRELL_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tests/app/scripted_window";
}

// A workflow stand-in: shows a screen, asks the quit question and closes, unless the window is
// lost first, which it answers as the workflow's cancel does.
struct ProcessRun {
  explicit ProcessRun(const std::string& script) {
    mediator.wire(&session, &session.utils, &session.viewHandles);
    run.session = &session;
    run.mediator = &mediator;
    run.program = scriptedWindow();
    run.user.uid = 65534;
    run.user.gid = 65534;
    run.user.name = "nobody";
    run.user.home = "/";
    platform::ConsoleUser nobody;
    if (platform::lookUpUser(65534, nobody)) run.groups = platform::userGroups(nobody);
    run.environment = {"WINDOW_SCRIPT=" + script, "WINDOW_RECORD=" + recordPath(),
                       "TRELL_ROOT=" + platform::rootPrefix()};
    run.startWorkflow = [this] {
      workflow = std::thread([this] {
        mediator.enableProgressScreen("Initializing Installer", true);
        if (!cancelled) {
          session.userEvent = kUserEventBlocked;
          mediator.showConfirmatinoDialogForQuit();
        }
        mediator.closeUI();
      });
      started = true;
      return true;
    };
    run.exitCode = [this] { return session.lastInstallStatus.load(); };
    run.destroyFacade = [this] {
      destroyed = true;
      if (workflow.joinable()) workflow.join();
    };
    run.cancelOnWindowLoss = [this] {
      cancelled = true;
      int none = 0;
      session.lastInstallStatus.compare_exchange_strong(none, 215);
    };
  }
  static std::string recordPath() {
    static const fs::path dir = [] {
      fs::path d = qartest::scratch("window-record");
      fs::permissions(d, fs::perms::all);
      return d;
    }();
    return (dir / "record.txt").string();
  }
  QarSessionProxy session;
  ViewMediator mediator;
  WindowProcessRun run;
  std::thread workflow;
  std::atomic<bool> started{false}, destroyed{false}, cancelled{false};
};

bool noChildLeft() {
  int status;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Catches: a window process that runs as root, keeps root's groups, descriptors or environment,
// or whose dialog answer never reaches the workflow; and one left behind after the run.
TEST(WindowProcess, RunsAsTheConsoleUserWithNothingOfRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  qartest::QarLogCapture log;
  ProcessRun r("answer");
  fs::remove(ProcessRun::recordPath());
  const int code = runWindowProcess(r.run);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(r.session.quitConfirmed);
  EXPECT_TRUE(r.destroyed);
  EXPECT_TRUE(noChildLeft());
  EXPECT_TRUE(log.has("The installer window ended with status 0"));
  const std::string record = qartest::readFile(ProcessRun::recordPath());
  EXPECT_NE(record.find("uid 65534 65534\n"), std::string::npos) << record;
  EXPECT_NE(record.find("gid 65534 65534\n"), std::string::npos) << record;
  std::string groups = "groups";
  for (gid_t g : r.run.groups) groups += " " + std::to_string(g);
  EXPECT_NE(record.find(groups + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("cwd /\n"), std::string::npos) << record;
  EXPECT_NE(record.find("fds 0 1 2 3\n"), std::string::npos) << record;
  std::string env;
  for (const std::string& e : r.run.environment) env += "env " + e + "\n";
  EXPECT_NE(record.find(env), std::string::npos) << record;
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'),
            5 + static_cast<long>(r.run.environment.size()))
      << "more in the environment than root gave: " << record;
}

struct StartCase {
  const char* name;
  const char* script;
  bool missingProgram;
  const char* line;  // after "Cannot show the installer window: "
};
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class WindowStart : public ::testing::TestWithParam<StartCase> {};

// Catches: a window that cannot be shown ending other than with -1 and its line, the workflow
// started without a window, or the window process left behind.
TEST_P(WindowStart, NoWindowEndsMinusOneWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  const StartCase& c = GetParam();
  ProcessRun r(c.script);
  r.run.startTimeoutMs = 1000;
  if (c.missingProgram) r.run.program = "/nonexistent/TrellWindow";
  testing::internal::CaptureStderr();
  const int code = runWindowProcess(r.run);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, -1);
  EXPECT_NE(err.find(std::string("Cannot show the installer window: ") + c.line), std::string::npos)
      << err;
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.destroyed);
  EXPECT_TRUE(noChildLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Window, WindowStart,
    ::testing::Values(StartCase{"noDisplay", "fail", false, "cannot open display ':99'\n"},
                      StartCase{"noProgram", "answer", true,
                                "cannot start TrellWindow: No such file or directory\n"},
                      StartCase{"neverUp", "mute", false,
                                "the window program did not show it in time\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LossCase {
  const char* name;
  const char* script;
  const char* line;
};
void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class WindowLoss : public ::testing::TestWithParam<LossCase> {};

// Catches: a window process that breaks the protocol or dies while the run goes on and is not
// taken for a cancel (215), with its line, within a bound; or is left behind.
TEST_P(WindowLoss, EndsTheRunAsCancelled) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  const LossCase& c = GetParam();
  qartest::QarLogCapture log;
  ProcessRun r(c.script);
  const auto began = std::chrono::steady_clock::now();
  const int code = runWindowProcess(r.run);
  EXPECT_EQ(code, 215);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(log.has(std::string("Ending the window session: ") + c.line));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_TRUE(noChildLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Window, WindowLoss,
    ::testing::Values(LossCase{"malformed", "malformed",
                               "malformed message from the window: unknown kind"},
                      LossCase{"gone", "die", "the window process ended"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

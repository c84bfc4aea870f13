// The root run's side of the window over a real socket pair, the test playing the window: what
// root takes from the window process, and its waits on it from the workflow's threads while the
// reader thread takes the answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/remote_window.h"
#include "app/view_mediator.h"
#include "tests/app/qar_test_support.h"
#include "window/texts.h"
#include "window/window_protocol.h"

namespace {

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
    rootEnd = fds[0];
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
  // A screen call from the workflow's side, performed by the test's window.
  void showScreen(const std::function<void()>& call) {
    std::thread window([this] {
      WindowMessage m;
      ASSERT_TRUE(read(m));
      write(WindowMessage(Kind::Done, m.id));
    });
    call();
    window.join();
  }
  // Fills the way to the window, which reads nothing from now on: root's next write waits.
  void stopReading() {
    const std::string filler(4096, '\0');
    while (::send(rootEnd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }

  QarSessionProxy session;
  ViewMediator mediator;
  std::atomic<int> lostCalls{0};
  std::unique_ptr<RemoteWindow> remote;
  int peer = -1;
  int rootEnd = -1;  // owned by `remote`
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
        UnaskedCase{"retryWithNoScreenOfferingIt", with(Kind::Retry, 0), "Retry"},
        UnaskedCase{"updateNow", with(Kind::UpdateNow, 0), "update answer"},
        UnaskedCase{"updateLater", with(Kind::UpdateLater, 0), "update answer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a window that floods root with answers to nothing and is never stopped, Retries
// nobody offered among them, which must also leave the user's event alone.
TEST(WindowReader, AFloodOfUnaskedAnswersEndsTheSession) {
  for (const WindowMessage& answer : {with(Kind::ConfirmQuit, 9), with(Kind::Retry, 0)}) {
    SCOPED_TRACE(static_cast<int>(answer.kind));
    Pair p;
    p.up();
    p.session.workflowState = Installing;
    const std::string bytes = bytesOf(answer);
    bool going = true;
    int sent = 0;
    for (; going && sent < 1000; ++sent)
      going = p.remote->handleMessage(bytes.data(), bytes.size());
    EXPECT_FALSE(going);
    EXPECT_EQ(sent, 101);
    EXPECT_EQ(p.lostCalls, 1);
    EXPECT_EQ(p.session.userEvent, kUserEventNone);
    EXPECT_EQ(p.session.jexCallbackAction, kJexActionNone);
  }
}

// Catches: a Retry taken while no warning screen offers it (a progress screen, a warning
// without Retry, a fatal screen), or taken twice for one screen.
TEST(WindowReader, ARetryCountsOnceAndOnlyWhileAScreenOffersIt) {
  struct Case {
    const char* name;
    std::function<void(ViewMediator&)> screen;
    int taken;  // of two Retries
  };
  const Case cases[] = {
      {"warning with Retry",
       [](ViewMediator& m) { m.enableWarningErrorScreen("The server is not responding.", true); },
       1},
      {"warning without Retry",
       [](ViewMediator& m) { m.enableWarningErrorScreen("The server is not responding.", false); },
       0},
      {"fatal screen", [](ViewMediator& m) { m.enableFatalErrorScreen("Failed.", true); }, 0},
      {"progress after a warning with Retry",
       [](ViewMediator& m) {
         m.enableWarningErrorScreen("The server is not responding.", true);
         m.enableProgressScreen("Downloading Nimbrel desktop", true);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qartest::QarLogCapture log;
    Pair p;
    p.handshake();
    std::thread window([&p] {
      WindowMessage m;
      while (p.read(m, 2000)) p.write(WindowMessage(Kind::Done, m.id));
    });
    c.screen(p.mediator);
    window.join();
    int taken = 0;
    for (int i = 0; i < 2; ++i) {
      p.session.userEvent = kUserEventNone;
      const std::string bytes = bytesOf(WindowMessage(Kind::Retry));
      ASSERT_TRUE(p.remote->handleMessage(bytes.data(), bytes.size()));
      taken += p.session.userEvent == kUserEventRetry;
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(log.count("Ignoring a Retry from the window: no such question is open"), 2 - c.taken);
  }
}

// Catches: a window that stops reading and keeps clicking Retry holding a screen call many
// times past its bound: each Retry's network hint waited the whole bound for the socket, with
// the write lock held, before the Retry was even taken.
TEST(WindowReader, AWindowThatReadsNothingDoesNotStretchAScreenCall) {
  constexpr auto kBound = 10s;
  qartest::QarLogCapture log;
  Pair p(static_cast<int>(std::chrono::milliseconds(kBound).count()));
  p.handshake();
  p.session.lastInstallStatus = 207;
  p.showScreen(
      [&p] { p.mediator.enableWarningErrorScreen("The server is not responding.", true); });
  p.stopReading();
  const auto clicked = std::chrono::steady_clock::now();
  p.write(WindowMessage(Kind::Retry));
  ASSERT_TRUE(eventually([&] { return p.session.userEvent == kUserEventRetry; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, kBound / 2)
      << "the Retry waited for its hint to reach a window that reads nothing";
  EXPECT_TRUE(log.has("The network hint was not sent: the window is not reading"));
  // More clicks, unasked now, while the workflow moves on: its call ends within its bound.
  for (int i = 0; i < 30; ++i) p.write(WindowMessage(Kind::Retry));
  const auto began = std::chrono::steady_clock::now();
  p.mediator.enableProgressScreen("Downloading Nimbrel desktop", true);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(p.remote->lost());
  EXPECT_TRUE(log.has("Ending the window session: the window stopped reading"));
  // The bound, and room for a starved machine; far below one bound per Retry.
  EXPECT_LT(took, kBound * 3);
}

// Catches: the network hint shown after any failure, or after the Retry was taken.
TEST(WindowReader, RetryAfterALostNetworkShowsTheHintFirst) {
  for (int status : {207, 201}) {
    SCOPED_TRACE(status);
    Pair p;
    p.handshake();
    p.session.lastInstallStatus = status;
    p.showScreen(
        [&p] { p.mediator.enableWarningErrorScreen("The server is not responding.", true); });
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

}  // namespace

namespace {

// Catches: a screen call that waits for a window not up yet (the install's screen) and goes on
// waiting once the run is cancelled, so that the step after it (the install) ran when the window
// came up or the start gave up; and a window lost before it is up (its process ended, or the
// start's bound passed) whose loss is not the run's cancel before that call returns.
TEST(WindowReader, AScreenWaitingForTheWindowReturnsOnACancel) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> cancel;
    int lostCalls;  // the loss reported (the run's cancel) when the call returned
  } cases[] = {
      {"a stop signal", [](Pair& p) { p.session.cancel.take(); }, 0},
      {"the window process ended",
       [](Pair& p) {
         close(p.peer);
         p.peer = -1;
       },
       1},
      {"the window never came up",
       [](Pair& p) {
         std::string reason;
         EXPECT_FALSE(p.remote->waitUntilUp(100, reason));
         EXPECT_EQ(reason, "the window program did not show it in time");
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.remote->startReading();
    ASSERT_TRUE(p.remote->sendTexts({{window::kInstallPackage, "Initializing Installer"}}));
    std::atomic<int> lostAtReturn{-1};
    auto call = std::async(std::launch::async, [&p, &lostAtReturn] {
      p.mediator.enableProgressScreen("Downloading Nimbrel desktop", true);
      lostAtReturn = p.lostCalls.load();
    });
    EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout)
        << "the screen did not wait for the window";
    c.cancel(p);
    const bool returned = call.wait_for(30s) == std::future_status::ready;
    // Released here on a broken run, so that the case ends.
    if (!returned) p.remote->finish();
    call.wait();
    EXPECT_TRUE(returned) << "the call waited on after the cancel";
    EXPECT_EQ(lostAtReturn.load(), c.lostCalls);
  }
}

// Catches: a question (the quit question, the proxy sheet) put to the user after the run was
// cancelled, while the install it cancelled ends: the run asks nothing more, though it still
// shows where it is.
TEST(WindowReader, ACancelledRunAsksNothingMore) {
  Pair p;
  p.handshake();
  p.session.cancel.take();
  std::vector<Kind> sent;
  std::thread window([&p, &sent] {
    WindowMessage m;
    while (p.read(m, 2000)) {
      sent.push_back(m.kind);
      p.write(WindowMessage(Kind::Done, m.id));
    }
  });
  p.mediator.showConfirmatinoDialogForQuit();
  p.mediator.showProxyDialog("Proxy", "User", "Password");
  p.mediator.enableProgressScreen("Installing Nimbrel desktop", false);
  window.join();
  EXPECT_EQ(sent, std::vector<Kind>{Kind::ProgressScreen});
}

// Catches: a window that comes up and never performs the first screen kept for it, on which
// the next screen (the install's) would wait for ever instead of ending the session as a lost
// window within its bound.
TEST(WindowReader, AWindowThatNeverTakesTheKeptScreenIsLost) {
  qartest::QarLogCapture log;
  Pair p(500);
  p.remote->startReading();
  ASSERT_TRUE(p.remote->sendTexts({{window::kInstallPackage, "Initializing Installer"}}));
  // Before the window is up the first screen waits for it and the call returns.
  p.mediator.enableProgressScreen("Initializing Installer", true);
  std::thread window([&p] {
    WindowMessage m;
    ASSERT_TRUE(p.read(m));
    ASSERT_EQ(m.kind, Kind::Texts);
    p.write(WindowMessage(Kind::Ready));
    ASSERT_TRUE(p.read(m));
    EXPECT_EQ(m.kind, Kind::ProgressScreen);
    EXPECT_EQ(m.text, "Initializing Installer");
    // Never acknowledged.
  });
  const auto began = std::chrono::steady_clock::now();
  p.mediator.enableProgressScreen("Downloading Nimbrel desktop", true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_TRUE(p.remote->lost());
  EXPECT_EQ(p.lostCalls, 1);
  EXPECT_TRUE(log.has("Ending the window session: the window did not answer"));
  window.join();
}

}  // namespace

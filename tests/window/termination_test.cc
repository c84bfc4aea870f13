// The end of a windowed run never hangs: after the main loop ends, the install is answered
// Cancel, the main-thread queue is shut and only then are the threads joined. Two paths used
// to hang here; each must end with its exit code within a minute of the close, which only a
// hang (the library's ten minutes, or the watchdog) exceeds on a starved machine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/install_thread.h"
#include "app/qar_types.h"
#include "tests/window/window_harness.h"

namespace {

using namespace wintest;
using Clock = std::chrono::steady_clock;

testing::Environment* const xvfb = testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The whole windowed run, however starved the machine, stays inside the watchdog; the end
// after the close, inside the prompt bound. Both stay under ctest's limit for the file.
constexpr auto kWatchdog = 150s;
constexpr auto kPromptEnd = 60s;

// A hang fails the test instead of blocking the suite until its time-out.
struct Watchdog {
  explicit Watchdog(std::chrono::seconds bound)
      : thread([this, bound] {
          std::unique_lock<std::mutex> lock(mutex);
          if (!done.wait_for(lock, bound, [this] { return finished; })) {
            fprintf(stderr, "the windowed run did not end: hang\n");
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    done.notify_all();
    thread.join();
  }
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread thread;
};

// The install-manager library blocked in its status callback: it keeps asking while the
// answer is WaitForUser and returns only on another answer.
void libraryWaitingForAnswer(QarSessionProxy& session, std::atomic<bool>& returned) {
  // Longer than the watchdog, so a missing answer shows as a hang.
  auto end = Clock::now() + 600s;
  while (session.jexCallbackAction == kJexActionWaitForUser && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  returned = session.jexCallbackAction != kJexActionWaitForUser;
}

TEST(Termination, SheetCancelledDuringInstallThenClose) {
  WindowRun w;
  std::thread install;
  std::atomic<bool> libraryReturned{false};
  Clock::time_point closedAt;
  w.onDestroy = [&] {
    if (install.joinable()) install.join();
  };
  Watchdog watchdog(kWatchdog);
  int code = w.run([&](WindowRun& w) {
    w.session.workflowState = Installing;
    w.session.jexCallbackAction = kJexActionWaitForUser;
    install = std::thread(libraryWaitingForAnswer, std::ref(w.session), std::ref(libraryReturned));
    w.mediator.enableProgressScreen("Installing Nimbrel desktop", true);
    w.mediator.enableQuitButton(true);

    // The proxy sheet, cancelled by the user.
    std::thread sheet([&] { w.mediator.showProxyDialog("", "", ""); });
    ASSERT_TRUE(w.waitMain([](auto& win) { return win.screenRect(Element::Sheet).width > 1; }));
    unsigned long xid = w.onMain([&] { return w.win().sheetXid(); });
    xdotool({"windowfocus", "--sync", std::to_string(xid)});
    xdotool({"key", "--clearmodifiers", "Escape"});
    sheet.join();
    EXPECT_EQ(w.session.userEvent.exchange(kUserEventNone), kUserEventProxyDialogCancelled);

    // The workflow shows the proxy failure; the user closes; the workflow ends the run.
    w.session.lastInstallStatus = 212;
    w.mediator.enableFatalErrorScreen("Download cannot proceed", false);
    ASSERT_TRUE(w.waitSize(550, 160));
    w.click(Element::QuitButton);
    ASSERT_TRUE(waitFor([&] { return w.session.userEvent == kUserEventClose; }));
    closedAt = Clock::now();  // the harness closes the window when the script returns
  });
  auto took = Clock::now() - closedAt;
  EXPECT_EQ(code, 212);
  EXPECT_TRUE(libraryReturned);
  EXPECT_EQ(w.session.jexCallbackAction, kJexActionCancel);
  EXPECT_LT(took, kPromptEnd);
}

// The install-manager library as the install thread calls it: it asks for proxy credentials,
// then keeps asking while the answer is WaitForUser and returns on any other answer.
std::atomic<int> gLibraryAnswer{-1};
int askingLibrary(JexWorkflowRequest* request, JexWorkflowResult*) {
  JexStatusRecord question{};
  question.status = 212;
  question.retryable = 1;
  int answer = request->statusCallback(&question);
  auto end = Clock::now() + 600s;  // longer than the watchdog
  while (answer == kJexActionWaitForUser && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    JexStatusRecord poll{};
    answer = request->statusCallback(&poll);
  }
  gLibraryAnswer = answer;
  return answer == kJexActionCancel ? 215 : 212;
}

TEST(Termination, SheetCancelledThenCloseWithTheInstallThread) {
  WindowRun w;
  std::thread install;
  Clock::time_point closedAt;
  std::atomic<bool> installEnded{false};
  w.onDestroy = [&] {
    if (install.joinable()) install.join();
  };
  Watchdog watchdog(kWatchdog);
  gLibraryAnswer = -1;
  int code = w.run([&](WindowRun& w) {
    w.session.workflowState = Installing;
    InstallThreadEnv env;
    env.session = &w.session;
    env.view = w.controller();
    // The workflow's answer to the proxy question: the sheet, waited for on the install thread.
    env.raiseError = [&w](int code, bool retryable, bool) {
      if (code == 212 && retryable) w.mediator.showProxyDialog("", "", "");
    };
    env.runActive = [] { return true; };
    env.startWorkflow = askingLibrary;
    install = std::thread([env, &installEnded] {
      runInstall(env);
      installEnded = true;
    });

    ASSERT_TRUE(w.waitMain([](auto& win) { return win.screenRect(Element::Sheet).width > 1; }));
    unsigned long xid = w.onMain([&] { return w.win().sheetXid(); });
    xdotool({"windowfocus", "--sync", std::to_string(xid)});
    xdotool({"key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(waitFor([&] { return w.session.userEvent == kUserEventProxyDialogCancelled; }));
    w.session.userEvent = kUserEventNone;
    // The library still waits for its answer while the workflow shows the failure.
    EXPECT_EQ(w.session.jexCallbackAction, kJexActionWaitForUser);
    w.session.lastInstallStatus = 212;
    w.mediator.enableFatalErrorScreen("Download cannot proceed", false);
    ASSERT_TRUE(w.waitSize(550, 160));
    w.click(Element::QuitButton);
    ASSERT_TRUE(waitFor([&] { return w.session.userEvent == kUserEventClose; }));
    EXPECT_FALSE(installEnded);
    closedAt = Clock::now();
  });
  auto took = Clock::now() - closedAt;
  EXPECT_EQ(code, 212);
  EXPECT_TRUE(installEnded);
  EXPECT_EQ(gLibraryAnswer, kJexActionCancel);
  EXPECT_EQ(w.session.lastInstallStatus, 215);
  EXPECT_LT(took, kPromptEnd);
}

TEST(Termination, LibraryErrorAfterCloseWhileTheMainThreadJoins) {
  WindowRun w;
  std::thread install;
  std::atomic<bool> libraryFails{false}, raised{false};
  Clock::time_point closedAt;
  w.onDestroy = [&] {
    // The library reports its error only now, while the main thread is joining.
    libraryFails = true;
    if (install.joinable()) install.join();
  };
  Watchdog watchdog(kWatchdog);
  int code = w.run([&](WindowRun& w) {
    w.session.workflowState = Installing;
    install = std::thread([&] {
      while (!libraryFails) std::this_thread::sleep_for(5ms);
      // What raiseError does for a library error: a waited screen change.
      w.mediator.enableFatalErrorScreen("Nimbrel desktop failed to install.", false);
      raised = true;
    });
    w.session.lastInstallStatus = 201;
    w.mediator.enableFatalErrorScreen("There seems to be a problem", true);
    ASSERT_TRUE(w.waitSize(550, 160));
    w.click(Element::QuitButton);
    ASSERT_TRUE(waitFor([&] { return w.session.userEvent == kUserEventClose; }));
    closedAt = Clock::now();  // the harness closes the window when the script returns
  });
  auto took = Clock::now() - closedAt;
  EXPECT_EQ(code, 201);
  EXPECT_TRUE(raised);
  EXPECT_LT(took, kPromptEnd);
}

}  // namespace

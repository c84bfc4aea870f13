// SIGINT, SIGTERM and SIGHUP for a run on the GLib main loop: the first is handed to the loop, a
// second ends the process at once. Signals are raised in a child process, so that the test binary
// keeps its own dispositions and survives the deaths it checks.
#include "platform/stop_signals.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace {

// Runs `body` in a child process; its wait status, or -1.
int inChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

// Turns the default context until `done` or 30 s pass.
void iterateUntil(const bool& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

// Catches: the first signal ending the process, or not reaching the loop with its number.
TEST(StopSignalWatch, TheFirstSignalRunsOnTheLoop) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const int status = inChild([sig] {
      int seen = 0;
      bool done = false;
      platform::StopSignalWatch watch([&](int n) {
        seen = n;
        done = true;
      });
      if (!watch.ok()) return 100;
      raise(sig);
      iterateUntil(done);
      return seen;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " ended the process";
    EXPECT_EQ(WEXITSTATUS(status), sig);
  }
}

// Catches: a second signal that waits for the loop (never turned here) or is only counted.
TEST(StopSignalWatch, ASecondSignalEndsTheProcessAtOnce) {
  const int status = inChild([] {
    platform::StopSignalWatch watch([](int) {});
    raise(SIGINT);
    raise(SIGTERM);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "the process outlived a second signal";
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Catches: a first signal handed to a loop whose run has ended, or left killing the clean-up;
// and the earlier handlers not put back.
TEST(StopSignalWatch, AfterDetachAFirstSignalIsOnlyCountedAndTheOldHandlersComeBack) {
  const int status = inChild([] {
    signal(SIGTERM, SIG_IGN);
    int calls = 0;
    {
      platform::StopSignalWatch watch([&](int) { ++calls; });
      watch.detach();
      raise(SIGTERM);
      for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
    }
    if (calls != 0) return 1;
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    return now.sa_handler == SIG_IGN ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "a first signal after detach ended the process";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// SIGINT, SIGTERM and SIGHUP for a run: the first is handed to the watcher thread, a second ends
// the process at once. Signals are raised in a child process, so that the test binary keeps its own
// dispositions and survives the deaths it checks.
#include "app/stop_signal_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "platform/stop_signal_pipe.h"

namespace {

// Runs `body` in a child process; its wait status, or -1.
int inChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

// The signal a handler was given, once it was (within a generous bound); 0 when none came.
int handedOver(const std::atomic<int>& seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return seen.load();
}

// Catches: the first signal ending the process, or not reaching the watcher with its number.
TEST(StopSignalThread, TheFirstSignalReachesTheWatcher) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const int status = inChild([sig] {
      std::atomic<int> seen{0};
      StopSignalThread watch([&](int n) { seen = n; });
      raise(sig);
      return handedOver(seen);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " ended the process";
    EXPECT_EQ(WEXITSTATUS(status), sig);
  }
}

// Catches: a second signal that waits for the run or is only counted.
TEST(StopSignalThread, ASecondSignalEndsTheProcessAtOnce) {
  const int status = inChild([] {
    StopSignalThread watch([](int) { std::this_thread::sleep_for(std::chrono::seconds(60)); });
    raise(SIGINT);
    raise(SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "the process outlived a second signal";
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Catches: a first signal handed over once the run stopped watching (its clean-up cut short),
// and the earlier handlers not put back.
TEST(StopSignalThread, AfterStopWatchingAFirstSignalIsOnlyCountedAndTheOldHandlersComeBack) {
  const int status = inChild([] {
    signal(SIGTERM, SIG_IGN);
    std::atomic<int> calls{0};
    {
      StopSignalThread watch([&](int) { ++calls; });
      watch.stopWatching();
      raise(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (calls != 0) return 1;
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    return now.sa_handler == SIG_IGN ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "a first signal after the watch ended the process";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Catches: a signal during the run's start (while its logs are opened, before the step that
// cancels the run made its handler) ending the process half-way, or lost.
TEST(StopSignalThread, ASignalBeforeAnyHandlerWaitsForTheFirstOne) {
  const int status = inChild([] {
    std::atomic<int> seen{0};
    StopSignalThread fromTheStart(nullptr);
    raise(SIGTERM);
    StopSignalThread step([&](int n) { seen = n; });
    return handedOver(seen);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "the signal ended the process";
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
}

// Catches: a signal in the program's first moments (held back from main's first instruction,
// before any handler exists) that is held for ever once the handlers are in place, so that the
// run it should have cancelled goes on; or that ends the process by its default action.
TEST(StopSignalThread, ASignalHeldSinceTheStartIsTakenOnceTheHandlerExists) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const int status = inChild([sig] {
      platform::holdStopSignals();
      raise(sig);
      std::atomic<int> seen{0};
      StopSignalThread fromTheStart(nullptr);
      StopSignalThread step([&](int n) { seen = n; });
      return handedOver(seen);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " ended the process";
    EXPECT_EQ(WEXITSTATUS(status), sig);
  }
}

// Catches: a signal handed to an earlier handler while a later one (the window's) watches, or
// lost once the later one is gone: the run's clean-up after its window is still cancelled.
TEST(StopSignalThread, TheLatestHandlerStillWatchingGetsIt) {
  for (const bool laterStillWatching : {true, false}) {
    SCOPED_TRACE(laterStillWatching ? "later one watching" : "later one gone");
    const int status = inChild([laterStillWatching] {
      std::atomic<int> got{0};
      StopSignalThread run([&](int) { got = 'r'; });
      std::optional<StopSignalThread> window;
      window.emplace([&](int) { got = 'w'; });
      if (!laterStillWatching) window.reset();
      raise(SIGINT);
      return handedOver(got);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "the signal ended the process";
    EXPECT_EQ(WEXITSTATUS(status), laterStillWatching ? 'w' : 'r');
  }
}

}  // namespace

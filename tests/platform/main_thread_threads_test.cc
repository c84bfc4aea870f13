// The main-thread dispatcher over GLib's default context: order, inline waits on the main
// thread, and shutdown releasing every waiter.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/main_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Spins the default context on this (the main) thread until `done` or the bound passes.
bool iterateUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
  auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MainThreadDispatcher, WorkRunsInPostingOrderOnTheMainThread) {
  platform::MainThreadDispatcher dispatcher;
  std::vector<int> order;
  std::atomic<bool> wrongThread{false};
  const auto mainId = std::this_thread::get_id();
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      dispatcher.post([&, i] {
        if (std::this_thread::get_id() != mainId) wrongThread = true;
        order.push_back(i);
      });
    }
    posted = true;
  });
  ASSERT_TRUE(
      iterateUntil([&] { return posted && order.size() == 200; }, std::chrono::seconds(30)));
  poster.join();
  EXPECT_FALSE(wrongThread);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
}

TEST(MainThreadDispatcher, WaitedPostFromAnotherThreadReturnsAfterTheWork) {
  platform::MainThreadDispatcher dispatcher;
  std::atomic<bool> ran{false}, returned{false}, result{false};
  std::thread worker([&] {
    result = dispatcher.postAndWait([&] { ran = true; });
    // The work is visible to the caller once the call returns.
    if (!ran) result = false;
    returned = true;
  });
  ASSERT_TRUE(iterateUntil([&] { return returned.load(); }, std::chrono::seconds(30)));
  worker.join();
  EXPECT_TRUE(result);
}

TEST(MainThreadDispatcher, WaitedPostOnTheMainThreadRunsInline) {
  platform::MainThreadDispatcher dispatcher;
  bool ran = false;
  // Nothing iterates the loop here: a queued wait would never end.
  EXPECT_TRUE(dispatcher.postAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
  // Also from inside posted work, as a screen change calling another waited change does.
  bool inner = false;
  dispatcher.post([&] { dispatcher.postAndWait([&] { inner = true; }); });
  ASSERT_TRUE(iterateUntil([&] { return inner; }, std::chrono::seconds(30)));
}

TEST(MainThreadDispatcher, ShutdownFreesABlockedWaiterAndDropsPendingWork) {
  platform::MainThreadDispatcher dispatcher;
  std::atomic<bool> entered{false}, returned{false}, result{true}, ran{false};
  std::thread waiter([&] {
    entered = true;
    // Nobody iterates the main loop: only shutdown can end this wait.
    result = dispatcher.postAndWait([&] { ran = true; });
    returned = true;
  });
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  dispatcher.shutdown();
  auto end = Clock::now() + std::chrono::seconds(60);
  while (!returned && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(returned);
  waiter.join();
  EXPECT_FALSE(result);
  // The dropped work never runs, even when the loop turns again.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

TEST(MainThreadDispatcher, AfterShutdownEveryCallReturnsAtOnce) {
  platform::MainThreadDispatcher dispatcher;
  dispatcher.shutdown();
  std::atomic<bool> ran{false};
  std::atomic<int> results{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!dispatcher.postAndWait([&] { ran = true; })) ++results;
      dispatcher.post([&] { ran = true; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, 4);
  EXPECT_FALSE(dispatcher.postAndWait([&] { ran = true; }));  // on the main thread too
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

TEST(MainThreadDispatcher, WorkPostedDuringNestedLoopStillRuns) {
  // A modal dialog runs a nested loop inside posted work; work posted meanwhile must run there.
  platform::MainThreadDispatcher dispatcher;
  std::atomic<int> nestedRan{0};
  std::atomic<bool> outerDone{false};
  dispatcher.post([&] {
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    std::thread other([&] {
      for (int i = 0; i < 5; ++i) dispatcher.postAndWait([&] { ++nestedRan; });
      dispatcher.post([nested] { g_main_loop_quit(nested); });
    });
    g_main_loop_run(nested);
    other.join();
    g_main_loop_unref(nested);
    outerDone = true;
  });
  ASSERT_TRUE(iterateUntil([&] { return outerDone.load(); }, std::chrono::seconds(30)));
  EXPECT_EQ(nestedRan, 5);
}

}  // namespace

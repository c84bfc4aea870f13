// Races between SetEvnt and WaitforEvent, run under ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "trellutils/trell_events.h"

using Clock = std::chrono::steady_clock;

// The consumer drains only when told: a signal swallowed while it leaves a wait would leave
// an item unacknowledged and the producer's bounded wait for it would run out.
TEST(EventThreads, NoSignalIsLostWhileAWaitEnds) {
  trell::TRELL_Event_t* work = trell::CreateEvnt();
  trell::TRELL_Event_t* ack = trell::CreateEvnt();
  ASSERT_NE(work, nullptr);
  ASSERT_NE(ack, nullptr);
  constexpr int kItems = 60000;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  std::atomic<int> pending{0};
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (!done.load()) {
      // Short waits, so that many sets land while a wait is ending in time-out.
      if (trell::WaitforEvent(work, 1) == 0) {
        if (pending.exchange(0) > 0) trell::SetEvnt(ack);
      }
    }
  });
  int lost = 0;
  for (int i = 0; i < kItems && lost == 0 && Clock::now() < deadline; ++i) {
    pending = 1;
    trell::SetEvnt(work);
    // A lost signal never comes; a starved consumer only comes late.
    if (trell::WaitforEvent(ack, 60000) != 0) ++lost;
  }
  done = true;
  consumer.join();
  EXPECT_EQ(lost, 0);
  trell::DestroyEvent(work);
  trell::DestroyEvent(ack);
}

// Wake-ups that find the signal already taken must not restart the time-out.
TEST(EventThreads, StolenWakeUpsDoNotStretchTheTimeOut) {
  trell::TRELL_Event_t* ev = trell::CreateEvnt();
  std::atomic<bool> stop{false};
  std::thread thief([&] {
    while (!stop.load()) {
      trell::SetEvnt(ev);
      trell::WaitforEvent(ev, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto start = Clock::now();
  int rc = trell::WaitforEvent(ev, 1000);
  auto took = Clock::now() - start;
  stop = true;
  thief.join();
  EXPECT_TRUE(rc == 0 || rc == 1);
  // Started afresh at every stolen wake-up, the wait would last as long as the thief runs.
  EXPECT_LT(took, std::chrono::seconds(30)) << "the time-out was started afresh";
  trell::DestroyEvent(ev);
}

TEST(EventThreads, ManyWaitersOneSignalEach) {
  trell::TRELL_Event_t* ev = trell::CreateEvnt();
  constexpr int kWaiters = 4;
  constexpr int kSignals = 2000;
  std::atomic<int> woken{0};
  std::atomic<bool> stop{false};
  std::thread waiters[kWaiters];
  for (auto& w : waiters) {
    w = std::thread([&] {
      while (!stop.load()) {
        if (trell::WaitforEvent(ev, 50) == 0) ++woken;
      }
    });
  }
  auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < kSignals && Clock::now() < deadline; ++i) {
    int before = woken.load();
    trell::SetEvnt(ev);
    // Each signal lets exactly one waiter through.
    while (woken.load() == before && Clock::now() < deadline) std::this_thread::yield();
  }
  stop = true;
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), kSignals);
  trell::DestroyEvent(ev);
}

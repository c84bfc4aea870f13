#include "trellutils/threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "trellutils/trell_events.h"

using trell::NamedLock;
using trell::NamedLockGuard;
using trell::NativeThread;

namespace {

std::atomic<int> g_ran{0};
void* bump(void* arg) {
  g_ran += *static_cast<int*>(arg);
  return reinterpret_cast<void*>(0x1234);
}

void* blockForever(void*) {
  for (;;) pause();  // a cancellation point
  return nullptr;
}

// Waits (up to a minute) until the thread `tid` sleeps, blocked on the lock it went for, or
// `got` says it has the lock: a fixed pause proves nothing when that thread has not run yet.
void waitBlockedOrGot(const std::atomic<pid_t>& tid, const std::atomic<bool>& got) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end;) {
    if (got.load()) return;
    if (pid_t t = tid.load()) {
      std::ifstream in("/proc/self/task/" + std::to_string(t) + "/stat");
      std::string line;
      std::getline(in, line);
      size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the other thread neither blocked nor took the lock";
}

}  // namespace

TEST(NativeThreadTest, StartRunsTheFunctionAndStopJoins) {
  g_ran = 0;
  int amount = 5;
  NativeThread t;
  pthread_t id{};
  ASSERT_TRUE(t.Start(bump, &amount, &id));
  EXPECT_NE(id, pthread_t{});
  int joinResult = -1;
  EXPECT_TRUE(t.Stop(&joinResult));
  EXPECT_EQ(joinResult, 0);
  EXPECT_EQ(g_ran.load(), 5);
  EXPECT_FALSE(t.Stop());  // nothing left to stop
}

TEST(NativeThreadTest, NullFunctionStartsNothing) {
  NativeThread t;
  EXPECT_FALSE(t.Start(nullptr, nullptr));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_FALSE(t.Stop());
}

TEST(NativeThreadTest, CancelDoesNotJoin) {
  NativeThread t;
  ASSERT_TRUE(t.Start(blockForever, nullptr));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.Stop(nullptr, true));
  // A join would never return; the bound only allows for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(t.Stop());
}

TEST(NamedLockTest, NamedLockIsRecursive) {
  NamedLock lock("queue");
  lock.Lock();
  lock.Lock();  // would deadlock on a plain mutex
  lock.Unlock();
  // Still held once: another thread cannot have it yet.
  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  std::thread other([&] {
    tid = gettid();
    lock.Lock();
    got = true;
    lock.Unlock();
  });
  waitBlockedOrGot(tid, got);
  EXPECT_FALSE(got.load());
  lock.Unlock();
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(NamedLockTest, UnnamedLockIsPlainMutex) {
  NamedLock lock("");
  EXPECT_TRUE(lock.GetName().empty());
  lock.Lock();
  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  std::thread other([&] {
    tid = gettid();
    NamedLockGuard g(&lock);
    got = true;
  });
  waitBlockedOrGot(tid, got);
  EXPECT_FALSE(got.load());
  lock.Unlock();
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(NamedLockTest, SameNameIsAnotherLock) {
  NamedLock a("same"), b("same");
  NamedLockGuard ga(&a);
  std::atomic<bool> got{false};
  std::thread other([&] {
    NamedLockGuard gb(&b);
    got = true;
  });
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(NamedLockTest, GuardUnlocksOnEveryExit) {
  NamedLock lock("");
  auto thrower = [&] {
    NamedLockGuard g(&lock);
    throw 1;
  };
  EXPECT_THROW(thrower(), int);
  std::atomic<bool> got{false};
  std::thread other([&] {
    NamedLockGuard g(&lock);
    got = true;
  });
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(EventTest, SignalIsKeptForOneWait) {
  trell::TRELL_Event_t* ev = trell::CreateEvnt();
  ASSERT_NE(ev, nullptr);
  trell::SetEvnt(ev);
  trell::SetEvnt(ev);  // several sets before a wait count as one
  EXPECT_EQ(trell::WaitforEvent(ev, 0), 0);
  EXPECT_EQ(trell::WaitforEvent(ev, 0), 1);
  EXPECT_EQ(trell::DestroyEvent(ev), 0);
}

TEST(EventTest, TimeOutAfterAboutItsLength) {
  trell::TRELL_Event_t* ev = trell::CreateEvnt();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(trell::WaitforEvent(ev, 1500), 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  // Its length and what a loaded machine may add to it.
  EXPECT_LT(took, std::chrono::milliseconds(1500) + std::chrono::seconds(20));
  trell::DestroyEvent(ev);
}

TEST(EventTest, ForeverWaitsUntilSet) {
  trell::TRELL_Event_t* ev = trell::CreateEvnt();
  std::atomic<bool> setDone{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    setDone = true;
    trell::SetEvnt(ev);
  });
  EXPECT_EQ(trell::WaitforEvent(ev, trell::kWaitForever), 0);
  EXPECT_TRUE(setDone.load());
  setter.join();
  trell::DestroyEvent(ev);
}

TEST(EventTest, NullEvent) {
  EXPECT_EQ(trell::WaitforEvent(nullptr, 10), 2);
  trell::SetEvnt(nullptr);
  EXPECT_EQ(trell::DestroyEvent(nullptr), -1);
}

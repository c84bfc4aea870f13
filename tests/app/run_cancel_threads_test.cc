// The run's cancel: the code it leaves for each order of the cancel, the install's start and its
// completion, and its wakers, on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/run_cancel.h"

namespace {

using namespace std::chrono_literals;

struct OrderCase {
  const char* name;
  int codeBefore;                  // a code recorded before (a failure's), or 0
  std::vector<std::string> steps;  // "cancel", "start", "complete", in order
  bool installStarted;
  int code;
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class RunCancelOrder : public ::testing::TestWithParam<OrderCase> {};

// Catches: an install that starts after the cancel, a cancel that makes a completed install a
// failure (215), one that hides the failure recorded before it, and a completed install whose
// code a cancel taken during it overwrites.
TEST_P(RunCancelOrder, LeavesTheCodeTheOrderCallsFor) {
  const OrderCase& c = GetParam();
  std::atomic<int> code{c.codeBefore};
  RunCancel cancel(code);
  for (const std::string& step : c.steps) {
    if (step == "cancel") cancel.take();
    if (step == "start") cancel.start(RunCancel::Work::Install);
    if (step == "complete") cancel.completeInstall();
  }
  EXPECT_EQ(cancel.started(RunCancel::Work::Install), c.installStarted);
  EXPECT_EQ(code.load(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cancel, RunCancelOrder,
    ::testing::Values(
        OrderCase{"cancelBeforeTheStart", 0, {"cancel", "start"}, false, 215},
        OrderCase{"cancelDuringTheInstall", 0, {"start", "cancel"}, true, 215},
        OrderCase{"installCompletedDespiteTheCancel", 0, {"start", "cancel", "complete"}, true, 0},
        OrderCase{"cancelAfterTheInstall", 0, {"start", "complete", "cancel"}, true, 0},
        OrderCase{"cancelAfterAFailure", 48, {"cancel", "start"}, false, 48}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a waiter registered after the cancel that is never woken, and one woken twice.
TEST(RunCancel, WakesEachWaiterOnceWhenEverItRegistered) {
  std::atomic<int> code{0};
  RunCancel cancel(code);
  std::atomic<int> before{0}, after{0};
  RunCancel::Registration early = cancel.onTake([&] { ++before; });
  EXPECT_EQ(before, 0);
  EXPECT_TRUE(cancel.take());
  EXPECT_FALSE(cancel.take());
  RunCancel::Registration late = cancel.onTake([&] { ++after; });
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
}

// Catches: a registration that ends (its owner going away) while its wake runs on the thread
// that took the cancel, which then calls into a destroyed owner.
TEST(RunCancel, AnEndingRegistrationWaitsForItsWakeUnderWay) {
  std::atomic<int> code{0};
  RunCancel cancel(code);
  std::atomic<bool> waking{false}, letGo{false}, wakeDone{false};
  auto registration = std::make_unique<RunCancel::Registration>(cancel.onTake([&] {
    waking = true;
    while (!letGo) std::this_thread::sleep_for(1ms);
    wakeDone = true;
  }));
  std::thread taker([&] { cancel.take(); });
  while (!waking) std::this_thread::sleep_for(1ms);
  auto ended = std::async(std::launch::async, [&] {
    registration.reset();
    return wakeDone.load();
  });
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout)
      << "the registration ended while its wake ran";
  letGo = true;
  EXPECT_TRUE(ended.get());
  taker.join();
}

}  // namespace

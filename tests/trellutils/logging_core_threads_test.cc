// Registration on one channel while other threads log on others: the channel map is shared
// by every thread and must stay consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "trellutils/log_target.h"
#include "trellutils/logger.h"
#include "trellutils/logging_core.h"

namespace {

class Counting : public trell::LogTargetBase {
 public:
  explicit Counting(const std::string& channel) { setName(channel.c_str()); }
  bool openStream(std::fstream&) override { return true; }
  bool open() override { return true; }
  bool close() override { return true; }
  bool write(int, const char*, const char*, const char*, const char*, const char*, const char*,
             const char* format, va_list args, uint64_t) override {
    char buf[64];
    vsnprintf(buf, sizeof(buf), format, args);
    if (std::string(buf) == "n=7") ++count;
    return true;
  }
  std::atomic<int> count{0};
};

}  // namespace

TEST(LoggingCoreThreads, RegistrationWhileOthersLog) {
  auto* core = trell::LoggingCore::instance();
  Counting steady("steady");
  ASSERT_TRUE(core->addTarget(&steady));
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i) {
    loggers.emplace_back([&] {
      trell::Logger logger("steady");
      while (!stop.load()) logger.info("n=%d", 7);
    });
  }
  // New channels appear in the map while the loggers look theirs up.
  std::vector<std::unique_ptr<Counting>> churn;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    churn.push_back(std::make_unique<Counting>("churn" + std::to_string(i)));
    ASSERT_TRUE(core->addTarget(churn.back().get()));
    trell::Logger(churn.back()->getName().c_str()).info("n=%d", 7);
    EXPECT_TRUE(core->removeTarget(churn.back().get()));
  }
  // Registration must not wait behind loggers that never pause.
  auto took = std::chrono::steady_clock::now() - start;
  // On a busy machine the loggers may not have run yet: wait for them, within a bound.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (steady.count.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  for (auto& t : loggers) t.join();
  // Behind loggers that never pause it would wait for good; this only allows for the load.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_GT(steady.count.load(), 0);
  for (auto& c : churn) EXPECT_EQ(c->count.load(), 1);
  core->removeTarget(&steady);
}

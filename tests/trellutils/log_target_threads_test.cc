// Many threads of one process logging into one file through one target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/root_prefix.h"
#include "trellutils/log_target.h"
#include "trellutils/logger.h"
#include "trellutils/logging_core.h"

namespace fs = std::filesystem;

// The target's address goes to the shared core, so it must outlive the registration.
TEST(LogTargetThreads, LinesStayWholeAndNoneIsLost) {
  std::string folder = platform::underRoot("/var/log/trellthreads");
  // Removing old output first keeps lines of an earlier run out of the total.
  fs::remove_all(folder);
  fs::create_directories(folder);
  trell::LogTargetDefault target("threads");
  ASSERT_TRUE(target.setLogFile("T.log", folder.c_str()));
  ASSERT_TRUE(trell::LoggingCore::instance()->addTarget(&target));
  constexpr int kThreads = 6;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      trell::Logger logger("threads", "ctx", "area", "prod", "comp");
      // One repeated letter per thread makes mixed lines visible: thread 2 must yield "2 "
      // followed by 300 times 'c', so a foreign letter fails the comparison.
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.info("%d %s", t, body.c_str());
    });
  }
  for (auto& th : threads) th.join();
  trell::LoggingCore::instance()->removeTarget(&target);

  std::ifstream in(folder + "/T.log");
  int perThread[kThreads] = {};
  int total = 0;
  for (std::string line; std::getline(in, line); ++total) {
    // The message holds only a digit, a space and letters, so the last separator is the one just
    // before it.
    size_t pos = line.rfind(" | ");
    ASSERT_NE(pos, std::string::npos);
    std::string msg = line.substr(pos + 3);
    int t = msg[0] - '0';
    // Also keeps t a valid index for perThread below.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(msg, std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t)));
    ++perThread[t];
  }
  // Expects 6 * 500 = 3000 lines; the count per thread also catches a loss hidden by a duplicate.
  EXPECT_EQ(total, kThreads * kLines);
  for (int n : perThread) EXPECT_EQ(n, kLines);
}

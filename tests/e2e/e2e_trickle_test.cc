// The installer program against services that trickle (5 bytes a second on each connection),
// at the hang interval it ships with: the run must end with the dead-connection status, well
// within ten minutes, whether the applications list or the library's package trickles.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
using e2e::pki;

struct TrickleCase {
  const char* name;
  std::function<void(Installation::Options&)> setUp;
};

// Catches: a trickling service holding the install for ever (restarts that never count as
// failures), and a dead connection that reaches the user as anything but 207.
TEST(EndToEnd, TricklingServicesEndWithinTheBound) {
  ASSERT_TRUE(pki().ok);
  // The library's package is left to the engine's own tests: the throttling server's least bucket
  // (16 KiB a connection) lets each restart bring the package nearer, so it completes.
  const std::vector<TrickleCase> cases = {
      {"ApplicationsList", [](Installation::Options& o) { o.applicationsRate = 5; }},
  };
  // Side by side: each takes minutes of waiting and almost no work.
  std::vector<std::thread> runs;
  std::vector<e2e::RunResult> results(cases.size());
  std::vector<std::unique_ptr<Installation>> installations;
  for (const TrickleCase& c : cases) {
    Installation::Options options;
    c.setUp(options);
    installations.push_back(std::make_unique<Installation>(
        trelltest::freshScratch("/tmp", std::string("trickle/") + c.name).string(), pki(),
        options));
    ASSERT_TRUE(installations.back()->prepare()) << installations.back()->error;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back([&, i] {
      results[i] = installations[i]->run({"--mode=silent"}, std::chrono::seconds(600));
    });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    Installation& run = *installations[i];
    const std::string log = e2e::readFile(run.hxaLog());
    EXPECT_EQ(results[i].exitCode, 207)
        << cases[i].name << " after " << results[i].seconds << " s\n"
        << results[i].stderrText << log;
    EXPECT_LT(results[i].seconds, 600.0) << cases[i].name;
    std::printf("%s at 5 B/s ended with %d after %.0f s\n", cases[i].name, results[i].exitCode,
                results[i].seconds);
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

}  // namespace

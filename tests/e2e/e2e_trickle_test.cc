// The installer program against services that trickle (5 bytes a second on each connection),
// at the hang interval it ships with: the run must end with the dead-connection status, well
// within ten minutes, whether the applications list or the library's package trickles.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
using e2e::pki;

struct TrickleCase {
  const char* name;
  std::function<void(Installation::Options&)> setUp;
  const char* failedLine;  // what the log says of the failed download
};

// Catches: a trickling service holding the install for ever (restarts that never count as
// failures), and a dead connection that reaches the user as anything but 207.
TEST(EndToEnd, TricklingServicesEndWithinTheBound) {
  ASSERT_TRUE(pki().ok);
  const std::vector<TrickleCase> cases = {
      {"ApplicationsList", [](Installation::Options& o) { o.applicationsRate = 5; },
       "Failed to download Application.xml. Jex Error Code: 207"},
      // A bucket of 5 bytes: no connection gets a burst, so no restart brings the package
      // (far more than ten minutes' worth at this rate) to its end.
      {"LibraryPackage",
       [](Installation::Options& o) {
         o.slowPackagePadding = 256 * 1024;
         o.throttledPackageRate = 5;
         o.throttleDepth = 5;
       },
       "Jex doesn't exist at path"},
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
    const std::string log = trelltest::readAll(run.hxaLog());
    EXPECT_EQ(results[i].exitCode, 207)
        << cases[i].name << " after " << results[i].seconds << " s\n"
        << results[i].stderrText << log;
    EXPECT_LT(results[i].seconds, 600.0) << cases[i].name;
    EXPECT_NE(results[i].stderrText.find("Installer returning with erro code 207"),
              std::string::npos)
        << results[i].stderrText;
    EXPECT_NE(log.find(cases[i].failedLine), std::string::npos) << cases[i].name << "\n" << log;
    EXPECT_FALSE(std::filesystem::exists(run.installedLibrary())) << cases[i].name;
    // The package really came through the trickling server, more than once.
    if (run.throttle) {
      EXPECT_GE(run.throttle->connections().size(), 2u) << cases[i].name;
    }
    std::printf("%s at 5 B/s ended with %d after %.0f s\n", cases[i].name, results[i].exitCode,
                results[i].seconds);
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

}  // namespace

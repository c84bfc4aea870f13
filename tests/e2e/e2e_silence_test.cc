// The installer program against services that accept the connection and then send nothing, or
// nothing after the head of their answer, at the bounds it ships with: the run must end with
// the dead-service status within the ten minutes the README promises, whichever document the
// silent server holds, and the engine's log must say which file it waited on.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
using e2e::pki;
using Silence = trelltest::package_service::PackageService::Silence;

struct SilenceCase {
  const char* name;
  const char* document;  // as Installation::Options::silentDocument names it
  Silence how;
  const char* fileName;  // the name the engine saves it under
};

// Catches: a silent service holding the install for over twenty minutes (a request that heard
// nothing retried as a passing timeout), a silent range probe taken for a server without
// ranges, a wait the log never explains, and a dead service that reaches the user as anything
// but 207.
TEST(EndToEnd, SilentServicesEndWithinTheBound) {
  ASSERT_TRUE(pki().ok);
  const std::vector<SilenceCase> cases = {
      {"ListWithoutAnswer", "applications", Silence::kNoAnswer, "applications.xml"},
      {"ListStoppedAfterHead", "applications", Silence::kAfterHead, "applications.xml"},
      {"ManifestWithoutAnswer", "manifest.xml", Silence::kNoAnswer, "manifest.xml"},
      {"ManifestStoppedAfterHead", "manifest.xml", Silence::kAfterHead, "manifest.xml"},
      {"ValidationWithoutAnswer", "validation.xml", Silence::kNoAnswer, "validation.xml"},
      {"ValidationStoppedAfterHead", "validation.xml", Silence::kAfterHead, "validation.xml"},
      {"PackageWithoutAnswer", "jex.zip", Silence::kNoAnswer, "jex.zip"},
      {"PackageStoppedAfterHead", "jex.zip", Silence::kAfterHead, "jex.zip"},
  };
  std::vector<std::unique_ptr<Installation>> installations;
  for (const SilenceCase& c : cases) {
    Installation::Options options;
    options.silentDocument = c.document;
    options.silence = c.how;
    installations.push_back(std::make_unique<Installation>(
        trelltest::freshScratch("/tmp", std::string("silence/") + c.name).string(), pki(),
        options));
    ASSERT_TRUE(installations.back()->prepare()) << c.name << ": " << installations.back()->error;
  }
  // Side by side: each waits for minutes and does almost no work.
  std::vector<std::thread> runs;
  std::vector<e2e::RunResult> results(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back([&, i] {
      results[i] = installations[i]->run({"--mode=silent"}, std::chrono::seconds(600));
    });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const SilenceCase& c = cases[i];
    Installation& run = *installations[i];
    const std::string engineLog = trelltest::readAll(run.dlmLog());
    EXPECT_EQ(results[i].exitCode, 207)
        << c.name << " after " << results[i].seconds << " s\n"
        << results[i].stderrText << trelltest::readAll(run.hxaLog()) << engineLog;
    EXPECT_LT(results[i].seconds, 600.0) << c.name;
    EXPECT_NE(results[i].stderrText.find("Installer returning with erro code 207"),
              std::string::npos)
        << c.name << ": " << results[i].stderrText;
    // Named while it waits, and when the download gives up.
    EXPECT_NE(engineLog.find(std::string("No data from the server for ") + c.fileName),
              std::string::npos)
        << c.name << "\n"
        << engineLog;
    EXPECT_NE(
        engineLog.find(std::string("The server does not answer the requests for ") + c.fileName),
        std::string::npos)
        << c.name << "\n"
        << engineLog;
    EXPECT_FALSE(std::filesystem::exists(run.installedLibrary())) << c.name;
    std::printf("%s ended with %d after %.0f s\n", c.name, results[i].exitCode, results[i].seconds);
    EXPECT_EQ(run.stopEverything(), 0) << c.name << ": processes left behind";
  }
}

}  // namespace

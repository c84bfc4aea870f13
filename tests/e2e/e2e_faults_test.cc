// The installer program from end to end when a stand-in misbehaves: each run must end with
// its status, load nothing it should not, leak no secret and leave no process behind.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
namespace fs = std::filesystem;

const trelltest::Pki& pki() {
  static trelltest::Pki* shared = [] {
    auto* p = new trelltest::Pki(trelltest::freshScratch("/tmp", "e2e-pki"));
    // Trusted, but not the maker.
    if (p->ok)
      p->ok =
          p->issue("other", "Developer ID Application: Someone Else (OTHER)", "inter", "code.ext");
    return p;
  }();
  return *shared;
}

int loads(const Installation& run) {
  std::ifstream in(run.root + "/tmp/jex-standin-loads.txt");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct FaultCase {
  const char* name;
  std::function<void(Installation::Options&)> setUp;
  int exitCode;
  bool libraryLoaded;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

// Catches: a failure reported as success, a wrong status for the fault, a library loaded
// although it failed its check, an installer that hangs or leaves a process running.
TEST_P(Faults, SilentRunEndsWithItsStatus) {
  ASSERT_TRUE(pki().ok);
  const FaultCase& c = GetParam();
  Installation::Options options;
  c.setUp(options);
  Installation run(trelltest::freshScratch("/tmp", std::string("cases/") + c.name).string(), pki(),
                   options);
  ASSERT_TRUE(run.prepare()) << run.error;
  const e2e::RunResult result = run.run({"--mode=silent"});
  EXPECT_EQ(result.exitCode, c.exitCode) << result.stderrText;
  if (c.exitCode != 0) {
    EXPECT_NE(
        result.stderrText.find("Installer returning with erro code " + std::to_string(c.exitCode)),
        std::string::npos)
        << result.stderrText;
    EXPECT_FALSE(fs::exists(run.installedLibrary()));
  }
  EXPECT_EQ(loads(run) > 0, c.libraryLoaded);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Faults,
    ::testing::Values(
        FaultCase{"ServiceDown", [](Installation::Options& o) { o.serviceDown = true; }, 207,
                  false},
        FaultCase{"PackageAlwaysCorrupt",
                  [](Installation::Options& o) { o.packageAlwaysCorrupt = true; }, 201, false},
        FaultCase{"LibraryUnsigned", [](Installation::Options& o) { o.librarySigner = ""; }, 42,
                  false},
        FaultCase{"UntrustedAuthorityWithMakersName",
                  [](Installation::Options& o) { o.librarySigner = "outsider"; }, 42, false},
        FaultCase{"TrustedButNotTheMaker",
                  [](Installation::Options& o) { o.librarySigner = "other"; }, 72, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace

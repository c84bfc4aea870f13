// The installer program's windowed run from end to end on a private X server: the window comes
// up, the workflow installs through it and the run ends with the install's status.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/xvfb.h"

namespace {

using e2e::Installation;
namespace fs = std::filesystem;

testing::Environment* const xvfb =
    testing::AddGlobalTestEnvironment(new trelltest::XvfbEnvironment);

const trelltest::Pki& pki() {
  static trelltest::Pki* shared =
      new trelltest::Pki(trelltest::freshScratch("/tmp", "e2e-window-pki"));
  return *shared;
}

// Catches: a windowed elevated run that never shows its window, never starts the workflow, or
// never ends once the workflow closes the window.
TEST(EndToEndWindow, WindowedInstallCompletes) {
  ASSERT_TRUE(pki().ok);
  Installation run(trelltest::freshScratch("/tmp", "cases/windowed").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  // As the user-level instance asks of its elevated child: nothing is launched afterwards.
  const e2e::RunResult result = run.run({"--shouldLaunchHxa=false"}, std::chrono::seconds(180),
                                        nullptr, trelltest::windowEnvironment());
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << e2e::readFile(run.hxaLog());
  EXPECT_EQ(result.stderrText.find("Cannot show the installer window"), std::string::npos)
      << result.stderrText;
  EXPECT_TRUE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

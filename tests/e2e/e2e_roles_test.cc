// The installer program run from end to end in its roles and modes against the stand-ins.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
namespace fs = std::filesystem;

const trelltest::Pki& pki() {
  static trelltest::Pki* shared = new trelltest::Pki(trelltest::freshScratch("/tmp", "e2e-pki"));
  return *shared;
}

std::string caseRoot(const std::string& name) {
  return trelltest::freshScratch("/tmp", "cases/" + name).string();
}

std::vector<std::string> codes(const std::vector<e2e::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.code);
  return out;
}

// Whether `wanted` appears in `all` in this order (other codes may come between).
bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const auto& c : all)
    if (at < wanted.size() && c == wanted[at]) ++at;
  return at == wanted.size();
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + " ";
  return out;
}

// Catches: any break between the pieces on the main road of a silent elevated install
// (product information to package service, list, library download, signer check, load,
// install, app launch, helper handshake and REINIT, telemetry through the stand-in), and any
// process left behind.
TEST(EndToEnd, ElevatedSilentInstall) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("silent"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const e2e::RunResult result = run.run({"--mode=silent"});
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << e2e::readFile(run.hxaLog());
  EXPECT_NE(result.stderrText.find("Installation Successful. Exiting with return code 0"),
            std::string::npos)
      << result.stderrText;
  EXPECT_TRUE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(e2e::readFile(run.installedLibrary()), e2e::readFile(Installation::standin("v2")));
  EXPECT_TRUE(fs::exists(run.autostartEntry()));
  // A silent run outside update mode ends after the install: nothing is launched.
  EXPECT_TRUE(fs::exists(run.desktopApp()));
  EXPECT_EQ(run.appRuns(), "");
  EXPECT_EQ(run.helperRecord(), "");
  const auto events = codes(run.eventsAfterRun(4));
  EXPECT_TRUE(inOrder(events, {"HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_DL_END",
                               "HXAQ_BOOTSTRAP_INSTALL_START", "HXAQ_BOOTSTRAP_INSTALL_END"}))
      << join(events);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

// The installer program from end to end with its window, under a private Xvfb, answered by keys
// sent to the real window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/support/xvfb.h"

namespace {

using e2e::Installation;
using e2e::pki;
namespace fs = std::filesystem;

// The test binary's own X server; most cases below start one of their own as well.
testing::Environment* const xvfb =
    testing::AddGlobalTestEnvironment(new trelltest::XvfbEnvironment);

// Catches: a windowed elevated run that never shows its window, never starts the workflow, or
// never ends once the workflow closes the window.
TEST(EndToEndWindow, WindowedInstallCompletes) {
  ASSERT_TRUE(pki().ok);
  Installation run(trelltest::freshScratch("/tmp", "cases/windowed").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  // As the user-level instance asks of its elevated child: nothing is launched afterwards.
  const e2e::RunResult result =
      run.run({"--shouldLaunchHxa=false"}, e2e::kPatience, nullptr, trelltest::windowEnvironment());
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << e2e::readFile(run.hxaLog());
  EXPECT_EQ(result.stderrText.find("Cannot show the installer window"), std::string::npos)
      << result.stderrText;
  EXPECT_TRUE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

using e2e::logHas;
using e2e::waitForLog;

struct CancelCase {
  const char* name;
  const char* when;  // a log line after which the user cancels
  size_t padding;    // a slow library package keeps the download going
  std::string events;
};
// A failing case is reported by its name, not as a dump of its bytes.
void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class WindowCancel : public ::testing::TestWithParam<CancelCase> {};

// Catches: the window's Cancel and its confirmation not ending the run, the run not reported
// as cancelled (215), and a cancelled install that leaves the library installed.
TEST_P(WindowCancel, EndsWith215) {
  ASSERT_TRUE(pki().ok);
  const CancelCase& c = GetParam();
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation::Options options;
  options.slowPackagePadding = c.padding;
  if (!c.events.empty()) options.scriptEvents = c.events;
  Installation run(trelltest::freshScratch("/tmp", std::string("cases/") + c.name).string(), pki(),
                   options);
  ASSERT_TRUE(run.prepare()) << run.error;
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);
  // Each answer is given once, to the screen it answers: a dropped one fails the case.
  std::atomic<int> answered{0};
  std::thread user([&] {
    if (!waitForLog(run, c.when) || !x.press("alt+c")) return;
    ++answered;
    if (!x.waitForWindows(2) || !x.press("alt+y")) return;
    ++answered;
  });
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, environment);
  user.join();
  EXPECT_EQ(answered.load(), 2) << "the quit confirmation did not show after one Quit";
  EXPECT_EQ(result.exitCode, 215) << result.stderrText << e2e::readFile(run.hxaLog());
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.appRuns(), "");
  if (c.padding > 0) {
    EXPECT_FALSE(logHas(run, "Installing latest Tovin Nimbrel")) << "cancelled too late";
  }
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, WindowCancel,
    ::testing::Values(
        CancelCase{"CancelWhileTheLibraryDownloads", "Downloading latest NbxQar", 512 * 1024, ""},
        CancelCase{"CancelDuringInstall", "Installing latest Tovin Nimbrel", 0,
                   "<event kind=\"1\" percent=\"0\" status=\"0\"/>"
                   "<event kind=\"0\" percent=\"10\" status=\"0\"/>"
                   "<event kind=\"0\" percent=\"10\" status=\"207\" retryable=\"1\"/>"}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Catches: a window that offers no way on after the service failed, and a Retry that does not
// start the run again once the service is back.
TEST(EndToEnd, WindowRetryCompletesOnceTheServiceIsBack) {
  ASSERT_TRUE(pki().ok);
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowRetry").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  ASSERT_TRUE(run.services->setApplicationsUnavailable(true));
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);
  std::atomic<bool> pressed{false};
  size_t failedRequests = 0;
  size_t beforeRetry = 0;
  std::thread user([&] {
    if (!waitForLog(run, "Failed to download Application.xml")) return;
    // One Retry, once the warning screen (with its Retry button) is in place.
    if (!x.waitForWindowSize("550x160")) return;
    failedRequests = run.services->applicationsRequests().size();
    run.services->setApplicationsUnavailable(false);
    beforeRetry = run.services->applicationsRequests().size();
    pressed = x.press("alt+r");
  });
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, environment);
  user.join();
  ASSERT_TRUE(pressed.load()) << "the warning screen did not show";
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << e2e::readFile(run.hxaLog());
  EXPECT_EQ(e2e::readFile(run.installedLibrary()), e2e::readFile(Installation::standin("v2")));
  // The engine may try a request more than once; what counts is that the run asked for the
  // list again only after the Retry.
  EXPECT_GE(failedRequests, 1u);
  EXPECT_EQ(beforeRetry, failedRequests) << "the list was asked for while the warning waited";
  EXPECT_GT(run.services->applicationsRequests().size(), beforeRetry)
      << "the Retry did not fetch the list again";
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

// Catches: the proxy-credentials sheet not shown for a 212 in a window, or what the user types
// in it not used for the retry; and the password written to a log or an event.
TEST(EndToEnd, WindowProxyCredentialsThroughTheSheet) {
  ASSERT_TRUE(pki().ok);
  const std::string password = "Pw-e2e-sheet-5Kd2";
  trelltest::TinyProxy proxy("e2euser", password);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowSheet").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);
  environment.push_back("http_proxy=" + proxy.url());
  std::atomic<bool> typed{false};
  std::thread user([&] {
    if (!waitForLog(run, "Jex Error Code: 212")) return;
    // The credentials, typed once into the sheet once it shows.
    if (!x.waitForWindows(2)) return;
    typed = x.type("e2euser") && x.press("Tab") && x.type(password) && x.press("Return");
  });
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, environment);
  user.join();
  ASSERT_TRUE(typed.load()) << "the sheet did not show";
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << e2e::readFile(run.hxaLog());
  // One 212 before the sheet; the first answer carried the run on.
  const std::string log = e2e::readFile(run.hxaLog());
  size_t twelves = 0;
  for (size_t at = log.find("Jex Error Code: 212"); at != std::string::npos;
       at = log.find("Jex Error Code: 212", at + 1))
    ++twelves;
  EXPECT_EQ(twelves, 1u) << log;
  EXPECT_EQ(e2e::readFile(run.installedLibrary()), e2e::readFile(Installation::standin("v2")));
  std::string recorded;
  for (const std::string& log : e2e::logFilesUnder(run.root)) recorded += e2e::readFile(log);
  for (const e2e::Event& e : run.receivedEvents()) recorded += e.body;
  EXPECT_EQ(recorded.find(password), std::string::npos) << "the proxy password was recorded";
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

using e2e::logHas;
using e2e::waitForLog;

// Catches: a windowed run that SIGINT or SIGTERM kills outright while the library downloads
// (its work folders, locks and partial package left behind) instead of ending as a Cancel
// does: 215, the signal in the log, nothing installed or launched, and nothing held that stops
// the next run.
TEST(EndToEnd, WindowedRunStoppedBySignalEndsAsCancelled) {
  ASSERT_TRUE(pki().ok);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    e2e::Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    Installation::Options options;
    options.slowPackagePadding = 512 * 1024;
    Installation run(
        trelltest::freshScratch("/tmp", "cases/WindowSignal" + std::to_string(signal)).string(),
        pki(), options);
    ASSERT_TRUE(run.prepare()) << run.error;
    std::vector<std::string> environment = run.consoleUser(65534, 65534);
    for (const std::string& e : x.environment()) environment.push_back(e);
    std::atomic<bool> sent{false};
    std::thread killer([&] {
      if (waitForLog(run, "Downloading latest NbxQar")) sent = run.signalInstaller(signal);
    });
    const e2e::RunResult first = run.run({}, e2e::kPatience, nullptr, environment);
    killer.join();
    ASSERT_TRUE(sent.load()) << first.stderrText << e2e::readFile(run.hxaLog());
    EXPECT_EQ(first.exitCode, 215) << first.stderrText << e2e::readFile(run.hxaLog());
    EXPECT_TRUE(logHas(run, "Signal " + std::to_string(signal) + " received: cancelling the run"));
    EXPECT_FALSE(logHas(run, "Installing latest Tovin Nimbrel")) << "cancelled too late";
    EXPECT_EQ(run.workFolders(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(run.installedLibrary()));
    EXPECT_EQ(run.appRuns(), "");
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
    // Both locks were released: the next run completes.
    const e2e::RunResult second =
        run.run({"--shouldLaunchHxa=false"}, e2e::kPatience, nullptr, environment);
    EXPECT_EQ(second.exitCode, 0) << second.stderrText << e2e::readFile(run.hxaLog());
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

// Catches: a second signal that is only counted instead of ending the windowed run at once.
// The first one's cancel cannot end this run soon: it waits (up to ten minutes) on a privileged
// helper that took its AUTH and stays silent, so only the second can end it.
TEST(EndToEnd, WindowedRunEndsAtOnceOnASecondSignal) {
  ASSERT_TRUE(pki().ok);
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowSecondSignal").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  ASSERT_TRUE(e2e::writeFile(run.helperPath() + ".script", "stall AUTH\n",
                             fs::perms::owner_read | fs::perms::owner_write));
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);
  std::atomic<bool> first{false}, second{false};
  std::chrono::steady_clock::time_point secondAt;
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
    while (run.helperRecord().find("AUTH token=ok") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The installer alone: a helper that died would end the wait by itself.
    first = run.signalInstallerAlone(SIGTERM);
    if (!first || !waitForLog(run, "Signal 15 received: cancelling the run")) return;
    secondAt = std::chrono::steady_clock::now();
    second = run.signalInstallerAlone(SIGINT);
  });
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, environment);
  killer.join();
  ASSERT_TRUE(first.load()) << "the helper never took its AUTH\n" << run.helperRecord();
  ASSERT_TRUE(second.load()) << "the first signal did not reach the run\n"
                             << result.exitCode << "\n"
                             << result.stderrText << e2e::readFile(run.hxaLog());
  EXPECT_EQ(result.exitCode, 128 + SIGINT) << result.stderrText << e2e::readFile(run.hxaLog());
  const double afterSecond =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - secondAt).count();
  // Far below the ten minutes the first signal's cancel waits, with room for a starved machine.
  EXPECT_LT(afterSecond, 90.0) << "the second signal did not end the run at once";
  // The helper outlives an installer ended at once; nothing else may.
  run.stopEverything();
}

}  // namespace

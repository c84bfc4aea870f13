// The installer program stopped by the signals a terminal, a session or a service manager sends,
// at the steps where a run waits on something else: each must end as a Cancel would (or, once
// everything is installed, as the success it is), leaving no work folder, pipe or process.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
namespace fs = std::filesystem;

using e2e::pki;

std::string caseRoot(const std::string& name) {
  return trelltest::freshScratch("/tmp", "cases/" + name).string();
}

struct PhaseCase {
  const char* name;
  const char* marker;  // the run's log line after which the signal comes
};
// A failing case is reported by its name, not as a dump of its bytes.
void PrintTo(const PhaseCase& c, std::ostream* out) { *out << c.name; }

class HangUp : public ::testing::TestWithParam<PhaseCase> {};

// Catches: a closed terminal or SSH session (SIGHUP to the run's process group) killing the run
// outright, saying nothing and leaving its work folders behind.
TEST_P(HangUp, SilentRunEndsAsCancelled) {
  ASSERT_TRUE(pki().ok);
  const PhaseCase& c = GetParam();
  Installation::Options options;
  // The library's package takes seconds: the hang-up comes before the install.
  options.slowPackagePadding = 192 * 1024;
  Installation run(caseRoot(std::string("HangUp") + c.name), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  std::atomic<bool> sent{false};
  std::thread terminal([&] {
    if (e2e::waitForLog(run, c.marker)) sent = run.signalInstaller(SIGHUP);
  });
  const e2e::RunResult result = run.run({"--mode=silent"});
  terminal.join();
  ASSERT_TRUE(sent.load()) << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(result.exitCode, 215) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_TRUE(e2e::logHas(run, "Signal 1 received: cancelling the run"));
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, HangUp,
    ::testing::Values(PhaseCase{"AtTheLock", "Bootstrapper Lock acquired"},
                      PhaseCase{"InTheLibraryDownload", "Downloading latest NbxQar"}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

class SignalInHandshake : public ::testing::TestWithParam<int> {};

// Catches: a signal during the helper handshake (after the install) that is waited out for the
// handshake's hour, kills the run leaving the helper and its pipes, or calls a completed install
// cancelled (215).
TEST_P(SignalInHandshake, EndsAsTheSuccessItIs) {
  ASSERT_TRUE(pki().ok);
  const int signal = GetParam();
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation run(caseRoot("InHandshake" + std::to_string(signal)), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  // The helper opens its pipes and stays silent: the installer waits for its SYNC.
  ASSERT_TRUE(e2e::writeFile(run.helperPath() + ".script", "first NONE\n",
                             fs::perms::owner_read | fs::perms::owner_write));
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);
  std::atomic<bool> ended{false};
  std::atomic<bool> sent{false};
  std::chrono::steady_clock::time_point sentAt;
  std::thread terminal([&] {
    while (!ended.load()) {
      if (run.helperRecord().find("OPENED") != std::string::npos) {
        sentAt = std::chrono::steady_clock::now();
        sent = run.signalInstaller(signal);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, environment);
  ended = true;
  terminal.join();
  ASSERT_TRUE(sent.load()) << run.helperRecord() << trelltest::readAll(run.hxaLog());
  const double afterSignal =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sentAt).count();
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_LT(afterSignal, 60.0) << "the run waited on the silent helper";
  EXPECT_TRUE(e2e::logHas(run, "received after the install completed: ending the run"));
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  EXPECT_EQ(e2e::fifos(run), std::vector<std::string>());
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_EQ(run.stopEverything(), 0) << "the helper or another process was left behind";
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, SignalInHandshake, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "HangUp");
                         });

// Catches: a Ctrl-C during the library's signature check (which reaches the signer tool too)
// reported as an untrusted library (42) instead of a cancelled run. The bundle's signer tool
// waits first, so that the signal comes while it runs.
TEST(EndToEnd, GroupInterruptDuringTheSignerCheckEndsAsCancelled) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("InterruptedCheck"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string tool = run.bundle() + "/Contents/MacOS/trell-codesign";
  const std::string started = run.root + "/signer-started";
  ASSERT_EQ(::rename(tool.c_str(), (tool + ".real").c_str()), 0);
  ASSERT_TRUE(e2e::writeFile(
      tool, "#!/bin/sh\n: > '" + started + "'\nsleep 60\nexec '" + tool + ".real' \"$@\"\n",
      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
          fs::perms::others_read | fs::perms::others_exec));
  std::atomic<bool> sent{false};
  std::thread terminal([&] {
    const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(started)) sent = run.signalInstaller(SIGINT);
  });
  const e2e::RunResult result = run.run({"--mode=silent"});
  terminal.join();
  ASSERT_TRUE(sent.load()) << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(result.exitCode, 215) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_NE(result.stderrText.find("Installer returning with erro code 215"), std::string::npos)
      << result.stderrText;
  EXPECT_FALSE(e2e::logHas(run, "could not get the CANameChain"))
      << "the killed tool was taken for an unsigned library";
  EXPECT_TRUE(e2e::logHas(run, "the signer tool did not finish its check"));
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: a signal in the run's first moments, before its handlers exist, that ends it by the
// default action (143, without a line, its start half made) or is held for ever and never taken
// (the run installs and ends 0): it must end the run as cancelled, 215 with its line. The signal
// comes 1 ms after the exec; the installer starts with the stop signals held, as its main holds
// them from its first instruction, so that the dynamic loader's milliseconds before that
// instruction (when no program can take a signal) do not decide the case.
TEST(EndToEnd, ASignalOneMillisecondAfterExecEndsAsCancelled) {
  ASSERT_TRUE(pki().ok);
  Installation::Options options;
  // The library's package takes seconds: nothing is installed before the signal is taken.
  options.slowPackagePadding = 192 * 1024;
  Installation run(caseRoot("AtExec"), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  run.stopSignalsHeldAtExec = true;
  std::atomic<bool> sent{false};
  std::thread terminal([&] {
    const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
    // The exec is seen as the child's program becoming the installer.
    auto execed = [&run](pid_t pid) {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == run.executable();
    };
    pid_t pid = -1;
    while ((pid = run.installer()) <= 0 || !execed(pid)) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sent = kill(pid, SIGTERM) == 0;
  });
  const e2e::RunResult result = run.run({"--mode=silent"});
  terminal.join();
  ASSERT_TRUE(sent.load()) << result.stderrText;
  EXPECT_EQ(result.exitCode, 215) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_TRUE(e2e::logHas(run, "Signal 15 received: cancelling the run"))
      << trelltest::readAll(run.hxaLog());
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: an update run waiting (up to an hour) for its desktop app to open the pipe that a
// SIGTERM does not end, and the pipes it made left behind when it does end.
TEST(EndToEnd, UpdateRunWaitingForItsDesktopAppEndsOnATerm) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("UpdateWaiting"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string pipe = "hxa-e2e-nobody-there";
  const pid_t installer =
      run.spawn(run.executable(), {"--mode=update", "--hxaPipeName=" + pipe}, "update.out");
  ASSERT_GT(installer, 0);
  // Waiting: its pipe pair made, nobody at the other end.
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  auto waiting = [&] {
    const std::vector<std::string> made = e2e::fifos(run);
    return std::count(made.begin(), made.end(), pipe + "_IN") == 1 &&
           std::count(made.begin(), made.end(), pipe + "_OUT") == 1;
  };
  while (!waiting() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(waiting()) << trelltest::readAll(run.hxaLog())
                         << trelltest::readAll(run.root + "/update.out");
  ASSERT_EQ(kill(installer, SIGTERM), 0);
  // A sound run ends within moments; the broken one waited out the hour.
  EXPECT_EQ(run.waitFor(installer, std::chrono::seconds(120)), 215)
      << trelltest::readAll(run.root + "/update.out") << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(e2e::fifos(run), std::vector<std::string>());
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

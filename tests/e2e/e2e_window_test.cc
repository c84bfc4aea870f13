// The installer program from end to end with its window, under a private Xvfb, answered by keys
// sent to the real window.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <sstream>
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
  // As the user-level instance asks of its elevated child through sudo: nothing is launched
  // afterwards, and the window is the user's.
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : trelltest::windowEnvironment()) environment.push_back(e);
  const e2e::RunResult result =
      run.run({"--shouldLaunchHxa=false"}, e2e::kPatience, nullptr, environment);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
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
  const char* key = "alt+c";  // what the user cancels with
};
// A failing case is reported by its name, not as a dump of its bytes.
void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class WindowCancel : public ::testing::TestWithParam<CancelCase> {};

// Catches: the window's Cancel (or Escape) and its confirmation not ending the run, the run not
// reported as cancelled (215), and a cancelled install that leaves the library installed.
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
    // The workflow's first steps run while the window comes up: the user acts once it shows.
    if (!waitForLog(run, "The installer window is up") || !waitForLog(run, c.when) ||
        !x.press(c.key))
      return;
    ++answered;
    if (!x.waitForWindows(2) || !x.press("alt+y")) return;
    ++answered;
  });
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, environment);
  user.join();
  EXPECT_EQ(answered.load(), 2) << "the quit confirmation did not show after one Quit";
  EXPECT_EQ(result.exitCode, 215) << result.stderrText << trelltest::readAll(run.hxaLog());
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
        // The download outlasts the window's start on a starved machine (32 s at nginx's rate).
        CancelCase{"CancelWhileTheLibraryDownloads", "Downloading latest NbxQar", 2048 * 1024, ""},
        // Escape on the window does what its Cancel button does.
        CancelCase{"EscapeWhileTheLibraryDownloads", "Downloading latest NbxQar", 2048 * 1024, "",
                   "Escape"},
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
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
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
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
  // One 212 before the sheet; the first answer carried the run on.
  const std::string log = trelltest::readAll(run.hxaLog());
  size_t twelves = 0;
  for (size_t at = log.find("Jex Error Code: 212"); at != std::string::npos;
       at = log.find("Jex Error Code: 212", at + 1))
    ++twelves;
  EXPECT_EQ(twelves, 1u) << log;
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  std::string recorded;
  for (const std::string& log : e2e::logFilesUnder(run.root)) recorded += trelltest::readAll(log);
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
    ASSERT_TRUE(sent.load()) << first.stderrText << trelltest::readAll(run.hxaLog());
    EXPECT_EQ(first.exitCode, 215) << first.stderrText << trelltest::readAll(run.hxaLog());
    EXPECT_TRUE(logHas(run, "Signal " + std::to_string(signal) + " received: cancelling the run"));
    EXPECT_FALSE(logHas(run, "Installing latest Tovin Nimbrel")) << "cancelled too late";
    EXPECT_EQ(run.workFolders(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(run.installedLibrary()));
    EXPECT_EQ(run.appRuns(), "");
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
    // Both locks were released: the next run completes.
    const e2e::RunResult second =
        run.run({"--shouldLaunchHxa=false"}, e2e::kPatience, nullptr, environment);
    EXPECT_EQ(second.exitCode, 0) << second.stderrText << trelltest::readAll(run.hxaLog());
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

// Catches: a second signal that is only counted instead of ending the windowed run at once.
// The first one's cancel cannot end this run soon: the library holds its install (up to two
// minutes) and the run waits for it to return, so only the second can end it.
TEST(EndToEnd, WindowedRunEndsAtOnceOnASecondSignal) {
  ASSERT_TRUE(pki().ok);
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  const std::string root = trelltest::freshScratch("/tmp", "cases/WindowSecondSignal").string();
  Installation::Options options;
  options.scriptEvents += "<wait for=\"" + root + "/never\"/>";
  Installation run(root, pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);
  std::atomic<bool> first{false}, second{false};
  std::chrono::steady_clock::time_point secondAt;
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
    while (trelltest::readAll(run.libraryRecord()).find("waiting for") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    first = run.signalInstallerAlone(SIGTERM);
    if (!first || !waitForLog(run, "Signal 15 received: cancelling the run")) return;
    secondAt = std::chrono::steady_clock::now();
    second = run.signalInstallerAlone(SIGINT);
  });
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, environment);
  killer.join();
  ASSERT_TRUE(first.load()) << "the library never held its install\n"
                            << trelltest::readAll(run.libraryRecord());
  ASSERT_TRUE(second.load()) << "the first signal did not reach the run\n"
                             << result.exitCode << "\n"
                             << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(result.exitCode, 128 + SIGINT) << result.stderrText << trelltest::readAll(run.hxaLog());
  const double afterSecond =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - secondAt).count();
  // Far below the two minutes the first signal's cancel waits, with room for a starved machine.
  EXPECT_LT(afterSecond, 90.0) << "the second signal did not end the run at once";
  run.stopEverything();
}

}  // namespace

namespace {

using e2e::logHas;
using e2e::waitForLog;

// A helper of ours run as `uid` on `display`; it is up once it printed its first line.
class AsUser {
 public:
  AsUser(const std::string& program, const std::vector<std::string>& args, uid_t uid,
         const std::string& display, const std::string& authority = "") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string displayVar = "DISPLAY=" + display;
    std::string authorityVar = "XAUTHORITY=" + authority;
    char* envp[] = {displayVar.data(), authority.empty() ? nullptr : authorityVar.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
      execve(argv[0], argv.data(), envp);
      _exit(127);
    }
    close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    up_ = pid_ > 0 && poll(&p, 1, 60000) > 0 && read(out[0], &c, 1) == 1;
    close(out[0]);
  }
  ~AsUser() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }

 private:
  pid_t pid_ = -1;
  bool up_ = false;
};

// The lines of a record whose ids are not all `uid`.
std::vector<std::string> linesNotBy(const std::string& record, uid_t uid) {
  std::vector<std::string> out;
  std::istringstream lines(record);
  const std::string id = std::to_string(uid);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    bool other = false;
    for (std::string w, last; words >> w; last = w)
      if ((last == "uid" || last == "euid") && w != id) other = true;
    if (other) out.push_back(line);
  }
  return out;
}

// Catches: the window run inside the root process (or any root process), where the module the
// console user's settings manager names is loaded as root and the accessibility bus address the
// user put on the root window makes root run the user's program; and the toolkit mapped into the
// root process. Each may run as the console user: that is their own session. The caller's
// NO_AT_BRIDGE reaches only root, never the window, so the bridge is not what hides the fault.
TEST(EndToEnd, WhatTheDisplayOffersRunsAsTheConsoleUserNeverAsRoot) {
  ASSERT_TRUE(pki().ok);
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowDisplayOffers").string(), pki(),
                   {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const fs::path probe = trelltest::freshScratch("/tmp", "window-probe");
  fs::permissions(probe, fs::perms::all);
  const fs::path module = probe / "module.so";
  ASSERT_TRUE(e2e::copyFile(e2e::binaryDir() + "/tests/e2e/libgtk_module_probe.so", module));
  const fs::path script = probe / "atspi.sh";
  ASSERT_TRUE(e2e::writeFile(script.string(),
                             "#!/bin/sh\necho \"ran as uid $(id -u) euid $(id -u)\" >> " +
                                 (probe / "atspi.runs").string() + "\n",
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec));
  for (const fs::path& record : {fs::path(module.string() + ".loads"), probe / "atspi.runs"})
    ASSERT_TRUE(e2e::writeFile(record.string(), "", fs::perms::all));
  AsUser session(e2e::binaryDir() + "/tests/e2e/xsettings_manager",
                 {module.string(), "unixexec:path=" + script.string()}, 65534, x.display);
  ASSERT_TRUE(session.up()) << "the settings manager did not start";

  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);
  std::string maps;
  std::thread look([&] {
    if (!x.waitForWindows(1)) return;
    maps = e2e::readProcFile("/proc/" + std::to_string(run.installer()) + "/maps");
  });
  const e2e::RunResult result =
      run.run({"--shouldLaunchHxa=false"}, e2e::kPatience, nullptr, environment);
  look.join();
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());

  const std::string loads = trelltest::readAll(module.string() + ".loads");
  const std::string runs = trelltest::readAll((probe / "atspi.runs").string());
  EXPECT_EQ(linesNotBy(loads, 65534), std::vector<std::string>()) << loads;
  EXPECT_EQ(linesNotBy(runs, 65534), std::vector<std::string>()) << runs;
  // The display's offers were taken: without them the case would show nothing.
  EXPECT_NE(loads.find("uid 65534 euid 65534"), std::string::npos) << "the module was not loaded";
  EXPECT_NE(runs.find("ran as uid 65534"), std::string::npos) << "the bus address was not used";

  ASSERT_FALSE(maps.empty()) << "the root process was not seen with its window up";
  for (const char* library : {"libgtk", "libgdk", "libX11"})
    EXPECT_EQ(maps.find(library), std::string::npos) << "root maps " << library;
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: a run that goes on without its window (or hangs) once the window process is killed,
// that is not reported as cancelled, or that leaves its locks, work folders or window behind.
TEST(EndToEnd, WindowKilledDuringTheDownloadEndsAsCancelled) {
  ASSERT_TRUE(pki().ok);
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation::Options options;
  // The download outlasts the window's start on a starved machine.
  options.slowPackagePadding = 2048 * 1024;
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowKilled").string(), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);
  std::atomic<bool> killed{false};
  std::chrono::steady_clock::time_point killedAt;
  std::thread killer([&] {
    // Killed once it is up: before, the run ends as one whose window could not be shown.
    if (!waitForLog(run, "The installer window is up") ||
        !waitForLog(run, "Downloading latest NbxQar"))
      return;
    const pid_t window = e2e::windowProcessOf(run.installer());
    killedAt = std::chrono::steady_clock::now();
    killed = window > 0 && kill(window, SIGKILL) == 0;
  });
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, environment);
  const auto ended = std::chrono::steady_clock::now();
  killer.join();
  ASSERT_TRUE(killed.load()) << "no window process to kill\n" << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(result.exitCode, 215) << result.stderrText << trelltest::readAll(run.hxaLog());
  // Seconds on an idle machine; the bound leaves room for a starved one.
  EXPECT_LT(std::chrono::duration<double>(ended - killedAt).count(), 60.0);
  EXPECT_TRUE(logHas(run, "Ending the window session: the window process ended"));
  EXPECT_FALSE(logHas(run, "Installing latest Tovin Nimbrel")) << "cancelled too late";
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.appRuns(), "");
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  // Both locks were released: the next run completes.
  const e2e::RunResult second = run.run({"--mode=silent", "--shouldLaunchHxa=false"});
  EXPECT_EQ(second.exitCode, 0) << second.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: a message from the window that root acts on although it is malformed, or that does
// not end the run as cancelled with its log line. The window program is replaced by a stand-in
// that answers the first screen with a kind no window may send.
TEST(EndToEnd, AMalformedMessageFromTheWindowEndsAsCancelled) {
  ASSERT_TRUE(pki().ok);
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowMalformed").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string window = run.bundle() + "/Contents/MacOS/TrellWindow";
  ASSERT_TRUE(e2e::copyFile(e2e::binaryDir() + "/tests/app/scripted_window", window));
  ASSERT_TRUE(e2e::writeFile(window + ".script", "malformed\n",
                             fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read));
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, run.consoleUser(65534, 65534));
  EXPECT_EQ(result.exitCode, 215) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_TRUE(
      logHas(run, "Ending the window session: malformed message from the window: unknown kind"))
      << trelltest::readAll(run.hxaLog());
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: a window that cannot reach its display ending other than as before: -1 and the line
// that says why.
TEST(EndToEnd, NoDisplayEndsMinusOneAsBefore) {
  ASSERT_TRUE(pki().ok);
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowNoDisplay").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  environment.push_back("DISPLAY=:2147483");
  const e2e::RunResult result = run.run({}, e2e::kPatience, nullptr, environment);
  EXPECT_EQ(result.exitCode, 255) << result.stderrText;
  EXPECT_NE(result.stderrText.find("Cannot show the installer window: cannot open display "
                                   "':2147483'"),
            std::string::npos)
      << result.stderrText;
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

using e2e::logHas;

// The module probe and the settings manager that names it, as the console user's session
// offers them on `x`; "<module>.loads" records each load.
struct DisplayOffers {
  // `authority`: the user's own copy of the display's cookie, else the server's file.
  DisplayOffers(const e2e::Xvfb& x, uid_t uid, const std::string& authority = "") {
    probe = trelltest::freshScratch("/tmp", "window-probe-" + std::to_string(getpid()));
    fs::permissions(probe, fs::perms::all);
    module = probe / "module.so";
    ok = e2e::copyFile(e2e::binaryDir() + "/tests/e2e/libgtk_module_probe.so", module) &&
         e2e::writeFile(loadsPath(), "", fs::perms::all);
    if (ok)
      session =
          std::make_unique<AsUser>(e2e::binaryDir() + "/tests/e2e/xsettings_manager",
                                   std::vector<std::string>{module.string(), "unix:path=/"}, uid,
                                   x.display, authority.empty() ? x.authority : authority);
    ok = ok && session->up();
  }
  std::string loadsPath() const { return module.string() + ".loads"; }
  std::string loads() const { return trelltest::readAll(loadsPath()); }
  fs::path probe, module;
  std::unique_ptr<AsUser> session;
  bool ok = false;
};

// Catches: root, with no user named as the one who asked for elevation (su keeps DISPLAY and
// XAUTHORITY from the desktop's user), running the window itself on that user's display, where
// the module the user's settings manager names is loaded as root. The display is the user's by
// its authority file; the window must run as that user.
TEST(EndToEndIsolation, AnotherUsersDisplayIsNeverRootsWithoutAUserNamed) {
  ASSERT_TRUE(pki().ok);
  const fs::path authority =
      trelltest::freshScratch("/tmp", "window-authority-65534") / "Xauthority";
  ASSERT_TRUE(e2e::writeAuthority(authority.string(), 65534, 65534));
  e2e::Xvfb x(authority.string());
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  DisplayOffers offers(x, 65534);
  ASSERT_TRUE(offers.ok) << "the settings manager did not start";
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowOthersDisplay").string(), pki(),
                   {});
  ASSERT_TRUE(run.prepare()) << run.error;
  // Root's own shell: no SUDO_UID, no PKEXEC_UID.
  const e2e::RunResult result =
      run.run({"--shouldLaunchHxa=false"}, e2e::kPatience, nullptr, x.environment());
  const std::string loads = offers.loads();
  EXPECT_EQ(linesNotBy(loads, 65534), std::vector<std::string>()) << loads;
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_NE(loads.find("uid 65534 euid 65534"), std::string::npos) << "the window did not show";
  EXPECT_TRUE(logHas(run, "Started the installer window (pid "));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: root, with no user named, running the window itself on a desktop user's session whose
// X server is root's (as display managers start it), with or without root's own copy of the
// display's cookie (su with pam_xauth hands root one): the module that user's settings manager
// names loaded as root. Nothing tells root whose the display is: the run ends -1 and says so.
TEST(EndToEndIsolation, ARootServerOfAUsersSessionIsNeverRoots) {
  ASSERT_TRUE(pki().ok);
  for (const bool rootsCookie : {true, false}) {
    SCOPED_TRACE(rootsCookie ? "root's copy of the cookie" : "no cookie");
    const fs::path cookies = trelltest::freshScratch("/tmp", "window-root-server");
    fs::permissions(cookies, fs::perms::all);
    const std::string server = rootsCookie ? (cookies / "root.Xauthority").string() : "";
    const std::string user = (cookies / "user.Xauthority").string();
    if (rootsCookie) {
      ASSERT_TRUE(e2e::writeAuthority(server, 0, 0));
      ASSERT_TRUE(e2e::copyFile(server, user));
      ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
      fs::permissions(user, fs::perms::owner_read | fs::perms::owner_write);
    }
    e2e::Xvfb x(server);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    DisplayOffers offers(x, 65534, rootsCookie ? user : "");
    ASSERT_TRUE(offers.ok) << "the settings manager did not start";
    Installation run(trelltest::freshScratch("/tmp", "cases/WindowRootServer").string(), pki(), {});
    ASSERT_TRUE(run.prepare()) << run.error;
    const e2e::RunResult result =
        run.run({"--shouldLaunchHxa=false"}, e2e::kPatience, nullptr, x.environment());
    EXPECT_EQ(offers.loads(), "");
    EXPECT_EQ(result.exitCode, 255) << result.stderrText;
    EXPECT_NE(result.stderrText.find("Cannot show the installer window: cannot tell whose "
                                     "display " +
                                     x.display + " is: "),
              std::string::npos)
        << result.stderrText;
    EXPECT_FALSE(fs::exists(run.installedLibrary()));
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

// Catches: a windowed run whose console user is root (root's own display, no user named) that
// installs fully and then ends -1 on the fatal screen because the desktop app is not started as
// root, where the same run silent ends 0; or the desktop app started as root. The display is
// root's by the login manager's record of root's session on it.
TEST(EndToEndIsolation, ARootConsoleUsersWindowedRunEndsAsTheSilentOne) {
  ASSERT_TRUE(pki().ok);
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowRootConsole").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  ASSERT_TRUE(
      e2e::writeFile(run.root + "/run/systemd/sessions/c1",
                     "UID=0\nUSER=root\nSTATE=active\nTYPE=x11\nDISPLAY=" + x.display + "\n",
                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read));
  e2e::writeFile(run.desktopApp() + ".runs", "", fs::perms::all);
  const e2e::RunResult windowed = run.run({}, e2e::kPatience, nullptr, x.environment());
  EXPECT_EQ(windowed.exitCode, 0) << windowed.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_TRUE(logHas(run, "Not launching Tovin Nimbrel: the console user is root"));
  EXPECT_EQ(run.appRuns(), "");
  EXPECT_TRUE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// The installer run from root's interactive shell: on a terminal of its own that it holds as its
// controlling terminal; `watch` runs beside it with its pid once it runs.
struct TerminalRun {
  int exitCode = -1000;
  std::string output;  // what reached the terminal
};
TerminalRun runOnTerminal(Installation& run, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnvironment,
                          const std::function<void(pid_t)>& watch) {
  TerminalRun result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
  const std::string slave = ptsname(master);
  std::vector<std::string> all{run.executable()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e)
    if (e2e::inherited(*e)) envText.push_back(*e);
  envText.push_back("TRELL_ROOT=" + run.root);
  envText.insert(envText.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    // Opened by a session leader without one, the terminal becomes its controlling terminal.
    const int tty = ::open(slave.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(125);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) {
    close(master);
    return result;
  }
  std::thread watcher([&] { watch(pid); });
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  int status = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
  }
  watcher.join();
  close(master);
  return result;
}

// What /proc shows of a process: whether it leads its session, its controlling terminal and
// which of its descriptors are terminals.
struct Isolation {
  bool seen = false;
  bool leadsSession = false;
  std::string tty;
  std::vector<std::string> terminals;
};
Isolation isolationOf(pid_t pid) {
  Isolation out;
  const std::string stat = e2e::readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(stat.substr(close + 2));
  std::string state, parent, group, session;
  rest >> state >> parent >> group >> session >> out.tty;
  out.leadsSession = session == std::to_string(pid);
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string target = fs::read_symlink(it->path(), ec).string();
    if (target.rfind("/dev/pts/", 0) == 0 || target.rfind("/dev/tty", 0) == 0 ||
        target == "/dev/ptmx" || target == "/dev/console")
      out.terminals.push_back(it->path().filename().string() + " -> " + target);
  }
  out.seen = !out.tty.empty();
  return out;
}

// Catches: a window process (the console user's) that stays in the session of root's shell with
// root's terminal as its controlling terminal, or holds a descriptor of it, from where it can
// push a line into root's shell (TIOCSTI) once the run is over; and a child it leaves behind
// that outlives the run. Its standard output and error belong in the run's log, not on root's
// terminal. The window program is the scripted stand-in, which leaves such a child.
TEST(EndToEndIsolation, TheWindowKeepsNothingOfRootsTerminal) {
  ASSERT_TRUE(pki().ok);
  Installation run(trelltest::freshScratch("/tmp", "cases/WindowTerminal").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string window = run.bundle() + "/Contents/MacOS/TrellWindow";
  ASSERT_TRUE(e2e::copyFile(e2e::binaryDir() + "/tests/app/scripted_window", window));
  // The record goes where the window's user may write.
  const std::string records = run.root + "/window-records";
  std::error_code ec;
  fs::create_directories(records, ec);
  fs::permissions(records, fs::perms::all, ec);
  ASSERT_TRUE(e2e::writeFile(window + ".script", "linger " + records + "/record\n",
                             fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read));
  Isolation seen;
  const TerminalRun result = runOnTerminal(
      run, {"--shouldLaunchHxa=false"}, run.consoleUser(65534, 65534), [&](pid_t installer) {
        const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
        while (std::chrono::steady_clock::now() < until) {
          const pid_t w = e2e::windowProcessOf(installer);
          // Seen once it has written its record: it runs the stand-in by then.
          if (w > 0 && fs::exists(records + "/record.child")) {
            seen = isolationOf(w);
            if (seen.seen) return;
          }
          if (kill(installer, 0) != 0) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
  ASSERT_TRUE(seen.seen) << "the window process was not seen\n" << result.output;
  EXPECT_TRUE(seen.leadsSession) << "the window is in root's session";
  EXPECT_EQ(seen.tty, "0") << "the window has a controlling terminal";
  EXPECT_EQ(seen.terminals, std::vector<std::string>()) << "the window holds a terminal";
  EXPECT_EQ(result.exitCode, 0) << result.output << trelltest::readAll(run.hxaLog());
  // What the window says goes to the log, with its prefix.
  EXPECT_EQ(result.output.find("scripted window"), std::string::npos) << result.output;
  EXPECT_TRUE(logHas(run, "TrellWindow: scripted window: started"));
  const pid_t left = std::atoi(trelltest::readAll(records + "/record.child").c_str());
  ASSERT_GT(left, 0);
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  auto alive = [left] {
    const std::string stat = e2e::readProcFile("/proc/" + std::to_string(left) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  while (alive() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the window's child outlived the run";
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

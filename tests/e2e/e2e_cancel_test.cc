// A cancel is final: the installer program cancelled at each step of its workflow, from the
// applications list to the launch, by a signal to root, the window's Cancel or the window process
// killed, silent and with its window (held before it is up, and up). A cancel before the install
// started ends the run with 215 and nothing installed, one after the install completed with 0;
// a window that never shows ends it with -1 and nothing installed; nothing is left behind.
//
// Each step is held by a part of the run's surroundings (a service sending slowly, a signer tool
// or a library that waits for a file, a helper that stays silent, a stopped display server) and
// found by the run's own log lines or records, never by a sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
using e2e::logHas;
using e2e::pki;
namespace fs = std::filesystem;

enum class Point {
  ApplicationsList,
  LibraryDownload,
  SignatureCheck,
  LibraryLoaded,
  Installing,
  HelperHandshake,
  Launch
};
enum class Window { Silent, HeldBeforeItIsUp, Up };
enum class Cancel { SignalToRoot, WindowsCancel, WindowKilled };

struct CancelCase {
  const char* name;
  Point point;
  Window window;
  Cancel cancel;
  int code;  // as the shell sees it: -1 reads 255
  bool installed;
};
void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

// The file whose making lets a held signer tool or library go on.
std::string release(const std::string& root) { return root + "/release"; }

// What holds the run at `point`, in its stand-ins' options.
void hold(Point point, Window window, const std::string& root, Installation::Options& options) {
  const std::string waitForRelease = "<wait for=\"" + release(root) + "\"/>";
  switch (point) {
    case Point::ApplicationsList:
      // The list (about 1 KiB) takes half a minute.
      options.applicationsRate = 32;
      return;
    case Point::LibraryDownload:
      // 32 s at nginx's rate: longer than a window's start on a starved machine.
      options.slowPackagePadding = 2048 * 1024;
      return;
    case Point::LibraryLoaded:
      // A window held before it is up holds the install's screen itself: the library, once
      // started, installs at once.
      if (window == Window::HeldBeforeItIsUp) return;
      [[fallthrough]];
    case Point::Installing:
      // The library holds its install before its first callback.
      options.scriptEvents = waitForRelease + options.scriptEvents;
      return;
    default: return;
  }
}

// What holds the run at `point` once its bundle is laid out.
bool holdInTheBundle(Point point, Installation& run) {
  if (point == Point::SignatureCheck) {
    // The signer tool says it started, then waits for the release.
    const std::string tool = run.bundle() + "/Contents/MacOS/trell-codesign";
    if (::rename(tool.c_str(), (tool + ".real").c_str()) != 0) return false;
    return e2e::writeFile(tool,
                          "#!/bin/sh\n: > '" + run.root + "/signer-started'\nwhile [ ! -e '" +
                              release(run.root) + "' ]; do sleep 0.05; done\nexec '" + tool +
                              ".real' \"$@\"\n",
                          fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  if (point == Point::HelperHandshake) {
    // The helper opens its pipes and stays silent: the installer waits for its SYNC.
    return e2e::writeFile(run.helperPath() + ".script", "first NONE\n",
                          fs::perms::owner_read | fs::perms::owner_write);
  }
  return true;
}

// Whether the run is at `point` and still held there.
bool atThePoint(Point point, Installation& run) {
  switch (point) {
    case Point::ApplicationsList:
      return !run.services->applicationsRequests().empty() &&
             !logHas(run, "Successfully downloaded application xml");
    case Point::LibraryDownload:
      return logHas(run, "Downloading latest NbxQar") &&
             !logHas(run, "PDM successfully downloaded Jex");
    case Point::SignatureCheck: return fs::exists(run.root + "/signer-started");
    case Point::LibraryLoaded: return logHas(run, "Jex loading is successful");
    case Point::Installing:
      return trelltest::readAll(run.libraryRecord()).find("waiting for") != std::string::npos;
    case Point::HelperHandshake: return run.helperRecord().find("OPENED") != std::string::npos;
    case Point::Launch: return logHas(run, "Launching Tovin Nimbrel");
  }
  return false;
}

// Waits (bounded) until `done`, polling the run's log and records; false once the run ended
// first.
bool waitUntil(const std::function<bool()>& done, const std::atomic<bool>& ended) {
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  while (!done()) {
    if (ended.load() || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool before(Point a, Point b) { return static_cast<int>(a) < static_cast<int>(b); }

// A display server stopped for the case's length: a window that opens it is held before it is
// up. It runs again before the server is ended.
struct StoppedDisplay {
  explicit StoppedDisplay(const e2e::Xvfb& x) : pid(x.pid) { stopped = kill(pid, SIGSTOP) == 0; }
  ~StoppedDisplay() { kill(pid, SIGCONT); }
  pid_t pid;
  bool stopped = false;
};

class CancelAtEachStep : public ::testing::TestWithParam<CancelCase> {};

// Catches: a cancel that a step after it does not honour: the install (or the launch, or the
// helper's start) begun after a signal, the window's Cancel or the window's loss, a wait on a
// window that is not up that the cancel does not end, a window that never shows whose run
// installs anyway, or a cancel taken after the install completed that makes the run a failure.
TEST_P(CancelAtEachStep, EndsAsTheCancelSays) {
  ASSERT_TRUE(pki().ok);
  const CancelCase& c = GetParam();
  const std::string root = trelltest::freshScratch("/tmp", std::string("cases/") + c.name).string();
  Installation::Options options;
  hold(c.point, c.window, root, options);
  Installation run(root, pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  ASSERT_TRUE(holdInTheBundle(c.point, run));

  std::unique_ptr<e2e::Xvfb> x;
  std::unique_ptr<StoppedDisplay> stopped;
  std::vector<std::string> environment;
  if (c.window != Window::Silent) {
    x = std::make_unique<e2e::Xvfb>();
    ASSERT_TRUE(x->ok()) << "Xvfb did not start";
    environment = run.consoleUser(65534, 65534);
    for (const std::string& e : x->environment()) environment.push_back(e);
  }
  if (c.window == Window::HeldBeforeItIsUp) {
    stopped = std::make_unique<StoppedDisplay>(*x);
    ASSERT_TRUE(stopped->stopped);
  }

  auto letGo = [&run] {
    e2e::writeFile(release(run.root), "", fs::perms::owner_read | fs::perms::owner_write);
  };
  std::atomic<bool> ended{false}, delivered{false}, heldThen{false};
  std::thread user([&] {
    const auto up = [&run] { return logHas(run, "The installer window is up"); };
    if (c.window == Window::Up && !waitUntil(up, ended)) return;
    if (!waitUntil([&] { return atThePoint(c.point, run); }, ended)) return;
    heldThen = true;
    // Each cancel is the run's once its own line says so: only then does the hold end.
    auto taken = [&](const char* line) {
      return waitUntil([&run, line] { return logHas(run, line); }, ended);
    };
    switch (c.cancel) {
      case Cancel::SignalToRoot:
        // "... cancelling the run", or "... after the install completed: ending the run".
        delivered = run.signalInstallerAlone(SIGTERM) && taken("Signal 15 received");
        break;
      case Cancel::WindowKilled: {
        const pid_t window = e2e::windowProcessOf(run.installer());
        delivered = window > 0 && kill(window, SIGKILL) == 0 &&
                    taken("The installer window is gone: cancelling the run");
        break;
      }
      case Cancel::WindowsCancel:
        if (!x->press("alt+c") || !taken("The window asks to close")) return;
        // The question shows once the workflow is free to ask it: a held signer check first
        // ends. A held install goes on only once the answer is in.
        if (c.point == Point::SignatureCheck) letGo();
        delivered = x->waitForWindows(2) && x->press("alt+y") &&
                    taken("Quit confirmed: cancelling the run");
        break;
    }
    letGo();
  });
  std::vector<std::string> args;
  if (c.window == Window::Silent) args.push_back("--mode=silent");
  const e2e::RunResult result = run.run(args, e2e::kPatience, nullptr, environment);
  ended = true;
  user.join();
  stopped.reset();

  ASSERT_TRUE(heldThen.load()) << "the run was never held at its step\n"
                               << result.stderrText << trelltest::readAll(run.hxaLog());
  ASSERT_TRUE(delivered.load()) << "the cancel was not delivered\n"
                                << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(result.exitCode, c.code) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(fs::exists(run.installedLibrary()), c.installed);
  if (!c.installed) {
    EXPECT_EQ(run.appRuns(), "");
  }
  // Up to the library's load, or while the window is not up, the install never begins.
  if (before(c.point, Point::LibraryLoaded) || c.window == Window::HeldBeforeItIsUp) {
    EXPECT_FALSE(logHas(run, "Installing latest Tovin Nimbrel")) << "the install began";
  }
  if (c.code == 255) {
    EXPECT_NE(result.stderrText.find("Cannot show the installer window: "), std::string::npos)
        << result.stderrText;
  }
  EXPECT_EQ(e2e::fifos(run), std::vector<std::string>());
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Before the install started: 215, nothing installed.
constexpr int kCancelled = 215;
// A window that never shows: -1, nothing installed.
constexpr int kNoWindow = 255;

INSTANTIATE_TEST_SUITE_P(
    Silent, CancelAtEachStep,
    ::testing::Values(CancelCase{"SilentApplicationsList", Point::ApplicationsList, Window::Silent,
                                 Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"SilentLibraryDownload", Point::LibraryDownload, Window::Silent,
                                 Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"SilentSignatureCheck", Point::SignatureCheck, Window::Silent,
                                 Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"SilentLibraryLoaded", Point::LibraryLoaded, Window::Silent,
                                 Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"SilentInstalling", Point::Installing, Window::Silent,
                                 Cancel::SignalToRoot, kCancelled, false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    HeldWindow, CancelAtEachStep,
    ::testing::Values(CancelCase{"HeldApplicationsListSignal", Point::ApplicationsList,
                                 Window::HeldBeforeItIsUp, Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"HeldApplicationsListKilled", Point::ApplicationsList,
                                 Window::HeldBeforeItIsUp, Cancel::WindowKilled, kNoWindow, false},
                      CancelCase{"HeldLibraryDownloadSignal", Point::LibraryDownload,
                                 Window::HeldBeforeItIsUp, Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"HeldLibraryDownloadKilled", Point::LibraryDownload,
                                 Window::HeldBeforeItIsUp, Cancel::WindowKilled, kNoWindow, false},
                      CancelCase{"HeldSignatureCheckSignal", Point::SignatureCheck,
                                 Window::HeldBeforeItIsUp, Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"HeldSignatureCheckKilled", Point::SignatureCheck,
                                 Window::HeldBeforeItIsUp, Cancel::WindowKilled, kNoWindow, false},
                      // The install's screen waits for the window: the cancel comes while it waits.
                      CancelCase{"HeldLibraryLoadedSignal", Point::LibraryLoaded,
                                 Window::HeldBeforeItIsUp, Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"HeldLibraryLoadedKilled", Point::LibraryLoaded,
                                 Window::HeldBeforeItIsUp, Cancel::WindowKilled, kNoWindow, false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    UpWindowBeforeTheInstall, CancelAtEachStep,
    ::testing::Values(CancelCase{"UpApplicationsListSignal", Point::ApplicationsList, Window::Up,
                                 Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"UpApplicationsListCancel", Point::ApplicationsList, Window::Up,
                                 Cancel::WindowsCancel, kCancelled, false},
                      CancelCase{"UpApplicationsListKilled", Point::ApplicationsList, Window::Up,
                                 Cancel::WindowKilled, kCancelled, false},
                      CancelCase{"UpLibraryDownloadSignal", Point::LibraryDownload, Window::Up,
                                 Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"UpLibraryDownloadCancel", Point::LibraryDownload, Window::Up,
                                 Cancel::WindowsCancel, kCancelled, false},
                      CancelCase{"UpLibraryDownloadKilled", Point::LibraryDownload, Window::Up,
                                 Cancel::WindowKilled, kCancelled, false},
                      CancelCase{"UpSignatureCheckSignal", Point::SignatureCheck, Window::Up,
                                 Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"UpSignatureCheckCancel", Point::SignatureCheck, Window::Up,
                                 Cancel::WindowsCancel, kCancelled, false},
                      CancelCase{"UpSignatureCheckKilled", Point::SignatureCheck, Window::Up,
                                 Cancel::WindowKilled, kCancelled, false},
                      CancelCase{"UpInstallingSignal", Point::Installing, Window::Up,
                                 Cancel::SignalToRoot, kCancelled, false},
                      CancelCase{"UpInstallingCancel", Point::Installing, Window::Up,
                                 Cancel::WindowsCancel, kCancelled, false},
                      CancelCase{"UpInstallingKilled", Point::Installing, Window::Up,
                                 Cancel::WindowKilled, kCancelled, false}),
    [](const auto& info) { return std::string(info.param.name); });

// After the install completed: the run ends, as the success it is.
INSTANTIATE_TEST_SUITE_P(
    UpWindowAfterTheInstall, CancelAtEachStep,
    ::testing::Values(
        CancelCase{"UpHelperHandshakeSignal", Point::HelperHandshake, Window::Up,
                   Cancel::SignalToRoot, 0, true},
        CancelCase{"UpHelperHandshakeKilled", Point::HelperHandshake, Window::Up,
                   Cancel::WindowKilled, 0, true},
        CancelCase{"UpLaunchSignal", Point::Launch, Window::Up, Cancel::SignalToRoot, 0, true},
        CancelCase{"UpLaunchKilled", Point::Launch, Window::Up, Cancel::WindowKilled, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

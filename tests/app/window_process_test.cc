// The window process the root run starts (played by the scripted stand-in of scripted_window.cc)
// and the environment it gets.
#include "app/window_process.h"

#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/view_mediator.h"
#include "app/window_user.h"
#include "platform/console_user.h"
#include "platform/root_prefix.h"
#include "platform/user_environment.h"
#include "tests/app/qar_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Catches: the window process's environment taken from root's caller (a GTK module, the
// accessibility switch, a preload, a locale naming a path) or missing what the display needs.
TEST(WindowEnvironment, OnlyWhatTheUsersDisplayNeeds) {
  struct Saved {
    std::vector<std::pair<std::string, std::string>> values;
    void set(const char* name, const char* value) {
      const char* old = std::getenv(name);
      values.emplace_back(name, old ? old : std::string("\x01"));
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    ~Saved() {
      for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (it->second == "\x01")
          unsetenv(it->first.c_str());
        else
          setenv(it->first.c_str(), it->second.c_str(), 1);
      }
    }
  } saved;
  saved.set("DISPLAY", ":1");
  saved.set("XAUTHORITY", nullptr);
  saved.set("WAYLAND_DISPLAY", "wayland-0");
  saved.set("NO_AT_BRIDGE", "1");
  saved.set("GTK_MODULES", "/home/u/evil.so");
  saved.set("LD_PRELOAD", "/home/u/evil.so");
  saved.set("LANG", "de_DE.UTF-8");
  saved.set("LC_ALL", nullptr);
  saved.set("LC_MESSAGES", "../../../../tmp/x");
  saved.set("LANGUAGE", "de:../x");
  platform::ConsoleUser user;
  user.uid = 65534;
  user.gid = 65534;
  user.name = "nobody";
  user.home = "/nonexistent";
  std::vector<std::string> env =
      platform::userEnvironment(user, {"DISPLAY=:7", "XAUTHORITY=/home/u/.Xauthority"});
  std::erase_if(env,
                [](const std::string& e) { return e.find("SAN_OPTIONS=") != std::string::npos; });
  std::vector<std::string> expected{"DISPLAY=:7",
                                    "XAUTHORITY=/home/u/.Xauthority",
                                    "WAYLAND_DISPLAY=wayland-0",
                                    "LANG=de_DE.UTF-8",
                                    "HOME=/nonexistent",
                                    "USER=nobody",
                                    "LOGNAME=nobody",
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (!platform::rootPrefix().empty()) expected.push_back("TRELL_ROOT=" + platform::rootPrefix());
  EXPECT_EQ(env, expected);
}

// ---- the window process -----------------------------------------------------------------------

std::string scriptedWindow() {
  const char* bin = std::getenv("TRELL_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tests/app/scripted_window";
}

// A workflow stand-in: shows a screen, asks the quit question and closes, unless the window is
// lost first, which it answers as the workflow's cancel does. A case may play its own workflow.
struct ProcessRun {
  using Workflow = std::function<void(ProcessRun&)>;
  explicit ProcessRun(const std::string& script, Workflow steps = askToQuit) {
    mediator.wire(&session, &session.utils, &session.viewHandles);
    run.session = &session;
    run.mediator = &mediator;
    run.program = scriptedWindow();
    run.user.uid = 65534;
    run.user.gid = 65534;
    run.user.name = "nobody";
    run.user.home = "/";
    platform::ConsoleUser nobody;
    if (platform::lookUpUser(65534, nobody)) run.groups = platform::userGroups(nobody);
    run.environment = {"WINDOW_SCRIPT=" + script, "WINDOW_RECORD=" + recordPath(),
                       "TRELL_ROOT=" + platform::rootPrefix()};
    run.startWorkflow = [this, steps] {
      workflow = std::thread([this, steps] {
        steps(*this);
        mediator.closeUI();
      });
      started = true;
      return true;
    };
    run.exitCode = [this] { return session.lastInstallStatus.load(); };
    run.destroyFacade = [this] {
      destroyed = true;
      if (workflow.joinable()) workflow.join();
    };
    run.cancelOnWindowLoss = [this] {
      cancelled = true;
      int none = 0;
      session.lastInstallStatus.compare_exchange_strong(none, 215);
    };
  }
  static void askToQuit(ProcessRun& r) {
    r.mediator.enableProgressScreen("Initializing Installer", true);
    if (!r.cancelled) {
      r.session.userEvent = kUserEventBlocked;
      r.mediator.showConfirmatinoDialogForQuit();
    }
  }
  static std::string recordPath() {
    static const fs::path dir = [] {
      fs::path d = qartest::scratch("window-record");
      fs::permissions(d, fs::perms::all);
      return d;
    }();
    return (dir / "record.txt").string();
  }
  QarSessionProxy session;
  ViewMediator mediator;
  WindowProcessRun run;
  std::thread workflow;
  std::atomic<bool> started{false}, destroyed{false}, cancelled{false};
};

bool noChildLeft() {
  int status;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

bool zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A "user" key in a session keyring of the test's own, for the run's length.
struct RootKey {
  RootKey() {
    // Joined first: the keyring the test was started in is not the test's to fill.
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "trell-window-test") < 0) return;
    id = syscall(SYS_add_key, "user", name.c_str(), payload.data(), payload.size(),
                 KEY_SPEC_SESSION_KEYRING);
  }
  ~RootKey() {
    if (id > 0) syscall(SYS_keyctl, KEYCTL_UNLINK, id, KEY_SPEC_SESSION_KEYRING);
  }
  const std::string name = "trell-window-test-" + std::to_string(getpid());
  const std::string payload = "root's secret";
  long id = -1;
};

// Catches: a window process that runs as root, keeps root's groups, descriptors, environment,
// session, terminal or session keyring (with the keys root holds in it), whose standard output
// and error reach root's own instead of the run's log, or whose dialog answer never reaches the
// workflow; and one left behind after the run.
TEST(WindowProcess, RunsAsTheConsoleUserWithNothingOfRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  qartest::QarLogCapture log;
  RootKey key;
  ASSERT_GT(key.id, 0) << "no key for the case: " << std::strerror(errno);
  ProcessRun r("answer");
  r.run.environment.push_back("WINDOW_KEY=" + key.name);
  fs::remove(ProcessRun::recordPath());
  const int code = runWindowProcess(r.run);
  // The window confirmed the quit: the run's cancel.
  EXPECT_EQ(code, 215);
  EXPECT_TRUE(r.session.quitConfirmed);
  EXPECT_TRUE(r.destroyed);
  EXPECT_TRUE(noChildLeft());
  EXPECT_TRUE(log.has("The installer window ended with status 0"));
  const std::string record = qartest::readFile(ProcessRun::recordPath());
  EXPECT_NE(record.find("uid 65534 65534\n"), std::string::npos) << record;
  EXPECT_NE(record.find("gid 65534 65534\n"), std::string::npos) << record;
  std::string groups = "groups";
  for (gid_t g : r.run.groups) groups += " " + std::to_string(g);
  EXPECT_NE(record.find(groups + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("cwd /\n"), std::string::npos) << record;
  EXPECT_NE(record.find("fds 0 1 2 3\n"), std::string::npos) << record;
  EXPECT_NE(record.find("session leader\n"), std::string::npos) << record;
  EXPECT_NE(record.find("tty 0\n"), std::string::npos) << record;
  EXPECT_NE(record.find("streams null pipe pipe\n"), std::string::npos) << record;
  EXPECT_NE(record.find("key none\n"), std::string::npos) << record;
  std::string env;
  for (const std::string& e : r.run.environment) env += "env " + e + "\n";
  EXPECT_NE(record.find(env), std::string::npos) << record;
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'),
            9 + static_cast<long>(r.run.environment.size()))
      << "more in the environment than root gave: " << record;
  // Both streams reach the run's log, each line with the window's prefix.
  EXPECT_TRUE(log.has("TrellWindow: scripted window: started"));
  EXPECT_TRUE(log.has("TrellWindow: scripted window: on standard output"));
}

// Catches: what the window process leaves behind (a child in its process group) outliving the
// run, and a window whose output floods the run's log or reaches it with a terminal's escapes.
TEST(WindowProcess, ItsGroupEndsWithTheRunAndItsOutputIsBounded) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  for (const char* script : {"linger", "chatter"}) {
    SCOPED_TRACE(script);
    qartest::QarLogCapture log;
    ProcessRun r(script);
    const std::string child = ProcessRun::recordPath() + ".child";
    fs::remove(child);
    // The window confirms the quit the stand-in workflow asks: the run's cancel.
    EXPECT_EQ(runWindowProcess(r.run), 215);
    EXPECT_TRUE(noChildLeft());
    if (std::string(script) == "linger") {
      const pid_t left = std::atoi(qartest::readFile(child).c_str());
      ASSERT_GT(left, 0) << "the stand-in left no child";
      // Killed with the group; whoever reaps orphans reaps it.
      const bool gone = eventually([left] { return kill(left, 0) != 0 || zombie(left); }, 60s);
      if (!gone) kill(left, SIGKILL);
      EXPECT_TRUE(gone) << "the window's child outlived the run";
      continue;
    }
    size_t logged = 0;
    int chatter = 0;
    for (const auto& line : log.lines) {
      if (line.text.rfind("TrellWindow: ", 0) != 0) continue;
      logged += line.text.size();
      chatter += line.text.rfind("TrellWindow: chatter line", 0) == 0;
      EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << line.text;
    }
    EXPECT_GT(chatter, 100);
    EXPECT_LT(chatter, 4000) << "the flood was logged whole";
    EXPECT_LT(logged, 128u * 1024u);
    EXPECT_TRUE(log.has("TrellWindow: more output than the log takes; the rest is dropped"));
  }
}

// Catches: a window program started from a place another user may write, where they could put
// their own program to run with the window's socket.
TEST(WindowProcess, AProgramOthersMayReplaceIsNotStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  const fs::path open = qartest::scratch("window-open-folder");
  fs::permissions(open, fs::perms::all);
  const fs::path program = open / "scripted_window";
  fs::copy_file(scriptedWindow(), program, fs::copy_options::overwrite_existing);
  ProcessRun r("answer");
  r.run.program = program.string();
  testing::internal::CaptureStderr();
  const int code = runWindowProcess(r.run);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, -1);
  EXPECT_NE(err.find("Cannot show the installer window: cannot start scripted_window: " +
                     program.string() +
                     " is not safe to run: a folder above it lets others "
                     "replace it"),
            std::string::npos)
      << err;
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(noChildLeft());
}

struct StartCase {
  const char* name;
  const char* script;
  bool missingProgram;
  const char* line;  // after "Cannot show the installer window: "
  // Short only where the bound itself is the case: a stand-in started as another user on a
  // starved machine may take seconds to say why it cannot show the window.
  int startTimeoutMs = 60000;
};
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class WindowStart : public ::testing::TestWithParam<StartCase> {};

// Catches: a window that cannot be shown ending other than with -1 and its line, a workflow
// that began while the window came up and goes on (or asks its question) without it, or the
// window process left behind.
TEST_P(WindowStart, NoWindowEndsMinusOneWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  const StartCase& c = GetParam();
  ProcessRun r(c.script);
  r.run.startTimeoutMs = c.startTimeoutMs;
  if (c.missingProgram) r.run.program = "/nonexistent/TrellWindow";
  testing::internal::CaptureStderr();
  const int code = runWindowProcess(r.run);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, -1);
  EXPECT_NE(err.find(std::string("Cannot show the installer window: ") + c.line), std::string::npos)
      << err;
  // A window program that never started saw no workflow begin; one that started, may have.
  if (c.missingProgram) {
    EXPECT_FALSE(r.started);
  }
  // What began was cancelled, and its quit question never reached a window.
  EXPECT_EQ(r.cancelled.load(), r.started.load());
  EXPECT_FALSE(r.session.quitConfirmed);
  EXPECT_TRUE(r.destroyed);
  EXPECT_TRUE(noChildLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Window, WindowStart,
    ::testing::Values(StartCase{"noDisplay", "fail", false, "cannot open display ':99'\n"},
                      StartCase{"noProgram", "answer", true,
                                "cannot start TrellWindow: No such file or directory\n"},
                      StartCase{"neverUp", "mute", false,
                                "the window program did not show it in time\n", 1000}),
    [](const auto& info) { return std::string(info.param.name); });

struct LossCase {
  const char* name;
  const char* script;
  const char* line;
};
void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class WindowLoss : public ::testing::TestWithParam<LossCase> {};

// Catches: a window process that breaks the protocol or dies while the run goes on and is not
// taken for a cancel (215), with its line, within a bound; or is left behind.
TEST_P(WindowLoss, EndsTheRunAsCancelled) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  const LossCase& c = GetParam();
  qartest::QarLogCapture log;
  ProcessRun r(c.script);
  const auto began = std::chrono::steady_clock::now();
  const int code = runWindowProcess(r.run);
  EXPECT_EQ(code, 215);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(log.has(std::string("Ending the window session: ") + c.line));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_TRUE(noChildLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Window, WindowLoss,
    ::testing::Values(LossCase{"malformed", "malformed",
                               "malformed message from the window: unknown kind"},
                      LossCase{"gone", "die", "the window process ended"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a workflow that waits for the window before its first steps (seconds on a busy
// machine), or that runs ahead and lets its progress overtake the first screen, or shows a new
// screen (the install's) or starts what follows it before the window is up.
TEST(WindowProcess, FirstStepsRunWhileTheWindowComesUpInTheirScreensOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  const std::string go = ProcessRun::recordPath() + ".go";
  const std::string messages = ProcessRun::recordPath() + ".messages";
  fs::remove(go);
  fs::remove(messages);
  std::atomic<bool> ranAhead{false}, installScreenShown{false}, installBeforeWindow{false};
  ProcessRun r("late", [&](ProcessRun& r) {
    r.mediator.enableProgressScreen("Initializing Installer", true);
    r.mediator.updateProgressPercent(1.0f);
    r.mediator.enableProgressScreen("Initializing Installer", true);
    r.mediator.updateProgressPercent(2.0f);
    ranAhead = !fs::exists(go);
    r.mediator.enableProgressScreen("Downloading Nimbrel desktop", true);
    installBeforeWindow = !fs::exists(go);
    installScreenShown = true;
  });
  int code = -1000;
  std::thread run([&] { code = runWindowProcess(r.run); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!ranAhead && !installScreenShown && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // Time for a screen call that does not wait to return; then the window comes up.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(installScreenShown.load()) << "the install's screen did not wait for the window";
  std::ofstream(go).close();
  run.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ranAhead.load()) << "the first steps waited for the window";
  EXPECT_FALSE(installBeforeWindow.load());
  EXPECT_EQ(qartest::readFile(messages),
            "screen Initializing Installer\n"
            "percent 1\n"
            "screen Initializing Installer\n"
            "percent 2\n"
            "screen Downloading Nimbrel desktop\n");
  EXPECT_TRUE(noChildLeft());
}

}  // namespace

// The window process the root run starts (played by the scripted stand-in of scripted_window.cc)
// and the environment it gets.
#include "app/window_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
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
#include "tests/support/environment.h"
#include "tests/support/x_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Catches: the window process's environment taken from root's caller (a GTK module, the
// accessibility switch, a preload, a locale naming a path) or missing what the display needs.
TEST(WindowEnvironment, OnlyWhatTheUsersDisplayNeeds) {
  trelltest::ScopedEnvironment saved;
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
  // The window's look is the next case's; here whatever the caller's shell set must not count.
  saved.set("GTK_THEME", nullptr);
  saved.set("GDK_SCALE", nullptr);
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

// Catches: the user's theme or scale kept from the window, or a value that names a path (a theme
// is looked up as a folder) let through to a program of the user's.
TEST(WindowEnvironment, TheLookReachesTheWindowUnlessItNamesAPath) {
  struct Case {
    const char* name;
    const char* value;
    bool passes;
  };
  const Case cases[] = {
      {"GTK_THEME", "Adwaita:dark", true},
      {"GTK_THEME", "Adwaita-dark", true},
      {"GDK_SCALE", "2", true},
      {"GTK_THEME", "/tmp/x", false},
      {"GTK_THEME", "../../tmp/x", false},
      {"GTK_THEME", "themes/../x", false},
      {"GDK_SCALE", "2/..", false},
      {"GTK_THEME", "Adwaita dark", false},
      {"GTK_THEME", "", false},
  };
  platform::ConsoleUser user;
  user.uid = 65534;
  user.gid = 65534;
  user.name = "nobody";
  user.home = "/nonexistent";
  for (const Case& c : cases) {
    trelltest::ScopedEnvironment saved;
    saved.set("GTK_THEME", nullptr);
    saved.set("GDK_SCALE", nullptr);
    saved.set(c.name, c.value);
    const std::vector<std::string> env = platform::userEnvironment(user, {"DISPLAY=:7"});
    const std::string setting = std::string(c.name) + "=" + c.value;
    EXPECT_EQ(std::count(env.begin(), env.end(), setting), c.passes ? 1 : 0) << setting;
    EXPECT_FALSE(std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.rfind(std::string(c.name) + "=", 0) == 0 && e != setting;
    })) << setting;
  }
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
  const std::string record = trelltest::readAll(ProcessRun::recordPath());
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
      const pid_t left = std::atoi(trelltest::readAll(child).c_str());
      ASSERT_GT(left, 0) << "the stand-in left no child";
      // Killed with the group; whoever reaps orphans reaps it.
      const bool gone = eventually([left] { return kill(left, 0) != 0 || zombie(left); }, 60s);
      if (!gone) kill(left, SIGKILL);
      EXPECT_TRUE(gone) << "the window's child outlived the run";
      continue;
    }
    size_t logged = 0;
    int chatter = 0;
    for (const auto& line : log.snapshot()) {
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

// Catches: a window program started from a place another user may write, or that another user
// owns or may write itself, where they could put their own program to run with the window's
// socket. Each row breaks one check alone: the others would pass it.
TEST(WindowProcess, AProgramOthersMayReplaceIsNotStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  struct Case {
    const char* name;
    fs::perms folderMode;
    fs::perms programMode;
    uid_t programOwner;
    bool link;
    const char* reason;
  };
  const fs::perms rwxr_xr_x = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  const Case cases[] = {
      {"folder others may write", fs::perms::all, rwxr_xr_x, 0, false,
       "a folder above it lets others replace it"},
      {"program a user owns", rwxr_xr_x, rwxr_xr_x, 65534, false,
       "its owner or mode lets others replace it"},
      {"program its group may write", rwxr_xr_x, rwxr_xr_x | fs::perms::group_write, 0, false,
       "its owner or mode lets others replace it"},
      {"program others may write", rwxr_xr_x, rwxr_xr_x | fs::perms::others_write, 0, false,
       "its owner or mode lets others replace it"},
      {"a link to the program", rwxr_xr_x, rwxr_xr_x, 0, true, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = qartest::scratch("window-unsafe-program");
    fs::permissions(folder, c.folderMode);
    const fs::path program = folder / "scripted_window";
    if (c.link) {
      fs::create_symlink(scriptedWindow(), program);
    } else {
      fs::copy_file(scriptedWindow(), program, fs::copy_options::overwrite_existing);
      fs::permissions(program, c.programMode);
      ASSERT_EQ(chown(program.c_str(), c.programOwner, 0), 0);
    }
    ProcessRun r("answer");
    r.run.program = program.string();
    testing::internal::CaptureStderr();
    const int code = runWindowProcess(r.run);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, -1);
    EXPECT_NE(err.find("Cannot show the installer window: cannot start scripted_window: " +
                       program.string() + " is not safe to run: " + c.reason),
              std::string::npos)
        << err;
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(noChildLeft());
  }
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
  EXPECT_EQ(trelltest::readAll(messages),
            "screen Initializing Installer\n"
            "percent 1\n"
            "screen Initializing Installer\n"
            "percent 2\n"
            "screen Downloading Nimbrel desktop\n");
  EXPECT_TRUE(noChildLeft());
}

// ---- the window's display --------------------------------------------------------------------

constexpr uid_t kNobodyUid = 65534;

std::string binary(const std::string& relative) {
  const char* bin = std::getenv("TRELL_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/" + relative;
}

// In a forked child: takes `uid` alone, and is ended should the test end first.
bool becomeUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 &&
         prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
}

// A line from `fd` within the bound; "" when none came.
std::string firstLine(int fd, std::chrono::seconds bound) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    text += c;
  }
  return text.find('\n') == std::string::npos ? "" : text.substr(0, text.find('\n'));
}

// A process of the test's that runs as `uid` until the test is done with it; `body` runs in the
// forked child, with the write end of a pipe whose first line says the process is ready.
class AsUser {
 public:
  AsUser(uid_t uid, const std::function<void(int ready)>& body) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Its own group, so that what it starts ends with it.
      setpgid(0, 0);
      if (!becomeUser(uid)) _exit(126);
      body(ready[1]);
      _exit(127);
    }
    close(ready[1]);
    // An X server compiles its keyboard map as it starts: minutes on a starved machine.
    line_ = pid_ > 0 ? firstLine(ready[0], std::chrono::seconds(180)) : "";
    close(ready[0]);
  }
  ~AsUser() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  // What it said once ready; "" when it never was.
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// Xvfb as `uid`, on its display's file socket alone or on the loopback alone; its line is the
// display number. Its number is one of the high free ones: the name it leaves free would
// otherwise let a server that picks its own number (another test's) take the display over.
std::unique_ptr<AsUser> xServer(uid_t uid, bool loopback) {
  const unsigned number = trelltest::freeDisplayNumber();
  return std::make_unique<AsUser>(uid, [loopback, number](int ready) {
    if (number == 0) _exit(1);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    fcntl(ready, F_SETFD, 0);
    const std::string fd = std::to_string(ready);
    std::vector<std::string> args{"Xvfb",        ":" + std::to_string(number),
                                  "-displayfd",  std::to_string(ready),
                                  "-screen",     "0",
                                  "1024x768x24", "-nolisten",
                                  "local"};
    for (const char* a :
         loopback ? std::initializer_list<const char*>{"-listen", "tcp", "-nolisten", "unix"}
                  : std::initializer_list<const char*>{"-nolisten", "tcp"})
      args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/usr/bin/Xvfb", argv.data());
  });
}

// Passes every connection made to the display's abstract name on to its file socket, as
// another user who bound that free name after root's decision would: the client library tries
// the abstract name first, and the window's X connection works through it.
std::unique_ptr<AsUser> abstractRelay(uid_t uid, const std::string& socketName) {
  return std::make_unique<AsUser>(uid, [socketName](int ready) {
    sockaddr_un abstract{}, file{};
    abstract.sun_family = file.sun_family = AF_UNIX;
    std::memcpy(abstract.sun_path + 1, socketName.data(), socketName.size());
    std::memcpy(file.sun_path, socketName.data(), socketName.size());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&abstract),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size())) !=
            0 ||
        listen(listener, 8) != 0)
      return;
    (void)!write(ready, "relaying\n", 9);
    for (;;) {
      const int client = accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      if (fork() == 0) {
        const int server = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(server, reinterpret_cast<sockaddr*>(&file), sizeof file) != 0) _exit(1);
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[65536];
        while (poll(ends, 2, -1) > 0) {
          for (int i = 0; i < 2; ++i) {
            if (!ends[i].revents) continue;
            const ssize_t n = read(ends[i].fd, buffer, sizeof buffer);
            if (n <= 0 || write(ends[1 - i].fd, buffer, static_cast<size_t>(n)) != n) _exit(0);
          }
        }
        _exit(0);
      }
      close(client);
    }
  });
}

// The console user's settings manager on `display`, naming a GTK module that records each load.
std::unique_ptr<AsUser> settingsManager(uid_t uid, const std::string& display,
                                        const std::string& module) {
  return std::make_unique<AsUser>(uid, [display, module](int ready) {
    dup2(ready, 1);
    const std::string variable = "DISPLAY=" + display;
    char* envp[] = {const_cast<char*>(variable.c_str()), nullptr};
    const std::string program = binary("tests/e2e/xsettings_manager");
    execle(program.c_str(), program.c_str(), module.c_str(), "unix:path=/",
           static_cast<char*>(nullptr), envp);
  });
}

// Root and its window's environment with no user named: whose display it is, root decides.
struct NoUserNamed {
  NoUserNamed() {
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
      const char* value = std::getenv(name);
      if (value) saved.emplace_back(name, value);
      unsetenv(name);
    }
  }
  ~NoUserNamed() {
    for (const auto& [name, value] : saved) setenv(name, value.c_str(), 1);
  }
  std::vector<std::pair<const char*, std::string>> saved;
};

struct DisplayCase {
  const char* name;
  bool loopback;
  bool relayed;  // a third user's relay on the abstract name, bound after root's decision
  std::optional<uid_t> handed;  // the uid handed to the window in place of root's decision
  const char* refusal;          // "the server of display D is uid ..., not uid ... as decided"
};
void PrintTo(const DisplayCase& c, std::ostream* out) { *out << c.name; }

class WindowDisplay : public ::testing::TestWithParam<DisplayCase> {};

// Catches: a window shown through a server other than the one root decided the display on: a
// third user who bound the display's free abstract name after the decision (the client library
// tries it first) gets the window, sees and answers it; and a loopback connection that reached
// another's server. The window ends with its line before GTK takes anything from that display
// (the module its settings name is never loaded), and the run ends -1 as one whose window
// cannot show. On the server decided on, the window shows.
TEST_P(WindowDisplay, ShownOnlyThroughTheServerRootDecidedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "serving a display as other users needs root";
  const DisplayCase& c = GetParam();
  const passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const uid_t third = daemon->pw_uid;
  if (!fs::exists("/tmp/.X11-unix")) {
    fs::create_directories("/tmp/.X11-unix");
    chmod("/tmp/.X11-unix", 01777);
  }
  const std::unique_ptr<AsUser> server = xServer(kNobodyUid, c.loopback);
  const std::string number = server->line();
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string display = (c.loopback ? "127.0.0.1:" : ":") + number;
  const fs::path probe = qartest::scratch("window-display-probe");
  fs::permissions(probe, fs::perms::all);
  const fs::path module = probe / "module.so";
  fs::copy_file(binary("tests/e2e/libgtk_module_probe.so"), module);
  qartest::writeFile(module.string() + ".loads", "");
  fs::permissions(module.string() + ".loads", fs::perms::all);
  std::unique_ptr<AsUser> settings;
  if (!c.loopback) {
    settings = settingsManager(kNobodyUid, display, module.string());
    ASSERT_EQ(settings->line(), "ready") << "the settings manager did not start";
  }

  NoUserNamed noUser;
  WindowUser user;
  std::string why;
  ASSERT_TRUE(windowUser({"DISPLAY=" + display, "XAUTHORITY=/nonexistent"}, user, why)) << why;
  ASSERT_EQ(user.user.uid, kNobodyUid);
  ASSERT_EQ(user.displayServer, std::optional<uid_t>(kNobodyUid));
  std::unique_ptr<AsUser> relay;
  if (c.relayed) {
    relay = abstractRelay(third, "/tmp/.X11-unix/X" + number);
    ASSERT_EQ(relay->line(), "relaying");
  }

  qartest::QarLogCapture log;
  ProcessRun r("", [](ProcessRun& r) {
    // Waits for the window, unlike the first screen.
    r.mediator.enableProgressScreen("Downloading Nimbrel desktop", true);
  });
  r.run.program = binary("app/TrellInstaller.app/Contents/MacOS/TrellWindow");
  r.run.user = user.user;
  r.run.groups = user.groups;
  r.run.environment = user.environment;
  r.run.displayServer = c.handed ? c.handed : user.displayServer;
  testing::internal::CaptureStderr();
  const int code = runWindowProcess(r.run);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string loads = trelltest::readAll(module.string() + ".loads");
  if (!c.refusal) {
    EXPECT_EQ(code, 0) << err;
    EXPECT_TRUE(log.has("The installer window is up"));
    // GTK still takes the display's settings, once the connection is checked.
    if (!c.loopback) {
      EXPECT_NE(loads.find("uid 65534 euid 65534"), std::string::npos) << loads;
    }
    return;
  }
  const std::string spelt = c.loopback ? display : "unix:" + number;
  std::string refusal = c.refusal;
  refusal.replace(refusal.find('D'), 1, spelt);
  if (refusal.find("THIRD") != std::string::npos)
    refusal.replace(refusal.find("THIRD"), 5, std::to_string(third));
  EXPECT_EQ(code, -1);
  EXPECT_NE(err.find("Cannot show the installer window: " + refusal + "\n"), std::string::npos)
      << err;
  EXPECT_TRUE(log.has("TrellWindow: cannot show the window: " + refusal));
  EXPECT_FALSE(log.has("The installer window is up"));
  EXPECT_EQ(loads, "") << "GTK took the display's settings before the check";
}

INSTANTIATE_TEST_SUITE_P(
    Window, WindowDisplay,
    ::testing::Values(DisplayCase{"theUsersServerOnItsFile", false, false, std::nullopt, nullptr},
                      DisplayCase{"aThirdUserOnTheAbstractNameSince", false, true, std::nullopt,
                                  "the server of display D is uid THIRD, not uid 65534 as decided"},
                      DisplayCase{"theUsersServerOnTheLoopback", true, false, std::nullopt,
                                  nullptr},
                      DisplayCase{"anotherServerOnTheLoopbackThanDecided", true, false, 0,
                                  "the server of display D is uid 65534, not uid 0 as decided"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

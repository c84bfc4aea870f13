// The demo as a person meets it: its options are checked before anything runs, and a run that
// fails or is cancelled says what the exit code means and where to look, never where an install
// that did not happen would be.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/small_volume.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

struct DemoRun {
  int exitCode = -1000;  // -1000: did not end within the bound
  std::string out;
  std::string err;
};

std::string sourceDir() {
  const char* src = std::getenv("TRELL_SOURCE_DIR");
  return src ? src : ".";
}

// Runs `args` with TRELL_ROOT=`root` and `settings` (NAME=value, each in place of ours); each line
// of its standard output goes to `onLine`, with the child's pid, as it arrives.
DemoRun runDemo(const std::vector<std::string>& args, const std::string& root,
                const std::function<void(const std::string&, pid_t)>& onLine = nullptr,
                const std::vector<std::string>& settings = {}) {
  std::vector<std::string> env;
  auto replaced = [&settings](const char* entry) {
    if (std::strncmp(entry, "TRELL_ROOT=", 11) == 0) return true;
    for (const std::string& s : settings)
      if (std::strncmp(entry, s.c_str(), s.find('=') + 1) == 0) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env.push_back(*e);
  env.insert(env.end(), settings.begin(), settings.end());
  env.push_back("TRELL_ROOT=" + root);
  const e2e::RunResult r =
      e2e::runBounded(args, std::move(env), root + ".stderr", e2e::kPatience, onLine);
  return {r.exitCode, r.stdoutText, r.stderrText};
}

// A prefix the installer honours: made by root, writable by root alone.
std::string freshPrefix(const std::string& name) {
  const std::string root = trelltest::freshScratch("/tmp", "demo/" + name).string();
  chmod(root.c_str(), 0755);
  return root;
}

std::string demoProgram() { return e2e::binaryDir() + "/tests/e2e/trell_demo"; }

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Catches: --help or a typo such as --windows running a whole install and ending 0, in the
// wrapper script or in the driver it starts.
TEST(Demo, OptionsAreCheckedBeforeAnythingRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    const char* outText;
    const char* errText;
  };
  const std::string script = sourceDir() + "/scripts/demo";
  const std::vector<Case> cases = {
      {"driver usage", {demoProgram(), "--help"}, 0, "usage: trell_demo", ""},
      {"driver typo", {demoProgram(), "--windows"}, 2, "", "unknown option --windows"},
      {"driver unknown", {demoProgram(), "--window", "--bogus"}, 2, "", "unknown option --bogus"},
      {"script usage", {"/bin/bash", script, "--help"}, 0, "usage: bash scripts/demo", ""},
      {"script typo", {"/bin/bash", script, "--windows"}, 2, "", "unknown option --windows"},
      {"script unknown", {"/bin/bash", script, "--bogus"}, 2, "", "unknown option --bogus"},
      {"script again without a demo's folder",
       {"/bin/bash", script, "--again", "/nonexistent"},
       2,
       "",
       "--again needs the root prefix of an earlier demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = freshPrefix("options");
    const DemoRun run = runDemo(c.args, root);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE(has(run.out, c.outText)) << run.out;
    EXPECT_TRUE(has(run.err, c.errText)) << run.err;
    // Nothing ran: no authority, no stand-ins, no build step.
    EXPECT_TRUE(fs::is_empty(root)) << root;
    EXPECT_FALSE(has(run.out, "Running")) << run.out;
    EXPECT_FALSE(has(run.out, "the build")) << run.out;
  }
}

// Catches: a failed run that prints the install folder and the desktop app's path as if it had
// installed, without the code's meaning or where to look.
TEST(Demo, AFailedRunSaysWhatTheCodeMeansAndWhereToLook) {
  const std::string root = freshPrefix("unsigned");
  const DemoRun run = runDemo({demoProgram(), "--unsigned-library"}, root);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_TRUE(has(run.out,
                  "Exit code:        42: the product information, the library or its "
                  "signature could not be read"))
      << run.out;
  EXPECT_TRUE(has(run.out, "Look in:          " + root +
                               "/run/root/.local/state/log/Nimbrel/"
                               "Hxa/Hxa.log\n"))
      << run.out;
  EXPECT_FALSE(has(run.out, "Install folder")) << run.out;
  EXPECT_FALSE(has(run.out, "Desktop app:")) << run.out;
  EXPECT_TRUE(has(run.out, "Installer returning with erro code 42")) << run.out;
  EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
}

// Catches: the demo run through sudo (the README's way for a user) with no home of that user's
// under its prefix: the installer makes none for another user, so no log was written, "Log:"
// was empty and the progress lines lost their names ("download 1"). The demo lays out the
// home, owned by that user, as a real machine has it.
TEST(Demo, ThroughSudoItLogsInTheSudoUsersHome) {
  const passwd* user = getpwnam("nobody");
  if (!user || user->pw_uid == 0) GTEST_SKIP() << "no user \"nobody\" to have run sudo";
  const std::string root = freshPrefix("sudo");
  const std::string home = root + "/run" + user->pw_dir;
  const DemoRun run = runDemo({demoProgram()}, root, nullptr,
                              {"SUDO_UID=" + std::to_string(user->pw_uid),
                               "SUDO_GID=" + std::to_string(user->pw_gid), "SUDO_USER=nobody"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "Log:              " + home + "/.local/state/log/Nimbrel/Hxa/Hxa.log\n"))
      << run.out;
  EXPECT_TRUE(has(run.out, "\n  applications ")) << run.out;
  EXPECT_TRUE(has(run.out, "\n  library package ")) << run.out;
  EXPECT_FALSE(has(run.out, "download 1")) << run.out;
  EXPECT_TRUE(has(run.out, "Installing the desktop app ...\nInstalled\n")) << run.out;
  struct stat st {};
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->pw_uid);
  EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
}

// Catches: a DISPLAY where no X server answers blamed on the X authority file ("the window's
// user cannot open display :99 with the X authority file ...") instead of said as it is.
TEST(Demo, ADisplayNobodyServesIsSaidAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "the demo runs as root";
  // A display number with no server: no socket file and no abstract socket of that name.
  const std::string sockets = trelltest::readAll("/proc/net/unix");
  int number = 900;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         has(sockets, "@/tmp/.X11-unix/X" + std::to_string(number) + "\n"))
    ++number;
  const std::string display = ":" + std::to_string(number);
  const std::string root = freshPrefix("no-server");
  const DemoRun run = runDemo({demoProgram(), "--window"}, root, nullptr, {"DISPLAY=" + display});
  EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
  EXPECT_TRUE(has(run.err, "trell_demo: no X server answers on " + display + ".\n")) << run.err;
  EXPECT_FALSE(has(run.err, "authority")) << run.err;
  EXPECT_FALSE(has(run.out, "Running ")) << run.out;
  EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
}

// Catches: Ctrl-C ending the driver alone while the installer and the stand-ins go on, and a
// cancelled run summed up as an install.
TEST(Demo, CtrlCCancelsTheInstallAndSaysSo) {
  const std::string root = freshPrefix("cancelled");
  bool sent = false;
  const DemoRun run =
      runDemo({demoProgram(), "--slow-library"}, root, [&](const std::string& line, pid_t pid) {
        // The applications list's line is written once the library's download has begun.
        if (!sent && has(line, "applications") && has(line, "100%")) sent = kill(pid, SIGINT) == 0;
      });
  ASSERT_TRUE(sent) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "Cancelling the install")) << run.out;
  EXPECT_TRUE(has(run.out, "Exit code:        215: cancelled, nothing installed\n")) << run.out;
  EXPECT_TRUE(has(run.out, "Look in:          " + root + "/run/root/.local/state/log/")) << run.out;
  EXPECT_FALSE(has(run.out, "Install folder")) << run.out;
  EXPECT_FALSE(fs::exists(root + "/run/var/lib/Tovin/Tovin Desktop Common/Core/TovinJex.dylib"));
  EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
}

// Catches: a run again that wipes what the first installed, signs anew (so the installed
// library no longer verifies), or replays the first run's log lines as its own.
TEST(Demo, AgainRunsTheLeftInstallerWithWhatItInstalled) {
  const std::string root = freshPrefix("again");
  const DemoRun first = runDemo({demoProgram()}, root);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::string library = root + "/run/var/lib/Tovin/Tovin Desktop Common/Core/TovinJex.dylib";
  const auto installedAt = fs::last_write_time(library);
  const DemoRun again = runDemo({demoProgram(), "--again"}, root);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.out, "Exit code:        0\n")) << again.out;
  EXPECT_FALSE(has(again.out, "Signing")) << again.out;
  // The installed library is used, not downloaded: the list is the only download.
  EXPECT_TRUE(has(again.out, "applications ")) << again.out;
  EXPECT_FALSE(has(again.out, "jex.zip")) << again.out;
  EXPECT_TRUE(has(again.out, "Installing the desktop app ...\nInstalled\n")) << again.out;
  EXPECT_GE(fs::last_write_time(library), installedAt);
  EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
  // A prefix no demo left is refused before anything runs.
  const std::string empty = freshPrefix("again-empty");
  const DemoRun refused = runDemo({demoProgram(), "--again"}, empty);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(has(refused.err, "no installer left by a demo")) << refused.err;
  EXPECT_TRUE(fs::is_empty(empty));
}

// The uid in the demo's line "The window shows on D as uid U...", or -1.
long windowUid(const std::string& line) {
  const size_t at = line.find(" as uid ");
  if (line.rfind("The window shows on ", 0) != 0 || at == std::string::npos) return -1;
  return std::atol(line.c_str() + at + 8);
}

// The ids of the processes in /proc.
std::vector<std::string> processIds() {
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) ids.push_back(name);
  }
  return ids;
}

// Whether a process of `uid` runs (a zombie does not).
bool userRuns(uid_t uid) {
  for (const std::string& id : processIds()) {
    const std::string status = e2e::readProcFile("/proc/" + id + "/status");
    if (status.find("\nUid:\t" + std::to_string(uid) + "\t") != std::string::npos &&
        status.find("\nState:\tZ") == std::string::npos)
      return true;
  }
  return false;
}

// Catches: the demo run from a root shell on a display behind an X authority file (every
// desktop's) starting an install whose window's user cannot read the cookie, to end 255 after
// the install, instead of showing the window or saying at once what to do; and root's cookie
// handed to a user others share (nobody: any of its processes on the machine could open root's
// display), or to a user of the run's own that outlives the run.
TEST(Demo, AsRootOnACookieProtectedDisplayItShowsTheWindowOrSaysWhatToDo) {
  if (geteuid() != 0) GTEST_SKIP() << "the demo runs as root";
  const passwd* daemon = getpwnam("daemon");
  if (!daemon || daemon->pw_uid == 0) GTEST_SKIP() << "no user \"daemon\" to own a display";
  const uid_t desktopUser = daemon->pw_uid;
  struct Case {
    const char* name;
    uid_t owner;      // of the authority file the display is opened with
    bool serversOwn;  // that file holds the server's cookie
    int exitCode;
    std::string out;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"root's own cookie", 0, true, 0,
       ", a user made for this run), with the display's cookie handed over to it for this run\n",
       ""},
      {"a desktop user's cookie", desktopUser, true, 0,
       "as uid " + std::to_string(desktopUser) + "\n", ""},
      {"a cookie the display does not take", 0, false, 3, "",
       "trell_demo: the window's user (uid "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = freshPrefix("cookie");
    const fs::path cookies = trelltest::freshScratch("/tmp", "demo-cookies");
    const std::string server = (cookies / "server").string();
    const std::string given = (cookies / "given").string();
    ASSERT_TRUE(e2e::writeAuthority(server, 0, 0));
    if (c.serversOwn) {
      ASSERT_TRUE(e2e::writeFile(given, trelltest::readAll(server),
                                 fs::perms::owner_read | fs::perms::owner_write));
    } else {
      ASSERT_TRUE(e2e::writeAuthority(given, 0, 0));
    }
    ASSERT_EQ(chown(given.c_str(), c.owner, c.owner == 0 ? 0 : daemon->pw_gid), 0);
    e2e::Xvfb x(server);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    long uid = -1;
    struct stat handed {};
    bool cookieHanded = false;
    const auto began = std::chrono::steady_clock::now();
    const DemoRun run = runDemo({demoProgram(), "--window"}, root,
                                [&](const std::string& line, pid_t) {
                                  if (windowUid(line) >= 0) uid = windowUid(line);
                                  if (line.rfind("Running ", 0) == 0)
                                    cookieHanded =
                                        stat((root + "/run/display-cookie").c_str(), &handed) == 0;
                                },
                                {"DISPLAY=" + x.display, "XAUTHORITY=" + given});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE(has(run.out, c.out)) << run.out;
    EXPECT_TRUE(has(run.err, c.err)) << run.err;
    if (c.exitCode == 0) {
      EXPECT_TRUE(has(run.out, "Exit code:        0\n")) << run.out;
      EXPECT_FALSE(has(run.out, "Screenshots:      0 ")) << run.out;
    } else {
      // At once: before any install ran.
      EXPECT_FALSE(has(run.out, "Running ")) << run.out;
      EXPECT_LT(seconds, 120.0);
    }
    if (c.owner == 0) {
      // Root's cookie went to a user of the run's own alone, gone with the run.
      const std::string said = c.serversOwn ? run.out : run.err;
      const size_t at = said.find("(uid ");
      const long shownAs =
          c.serversOwn ? uid : (at == std::string::npos ? -1 : std::atol(said.c_str() + at + 5));
      ASSERT_GT(shownAs, 0) << said;
      EXPECT_NE(shownAs, 65534);
      if (c.serversOwn) {
        ASSERT_TRUE(cookieHanded);
        EXPECT_EQ(static_cast<long>(handed.st_uid), shownAs);
      }
      EXPECT_EQ(getpwuid(static_cast<uid_t>(shownAs)), nullptr) << "the run's user outlived it";
      EXPECT_FALSE(userRuns(static_cast<uid_t>(shownAs)));
    }
    // The handed cookie lasts the run only.
    EXPECT_FALSE(fs::exists(root + "/run/display-cookie"));
    EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
  }
}

// Ends every process whose TRELL_ROOT is `root` or lies below it: what a killed demo left.
void endWhatIsLeft(const std::string& root) {
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> left = e2e::processesUnder(root);
    for (pid_t p : e2e::processesUnder(root + "/run")) left.push_back(p);
    if (left.empty()) return;
    for (pid_t p : left) kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Catches: a demo killed outright (SIGKILL: no handler, no exit code of its own) leaving its own
// user behind, with root's cookie in its hands, or processes of that user running.
TEST(Demo, KilledOutrightItLeavesNoUserOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "the demo runs as root";
  const std::string root = freshPrefix("killed");
  const fs::path cookies = trelltest::freshScratch("/tmp", "demo-cookies");
  const std::string server = (cookies / "server").string();
  ASSERT_TRUE(e2e::writeAuthority(server, 0, 0));
  e2e::Xvfb x(server);
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  long uid = -1;
  bool killed = false;
  const DemoRun run = runDemo({demoProgram(), "--window", "--slow-library"}, root,
                              [&](const std::string& line, pid_t pid) {
                                if (windowUid(line) >= 0) uid = windowUid(line);
                                if (!killed && line.rfind("Running ", 0) == 0)
                                  killed = kill(pid, SIGKILL) == 0;
                              },
                              {"DISPLAY=" + x.display, "XAUTHORITY=" + server});
  ASSERT_TRUE(killed) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 128 + SIGKILL);
  ASSERT_GT(uid, 0) << run.out;
  EXPECT_NE(uid, 65534);
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  while ((getpwuid(static_cast<uid_t>(uid)) || userRuns(static_cast<uid_t>(uid)) ||
          fs::exists(root + "/run/display-cookie")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(getpwuid(static_cast<uid_t>(uid)), nullptr) << "the run's user outlived the demo";
  EXPECT_FALSE(userRuns(static_cast<uid_t>(uid)));
  EXPECT_FALSE(fs::exists(root + "/run/display-cookie"));
  endWhatIsLeft(root);
}

// The live processes of process group `group`.
std::vector<pid_t> liveMembers(pid_t group) {
  std::vector<pid_t> found;
  for (const std::string& id : processIds()) {
    const std::string stat = e2e::readProcFile("/proc/" + id + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') found.push_back(std::atoi(id.c_str()));
  }
  return found;
}

// Catches: the script's loop that keeps sudo's timestamp fresh outliving a demo killed outright
// (SIGKILL runs no trap): a process asking sudo every minute for nobody's sake.
TEST(Demo, TheSudoKeepAliveEndsWithTheScript) {
  if (geteuid() != 0) GTEST_SKIP() << "the test runs the script as nobody";
  // The script and a sudo of the test's own, where nobody reaches them.
  const fs::path place = trelltest::freshScratch("/tmp", "demo-keepalive");
  fs::permissions(place, fs::perms::all);
  fs::create_directories(place / "checkout/scripts");
  fs::create_directories(place / "bin");
  for (const char* name : {"demo", "trees.sh"})
    ASSERT_TRUE(e2e::copyFile(sourceDir() + "/scripts/" + name,
                              (place / "checkout/scripts" / name).string()));
  const std::string held = (place / "held").string();
  // Asked for a timestamp it agrees; asked to run a command it holds the script there.
  ASSERT_TRUE(e2e::writeFile((place / "bin/sudo").string(),
                             "#!/bin/sh\ncase $1 in -v|-n) exit 0 ;; esac\necho $$ >" + held +
                                 ".new && mv " + held + ".new " + held + "\nexec sleep 600\n",
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec));
  std::atomic<pid_t> script{-1};
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
    while (!fs::exists(held) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (script.load() > 0) kill(script.load(), SIGKILL);
  });
  const e2e::RunResult run = e2e::runBounded(
      {"/bin/bash", (place / "checkout/scripts/demo").string()},
      {"PATH=" + (place / "bin").string() + ":/usr/bin:/bin", "HOME=/nonexistent"},
      (place / "stderr").string(), e2e::kPatience, nullptr, [&](pid_t pid) { script = pid; }, 65534,
      65534);
  killer.join();
  ASSERT_TRUE(fs::exists(held)) << run.stdoutText << run.stderrText;
  const pid_t holder = std::atoi(trelltest::readAll(held).c_str());
  if (holder > 0) kill(holder, SIGKILL);
  EXPECT_EQ(run.exitCode, 128 + SIGKILL) << run.stdoutText << run.stderrText;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!liveMembers(script).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(liveMembers(script), std::vector<pid_t>()) << "the keep-alive outlived the script";
  kill(-script, SIGKILL);
}

// The width and height a PNG file declares, or 0 x 0.
std::pair<int, int> pngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {0, 0};
  auto word = [&head](int at) {
    return int(head[at]) << 24 | int(head[at + 1]) << 16 | int(head[at + 2]) << 8 | head[at + 3];
  };
  return {word(16), word(20)};
}

// The time of the first line of `log` that holds `text` ("MM/DD/YY HH:MM:SS:mmm | ..." in local
// time), in seconds since the epoch; 0 when there is none.
double logTime(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return 0;
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  std::tm tm{};
  const char* rest = strptime(log.c_str() + start, "%m/%d/%y %H:%M:%S", &tm);
  if (!rest || *rest != ':') return 0;
  tm.tm_isdst = -1;
  return double(std::mktime(&tm)) + std::atoi(rest + 1) / 1000.0;
}

double modifiedAt(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Catches: pictures that save a second grab in place of the one compared, so that one screen is
// saved twice and another, compared, never; pictures shrunk or scaled by the GDK_SCALE meant for
// the window; and an install too quick for any picture to show its percent moving.
TEST(Demo, WindowPicturesShowEachScreenOnceAndTheInstallMoving) {
  const std::string root = freshPrefix("pictures");
  // No display of ours: the demo's own Xvfb, 1024 x 768.
  const DemoRun run =
      runDemo({demoProgram(), "--window"}, root, nullptr, {"DISPLAY=", "GDK_SCALE=2"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::vector<std::string> pictures;
  for (const auto& entry : fs::directory_iterator(root + "/screens"))
    pictures.push_back(entry.path().string());
  std::sort(pictures.begin(), pictures.end());
  EXPECT_TRUE(has(run.out, "Screenshots:      " + std::to_string(pictures.size()) + " in " + root +
                               "/screens\n"))
      << run.out;
  ASSERT_GE(pictures.size(), 3u) << run.out;
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(pictures[i]);
    EXPECT_EQ(pngSize(pictures[i]), std::make_pair(1024, 768));
    if (i > 0) {
      EXPECT_GT(platform::comparePngs(pictures[i], pictures[i - 1], 0, ""), 0.0)
          << "the same screen saved twice";
    }
  }
  std::string logPath;
  for (const auto& entry : fs::recursive_directory_iterator(root + "/run"))
    if (entry.path().filename() == "Hxa.log") logPath = entry.path().string();
  const std::string log = trelltest::readAll(logPath);
  const double installStart = logTime(log, "Installing latest Tovin Nimbrel");
  const double installEnd = logTime(log, "Hxa installation is completed successfully");
  ASSERT_GT(installStart, 0) << log;
  ASSERT_GE(installEnd, installStart + 0.5) << "the install did not take its second";
  // The window shows the install's screen from its start until the launch retitles it (a
  // starved window draws late, so the install's end in the log is no bound for its pictures).
  const double launched = logTime(log, "Launching Tovin Nimbrel");
  ASSERT_GT(launched, installEnd) << log;
  const auto during = std::count_if(pictures.begin(), pictures.end(), [&](const std::string& p) {
    const double at = modifiedAt(p);
    return at >= installStart && at <= launched;
  });
  EXPECT_GE(during, 2) << "no picture shows the install's percent moving";
  EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
}

// Catches: a demo that cannot prepare its run (its folder read-only or full, no openssl to make
// its signing authority, an authority gone) dying of an uncaught exception, blaming the wrong
// thing ("openssl could not make the signing authority" for a full disk), or ending with the
// usage code 2 as if an option had been wrong. It says what failed in the system's words with
// the folder, and ends 3.
TEST(Demo, ASetUpFailureSaysWhyInTheSystemsWordsAndEnds3) {
  struct Case {
    const char* name;
    // Readies the prefix; false when the machine cannot (no tmpfs mount), with the reason.
    std::function<bool(const std::string& root, std::unique_ptr<e2e::SmallVolume>&,
                       std::string& why)>
        ready;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // What standard error must hold; ROOT stands for the prefix.
    const char* said;
  };
  auto volume = [](bool readOnly) {
    return [readOnly](const std::string& root, std::unique_ptr<e2e::SmallVolume>& v,
                      std::string& why) {
      v = std::make_unique<e2e::SmallVolume>(root, 4 << 20, "0755", readOnly);
      why = v->why;
      return v->mounted && (readOnly || v->leave(8 << 10));
    };
  };
  const std::vector<Case> cases = {
      {"read-only", volume(true), {demoProgram()}, {}, "Read-only file system: ROOT/signing\n"},
      {"full", volume(false), {demoProgram()}, {}, "No space left on device: ROOT/signing\n"},
      {"no openssl",
       [](const std::string&, std::unique_ptr<e2e::SmallVolume>&, std::string&) { return true; },
       {demoProgram()},
       {"PATH=/nonexistent"},
       "trell_demo: openssl could not make the signing authority in ROOT/signing\n"},
      {"again without its authority",
       [](const std::string& root, std::unique_ptr<e2e::SmallVolume>&, std::string&) {
         return fs::create_directories(root + "/run/media/TrellInstaller.app");
       },
       {demoProgram(), "--again"},
       {},
       "trell_demo: did not find the signing authority in ROOT/signing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = freshPrefix(std::string("setup-") + c.name);
    std::unique_ptr<e2e::SmallVolume> v;
    std::string why;
    if (!c.ready(root, v, why)) {
      ASSERT_TRUE(v) << "could not ready the prefix";
      GTEST_SKIP() << "tmpfs mount not permitted: " << why;
    }
    const DemoRun run = runDemo(c.args, root, nullptr, c.env);
    std::string said = c.said;
    said.replace(said.find("ROOT"), 4, root);
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_TRUE(has(run.err, said)) << run.err;
    EXPECT_FALSE(has(run.out, "Running")) << run.out;
  }
}

// Catches: the script's own start on a read-only or full /tmp: "mktemp: failed to create
// directory" and exit 1 after minutes of building, or a full /tmp found only by the run. Said
// before the build, in the system's words with the folder, ending 3. The checkout may lie under
// /tmp itself: the volume mounted there must not hide the script (exit 127).
TEST(Demo, TheScriptSaysAReadOnlyOrFullTmpAtOnce) {
  // A copy of the script's checkout under /tmp, whatever the folder of this one.
  char made[] = "/tmp/trell-checkout.XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string underTmp = made;
  struct RemoveCopy {
    std::string at;
    ~RemoveCopy() { fs::remove_all(at); }
  } removeCopy{underTmp};
  fs::create_directories(underTmp + "/scripts");
  for (const char* name : {"demo", "trees.sh"})
    fs::copy_file(sourceDir() + "/scripts/" + name, underTmp + "/scripts/" + name);
  const struct {
    const char* name;
    const char* volume;  // how /tmp is made in the script's own mount namespace
    const char* then;    // what is done to it once the checkout is in place
    const char* said;
  } cases[] = {
      {"read-only", "mount -t tmpfs -o size=4m,mode=1777 tmpfs /tmp", "mount -o remount,ro /tmp",
       "demo: could not make the root prefix: Read-only file system: /tmp/trell-demo.XXXXXX\n"},
      {"full", "mount -t tmpfs -o size=2m,mode=1777 tmpfs /tmp",
       "head -c 1536k /dev/zero >/tmp/.filler", "demo: No space left on device: /tmp/trell-demo."},
  };
  for (const std::string& checkout : {sourceDir(), underTmp}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + checkout);
      const std::string root = freshPrefix(std::string("script-") + c.name);
      // The checkout, held open before the volume hides what lies under /tmp, is mounted again
      // at its own path inside it. 97: the namespace or a mount was refused here.
      const std::string shell =
          "exec 3<\"$1\"; " + std::string(c.volume) +
          " || exit 97; if [ ! -d \"$1/scripts\" ]; then mkdir -p \"$1\" && "
          "mount -c --bind /proc/self/fd/3 \"$1\" || exit 97; fi; exec 3<&-; " +
          c.then + " || exit 97; shift; exec \"$@\"";
      const DemoRun run =
          runDemo({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   shell, "sh", checkout, "/bin/bash", checkout + "/scripts/demo"},
                  root);
      if (run.exitCode == 97) GTEST_SKIP() << "tmpfs mount not permitted: " << run.err;
      EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
      EXPECT_TRUE(has(run.err, c.said)) << run.err;
      EXPECT_FALSE(has(run.out, "the build")) << run.out;
    }
  }
}

}  // namespace

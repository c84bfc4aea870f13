// Placeholders, temporary folders, removal, the launcher's semaphore, the desktop
// app's autostart entry and the relaunch with administrator rights.
#include "app/startup_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/qar_session_proxy.h"
#include "platform/console_user.h"
#include "platform/process.h"
#include "qar_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

// --- replacePlaceholder ----------------------------------------------------------------------

TEST(ReplacePlaceholder, Table) {
  // Each row is one call, and fault is the message shown when that row fails. The row "@#code@#"
  // with value "206" must give exactly "206", so the opening and the closing mark both go with the
  // name between them.
  struct Case {
    const char* text;
    const char* value;
    const char* name;
    const char* expected;
    const char* fault;
  } cases[] = {
      {"a @#x@# b @#x@# c", "1", "x", "a 1 b @#x@# c",
       "replacing every placeholder, not the first"},
      {"no closing @#x here", "1", "x", "no closing @#x here", "replacing without a closing mark"},
      {"@#code@#", "206", "code", "206", "losing the marks' last character"},
      {"first @#@# second", "V", "", "first V second", "an empty name not using the first pair"},
      {"nothing here", "1", "x", "nothing here", "changing a text without the marker"},
      {"@#y@# @#x@#", "1", "x", "@#y@# 1", "matching another name"},
  };
  for (const auto& c : cases) {
    std::string text = c.text, out;
    // The result is checked twice because the call both fills out and rewrites text. Both strings
    // are declared inside the loop, so one row's rewritten text can't reach the next.
    replacePlaceholder(out, text, c.value, c.name);
    EXPECT_EQ(out, c.expected) << c.fault;
    EXPECT_EQ(text, c.expected) << "text is changed in place: " << c.fault;
  }
}

// --- folders and removal ------------------------------------------------------------------------

TEST(StartupFolders, UniqueTempFolderIsOursAndPrivate) {
  std::string a, b;
  ASSERT_TRUE(createUniqueTempFolder(a));
  ASSERT_TRUE(createUniqueTempFolder(b));
  EXPECT_NE(a, b) << "two runs sharing one folder";
  // rfind with position 0 can match only at the very start, so a result of 0 means that the path
  // begins with the prefix. The temporary folder follows the root prefix and isn't the plain /tmp.
  EXPECT_EQ(a.rfind(platform::underRoot("/tmp") + "/", 0), 0u) << a;
  struct stat st;
  // lstat reports on the path itself, so a symbolic link to a directory would fail the S_ISDIR
  // check below.
  ASSERT_EQ(lstat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a run folder others could write into";
  fs::remove_all(a);
  fs::remove_all(b);
}

TEST(StartupFolders, FixedPaths) {
  std::string p;
  ASSERT_TRUE(getTempFolderPath(p));
  EXPECT_EQ(p, platform::underRoot("/tmp") + "/");
  ASSERT_TRUE(getLaunchAgentsFolderPath(p));
  // The temporary and autostart paths end in a slash, while the two product folders below don't.
  // Code that appends a file name has to know which kind it holds.
  EXPECT_EQ(p, platform::underRoot("/etc/xdg/autostart") + "/");
  ASSERT_TRUE(getNimbrelFolderPath(p));
  EXPECT_EQ(p, platform::underRoot("/opt/Utilities") + "/Tovin Nimbrel");
  ASSERT_TRUE(getLarkspanFolderPath(p));
  EXPECT_EQ(p, platform::underRoot("/opt/Utilities") + "/Tovin Larkspan");
  std::string uuid;
  ASSERT_TRUE(createUUIDString(uuid));
  // The text form of a UUID is 32 hex digits and 4 hyphens, which makes 36 characters.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_FALSE(fileExistsAtPath(nullptr));
}

TEST(StartupFolders, RemoveFileAtPath) {
  fs::path dir = qartest::scratch("remove");
  int code = 0;
  // An empty path returns true and still sets a code, so the return value alone doesn't tell a
  // caller that nothing was named.
  EXPECT_TRUE(removeFileAtPath("", code));
  EXPECT_EQ(code, -80) << "an empty path must set -80";
  // The code is reset so that the 0 expected after the next call shows that a missing path leaves
  // no error behind, and isn't hidden by the -80 above.
  code = 0;
  EXPECT_TRUE(removeFileAtPath((dir / "missing").string(), code)) << "nothing there is success";
  EXPECT_EQ(code, 0);
  qartest::writeFile(dir / "victim" / "keep.txt", "keep");
  qartest::writeFile(dir / "tree" / "a" / "b.txt", "x");
  // The link sits inside the tree to be removed and points to a folder beside it. A recursive
  // removal must delete the link and leave what it points to.
  fs::create_symlink(dir / "victim", dir / "tree" / "link");
  EXPECT_TRUE(removeFileAtPath((dir / "tree").string(), code));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "victim" / "keep.txt")) << "removal followed a link";
}

// --- the launcher's semaphore --------------------------------------------------------------------

namespace {

// Builds a name of its own for each tag and unlinks it first, so a semaphore left by an aborted
// test run can't change the result. A name that doesn't exist makes sem_unlink fail, which is
// harmless here.
std::string testSemaphore(const char* tag) {
  std::string name = qarLauncherSemaphoreName() + "." + tag;
  sem_unlink(name.c_str());
  return name;
}

bool semaphoreExists(const std::string& name) {
  // Without O_CREAT, sem_open opens only a name that already exists, so this probe never creates
  // what it looks for. Every failure to open counts as "doesn't exist", a refused permission
  // included.
  sem_t* s = sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return false;
  sem_close(s);
  return true;
}

}  // namespace

TEST(LauncherSemaphore, NameFollowsTheRootPrefix) {
  std::string name = qarLauncherSemaphoreName();
  // The tests rely on a root prefix being set. With an empty one, the name could not be told apart
  // from the unprefixed name checked next.
  ASSERT_FALSE(platform::rootPrefix().empty());
  EXPECT_NE(name, "/F14F3523") << "a test would meet the real installer's semaphore";
  EXPECT_EQ(name.rfind("/F14F3523.", 0), 0u);
  // The search starts at index 1 to step over the leading slash. The prefix is itself a path, so
  // its slashes must not reach the name.
  EXPECT_EQ(name.find('/', 1), std::string::npos) << "POSIX names carry one slash";
}

namespace {

// Makes the name as another user, through setpriv, and posts it once.
bool squat(const std::string& name, int uid) {
  // The script declares the result of sem_open as a pointer because ctypes otherwise treats it as
  // a C int, which would cut a 64-bit address. It exits with 0 only if both the open and the post
  // worked.
  const std::string script =
      "import ctypes,sys\n"
      "c=ctypes.CDLL(None,use_errno=True)\n"
      "c.sem_open.restype=ctypes.c_void_p\n"
      "s=c.sem_open(sys.argv[1].encode(),0o100,0o666,0)\n"
      "sys.exit(0 if s not in (None,0xffffffffffffffff) and c.sem_post(ctypes.c_void_p(s))==0 "
      "else 1)\n";
  const std::string id = std::to_string(uid);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/setpriv", "setpriv", ("--reuid=" + id).c_str(), ("--regid=" + id).c_str(),
          "--clear-groups", "/usr/bin/python3", "-c", script.c_str(), name.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit ends the forked copy without running the test program's
    // exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  int status = 0;
  // True only if the fork worked, this very child was reaped, it ended normally and its code was
  // 0. A missing setpriv or python3 therefore shows up as false.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

uid_t semaphoreOwner(const std::string& name) {
  struct stat st {};
  // On Linux a named semaphore is a file under /dev/shm with "sem." before the name and without
  // its slash, so "/a" is found as "/dev/shm/sem.a". A name that can't be looked up gives the uid
  // -1, which matches no owner the tests expect.
  if (lstat(("/dev/shm/sem." + name.substr(1)).c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// Runs the launcher's wait as user 65534; 'y' woken, 'n' not.
char waitAsNobody(const std::string& name, long long timeoutMs) {
  // The wait runs in a child process because a root process that gives up its uid can't take it
  // back, and the later tests still need root.
  trelltest::Child child(
      [&] {
        // The group goes first, since after setuid the process no longer has the right to change
        // it. A failed switch answers 'u', which is neither of the answers the tests compare with,
        // so it can't pass for a real result.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 'u';
        LauncherWaitSeams wait;
        wait.name = name;
        wait.timeoutMs = timeoutMs;
        return waitForTheEventFromQarToLaunchHxa(wait) == 0 ? 'y' : 'n';
      },
      false);
  return child.answer(30000);
}

}  // namespace

// Catches: a post an earlier run left, or one made by another user under the name, taken as
// this run's signal.
TEST(LauncherSemaphore, LeftOverOrForeignPostDoesNotWake) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  struct Case {
    const char* tag;
    int maker;              // uid that makes and posts the name first
    bool launcherIsNobody;  // else the launcher is root
  } cases[] = {
      {"staleroot", 0, false},     // left by an earlier update run
      {"squatted", 65534, false},  // made first by the console user
      {"stalenobody", 0, true},    // a user launcher cannot remove root's name: it drains it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string name = testSemaphore(c.tag);
    if (c.maker == 0) {
      sem_t* s = sem_open(name.c_str(), O_CREAT, 0666, 0);
      ASSERT_NE(s, SEM_FAILED);
      // The mode given to sem_open is reduced by the umask. The chmod makes sure that user 65534
      // can open root's semaphore, which the "stalenobody" row needs to drain it.
      chmod(("/dev/shm/sem." + name.substr(1)).c_str(), 0666);
      ASSERT_EQ(sem_post(s), 0);
      sem_close(s);
    } else {
      ASSERT_TRUE(squat(name, c.maker));
      // Confirms that the name really belongs to the other user before the wait starts. Otherwise
      // the row would only repeat the case of root's own leftover.
      ASSERT_EQ(semaphoreOwner(name), static_cast<uid_t>(c.maker));
    }
    if (c.launcherIsNobody) {
      EXPECT_EQ(waitAsNobody(name, 500), 'n');
    } else {
      LauncherWaitSeams wait;
      wait.name = name;
      // The time limit is what ends a correct wait here, as nobody posts during it. A launcher
      // that accepted the earlier post would return 0 instead.
      wait.timeoutMs = 500;
      EXPECT_EQ(waitForTheEventFromQarToLaunchHxa(wait), -1);
    }
    sem_unlink(name.c_str());
  }
}

// Catches: a launcher of one user woken through a name another (non-root) user owns and it
// cannot remove; it refuses at once and leaves the name alone.
TEST(LauncherSemaphore, NameOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  std::string name = testSemaphore("foreign");
  // Uid 1 is neither root nor the launcher's 65534, so the launcher meets a name of a third user.
  ASSERT_TRUE(squat(name, 1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitAsNobody(name, 20000), 'n');
  // The wait was allowed 20 seconds. Ending in under 15 shows that the 'n' came from a refusal and
  // not from the time limit running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(semaphoreOwner(name), 1u);
  sem_unlink(name.c_str());
}

// Catches: the poster leaving its post under the name for the next launcher.
TEST(LauncherSemaphore, PostWithNoLauncherIsNotKept) {
  std::string name = testSemaphore("nolauncher");
  // Posting with nobody waiting still returns 0, so the caller can't learn from the result whether
  // a launcher was there.
  ASSERT_EQ(signalQarAsHxaLauncher(name), 0);
  EXPECT_FALSE(semaphoreExists(name));
}

// Catches: a fixed bound on the wait: an update that lasts longer than two hours still wakes
// the launcher. The clock seam moves an hour each time it is read.
TEST(LauncherSemaphore, UpdateLongerThanTheOldBoundStillWakes) {
  // A limit of -1 stands for no limit and must end with the post. The second row sets 2 * 3600 *
  // 1000 = 7,200,000 ms and must time out on the same clock.
  struct Case {
    long long timeoutMs;
    int expected;
  } cases[] = {{-1, 0}, {2LL * 3600 * 1000, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    std::string name = testSemaphore("long");
    std::atomic<long long> reads{0};
    LauncherWaitSeams wait;
    wait.name = name;
    wait.timeoutMs = c.timeoutMs;
    wait.sliceMs = 20;
    // The clock gives 0, then 3,600,000, then 7,200,000 ms and so on, one hour more for each read.
    // The counter is atomic because the waiting thread advances it while the poster thread reads
    // it.
    wait.nowMs = [&reads] { return 3600LL * 1000 * reads++; };
    std::atomic<bool> done{false};
    std::thread poster([&] {
      // Five hours on the seam's clock, then the update ends and posts.
      while (reads.load() < 6 && !done.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // If the wait has already returned, the post is left out, as there is no launcher for it any
      // more.
      if (!done.load()) signalQarAsHxaLauncher(name);
    });
    int result = waitForTheEventFromQarToLaunchHxa(wait);
    // This must come before the join. In the row that times out, the clock may be read fewer than
    // six times, and the poster would then loop for ever.
    done = true;
    poster.join();
    EXPECT_EQ(result, c.expected);
    sem_unlink(name.c_str());
  }
}

TEST(LauncherSemaphore, PostAfterTheLauncherOpens) {
  std::string name = testSemaphore("after");
  std::thread poster([&] {
    // The pause gives the wait below time to open the semaphore. A post made before that isn't
    // kept for a later launcher, so posting at once could leave the wait to time out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    signalQarAsHxaLauncher(name);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForTheEventFromQarToLaunchHxa({name, 20000}), 0);
  poster.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  sem_unlink(name.c_str());
}

namespace {
// The handler is empty but has to exist: the default action of SIGUSR1 would end the test program,
// and an ignored signal wouldn't interrupt the wait.
void onUsr1(int) {}
}  // namespace

TEST(LauncherSemaphore, InterruptedWaitGoesOn) {
  QarLogCapture log;
  std::string name = testSemaphore("eintr");
  struct sigaction sa {};
  sa.sa_handler = onUsr1;  // no SA_RESTART: the wait sees EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  // The signal has to reach the thread that waits. One sent to the whole process could be
  // delivered to the helper thread and would then interrupt nothing.
  pthread_t waiter = pthread_self();
  std::thread helper([&] {
    // The signal comes after about 200 ms and the post about 200 ms later, so the wait has to
    // resume after the interruption to see the post at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(waiter, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    signalQarAsHxaLauncher(name);
  });
  EXPECT_EQ(waitForTheEventFromQarToLaunchHxa({name, 20000}), 0)
      << "a signal ended the wait as a failure";
  // The helper is joined before the old handler returns, so that a late SIGUSR1 can't meet the
  // default action.
  helper.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(log.has("Interrupteed due to some internal signal", 30));
}

TEST(LauncherSemaphore, TimeOutIsBoundedAndFails) {
  QarLogCapture log;
  std::string name = testSemaphore("timeout");
  auto start = std::chrono::steady_clock::now();
  // Nobody posts, so the 300 ms limit must end the wait. The generous 5 seconds below leave room
  // for a slow machine and still catch a wait that never ends.
  EXPECT_EQ(waitForTheEventFromQarToLaunchHxa({name, 300}), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "the retry wait after a time-out is not bounded";
  EXPECT_TRUE(
      log.has("waitForTheEventFromQarToLaunchHxa: Erro either timeout or invalid "
              "semaphore " +
                  std::to_string(ETIMEDOUT),
              30));
  // A launcher that gives up also removes its name, so a later post finds nothing to stay in.
  EXPECT_FALSE(semaphoreExists(name));
}

// Catches: the root poster unable to reach a launcher run by the console user.
TEST(LauncherSemaphore, RootPostWakesALauncherOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  std::string name = testSemaphore("otheruser");
  std::atomic<bool> done{false};
  std::thread poster([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The name appearing with owner 65534 shows that the child's launcher has created it. Posting
    // earlier would lose the signal. The loop also ends when the child has answered or after 30
    // seconds, so the join below can't hang.
    while (semaphoreOwner(name) != 65534u && !done.load() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    signalQarAsHxaLauncher(name);
  });
  EXPECT_EQ(waitAsNobody(name, 40000), 'y') << "user 65534's launcher missed root's post";
  done = true;
  poster.join();
  sem_unlink(name.c_str());
}

// --- the desktop app's autostart entry ---------------------------------------------------------

namespace {

// Lays out a machine-wide autostart entry and an empty autostart folder in the home of user 65534.
// Building it deletes the machine autostart folder under the root prefix and the user's whole
// home, so each test starts from the same state. It needs root for the chown calls.
struct AgentFixture {
  platform::ConsoleUser user;
  fs::path entry;
  fs::path autostart;
  fs::path override_;

  AgentFixture() {
    // The checks here are EXPECT and not ASSERT, because ASSERT returns from the function and
    // can't be used in a constructor.
    EXPECT_TRUE(platform::lookUpUser(65534, user));
    fs::path machine = platform::underRoot("/etc/xdg/autostart");
    fs::remove_all(machine);
    entry = machine / "com.tovin.TovinNimbrel.desktop";
    qartest::writeFile(entry, "[Desktop Entry]\nName=Nimbrel\n");
    fs::remove_all(user.home);
    autostart = fs::path(user.home) / ".config" / "autostart";
    fs::create_directories(autostart);
    // Root has just made these folders, so each one from autostart up through .config to the home
    // itself is handed to the user. The loop stops at the home's parent. Without this the user
    // couldn't delete the override.
    for (fs::path p = autostart; p != fs::path(user.home).parent_path(); p = p.parent_path())
      EXPECT_EQ(chown(p.c_str(), user.uid, user.gid), 0);
    // The override has the same file name as the machine-wide entry. That is how the desktop's
    // autostart rules let a user's file replace the system's one.
    override_ = autostart / "com.tovin.TovinNimbrel.desktop";
  }
  void writeOverride(const std::string& text) {
    qartest::writeFile(override_, text);
    EXPECT_EQ(chown(override_.c_str(), user.uid, user.gid), 0);
  }
  LaunchAgentSeams seams() {
    LaunchAgentSeams s;
    // The lambda keeps its own copy of the user, so the returned seams don't depend on the fixture
    // staying alive.
    platform::ConsoleUser u = user;
    s.consoleUser = [u](platform::ConsoleUser& out) {
      out = u;
      return true;
    };
    return s;
  }
};

}  // namespace

TEST(LaunchAgent, DisablingOverrideIsRemovedByTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  AgentFixture f;
  f.writeOverride("[Desktop Entry]\nHidden=true\n");
  loadHxaLaunchAgent(f.seams());
  EXPECT_FALSE(qartest::readFile(f.override_).size()) << "the disabling override is still there";
  EXPECT_FALSE(fs::exists(f.override_));
}

TEST(LaunchAgent, RemovalRunsAsTheUserNotAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  AgentFixture f;
  f.writeOverride("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n");
  // A folder the user cannot write: only root could delete the file in it.
  ASSERT_EQ(chown(f.autostart.c_str(), 0, 0), 0);
  // With mode 0755 the user can still enter the folder and read the override. Deleting a file
  // needs write permission on its folder, which only root has now, so the file surviving shows
  // whose rights the removal used.
  chmod(f.autostart.c_str(), 0755);
  loadHxaLaunchAgent(f.seams());
  EXPECT_TRUE(fs::exists(f.override_)) << "the override was removed with root's rights";
}

TEST(LaunchAgent, PlantedLinkIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  QarLogCapture log;
  AgentFixture f;
  fs::path victim = fs::path(f.user.home) / "victim.desktop";
  qartest::writeFile(victim, "Hidden=true\n");
  fs::create_symlink(victim, f.override_);
  // lchown changes the owner of the link itself. A plain chown would follow it and change the
  // victim file instead.
  lchown(f.override_.c_str(), f.user.uid, f.user.gid);
  loadHxaLaunchAgent(f.seams());
  EXPECT_EQ(qartest::readFile(victim), "Hidden=true\n") << "the link's target was touched";
  EXPECT_TRUE(fs::is_symlink(f.override_));
}

TEST(LaunchAgent, SkipsWithoutEntryUserOrDisablingOverride) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  QarLogCapture log;
  AgentFixture f;
  f.writeOverride("[Desktop Entry]\nHidden=false\n");
  loadHxaLaunchAgent(f.seams());
  EXPECT_TRUE(fs::exists(f.override_)) << "an override that does not disable was removed";

  f.writeOverride("Hidden=true\n");
  LaunchAgentSeams nobody;
  // Returning false reports that nobody is at the console. The machine-wide entry is still in
  // place, so the missing user is the only condition taken away in this step.
  nobody.consoleUser = [](platform::ConsoleUser&) { return false; };
  loadHxaLaunchAgent(nobody);
  EXPECT_TRUE(fs::exists(f.override_));
  bool skipLogged = false;
  // A position of 0 means that the line begins with the text. Any captured line may match, so
  // other messages around it don't matter.
  for (const auto& l : log.lines) skipLogged |= l.text.find("No console user") == 0;
  EXPECT_TRUE(skipLogged) << "a skip without a console user is not logged";

  // The console user is available again through the fixture's seams, so this step takes away only
  // the machine-wide entry.
  fs::remove(f.entry);
  loadHxaLaunchAgent(f.seams());
  EXPECT_TRUE(fs::exists(f.override_)) << "acted without the machine-wide entry";
}

// --- relaunchElevated ----------------------------------------------------------------------------

namespace {

// A stub program that writes its arguments, one a line, to `record` and ends with `code`.
std::string stubProgram(const fs::path& dir, const std::string& body) {
  // The body becomes a shell script at one fixed path in dir. A second call with the same dir
  // replaces the first stub, so a stub has to be run before the next one is made.
  fs::path p = dir / "stub.sh";
  qartest::writeFile(p, "#!/bin/sh\n" + body + "\n");
  chmod(p.c_str(), 0755);
  return p.string();
}

// Takes the place of the real elevator: authorize returns a preset result, and execute starts the
// program with the test's own rights. The tests can thus follow the relaunch from prompt to exit
// code without a password dialog.
class FakeElevator : public Elevator {
 public:
  int authorizeResult = 0;
  bool startFails = false;
  int executions = 0;
  int authorize() override { return authorizeResult; }
  bool execute(const std::string& exe, const std::vector<std::string>& args, pid_t& pid,
               int& error) override {
    // Counted before the failure check, so executions is the number of attempts and not of
    // programs started. A count of 0 proves that the relaunch stopped before this call.
    ++executions;
    if (startFails) {
      error = EACCES;
      return false;
    }
    return platform::spawnProcess(exe, args, pid, error);
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline and is still kept, while a final newline adds no empty
    // entry: "a\nb" and "a\nb\n" both give two lines. An empty line in the middle stays as an
    // empty string.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Holds what one relaunch needs. The order of the members matters, as record is built from dir.
// The seams carry pointers to session and elevator, so the fixture must outlive every use of them.
struct RelaunchFixture {
  fs::path dir = qartest::scratch("relaunch");
  fs::path record = dir / "argv.txt";
  QarSessionProxy session;
  FakeElevator elevator;
  RelaunchSeams seams(const std::string& exe, bool productInfo = false) {
    RelaunchSeams s;
    s.elevator = &elevator;
    s.executablePath = exe;
    s.session = &session;
    // By default this reports that there is no product information, which is enough for tests that
    // pass --applicationXmlPath. Tests that leave the argument out depend on the productInfo flag.
    s.productInfoPath = [productInfo](std::string& p) {
      if (productInfo) p = "/bundle/productInfo.xml";
      return productInfo;
    };
    return s;
  }
};

}  // namespace

TEST(RelaunchElevated, ChildGetsTheArgumentsButPsn) {
  RelaunchFixture f;
  std::string stub =
      stubProgram(f.dir, "for a in \"$@\"; do echo \"$a\" >> '" + f.record.string() + "'; done");
  // Both "-psn_0_1234" and "-psnx" begin with "-psn", but only the first may be dropped. The
  // program name isn't handed on as an argument either.
  const char* argv[] = {"/prog",
                        "-psn_0_1234",
                        "--userGuid=U-1",
                        "--mode=update",
                        "--applicationXmlPath=/media/a.xml",
                        "-psnx"};
  EXPECT_EQ(relaunchElevated(6, argv, f.seams(stub)), 0);
  EXPECT_EQ(lines(qartest::readFile(f.record)),
            (std::vector<std::string>{"--userGuid=U-1", "--mode=update",
                                      "--applicationXmlPath=/media/a.xml", "-psnx"}))
      << "the child's argv differs from the Part's list";
  // The parent reads the guid for its own session as well as passing the argument on to the child.
  EXPECT_EQ(f.session.userGuid, "U-1");
}

TEST(RelaunchElevated, EmptyUserGuidChangesNothing) {
  RelaunchFixture f;
  f.session.userGuid = "before";
  std::string stub = stubProgram(f.dir, "exit 0");
  const char* argv[] = {"/prog", "--userGuid=", "--applicationXmlPath=/a.xml"};
  EXPECT_EQ(relaunchElevated(3, argv, f.seams(stub)), 0);
  EXPECT_EQ(f.session.userGuid, "before");
}

TEST(RelaunchElevated, AppendsTheApplicationsXmlWhenNotGiven) {
  RelaunchFixture f;
  f.session.applicationXmlPath = "/tmp/x/applications.xml";
  std::string stub =
      stubProgram(f.dir, "for a in \"$@\"; do echo \"$a\" >> '" + f.record.string() + "'; done");
  const char* argv[] = {"/prog", "--mode=update"};
  // With no --applicationXmlPath given, the relaunch looks up the product information and adds the
  // argument after the caller's own. The return value isn't checked here, only what the child
  // received and what the session kept.
  relaunchElevated(2, argv, f.seams(stub, true));
  auto got = lines(qartest::readFile(f.record));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "--mode=update");
  EXPECT_EQ(got[1].rfind("--applicationXmlPath=", 0), 0u);
  EXPECT_EQ(f.session.productInfoXmlPath, "/bundle/productInfo.xml");
}

TEST(RelaunchElevated, MissingProductInformationFailsWithoutChild) {
  RelaunchFixture f;
  const char* argv[] = {"/prog"};
  // Neither the argument nor the product information is there, so the relaunch has to fail before
  // it reaches the elevator. /bin/true would end with 0, so a child started by mistake would also
  // make the result 0.
  int r = relaunchElevated(1, argv, f.seams("/bin/true", false));
  EXPECT_NE(r, 0) << "no product information reported as a successful install";
  EXPECT_EQ(f.elevator.executions, 0);
}

TEST(RelaunchElevated, CancelledPromptRunsNoChild) {
  QarLogCapture log;
  RelaunchFixture f;
  f.elevator.authorizeResult = kAuthorizationCanceled;
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  EXPECT_EQ(relaunchElevated(2, argv, f.seams("/bin/true")), -60006);
  EXPECT_EQ(f.elevator.executions, 0);
  EXPECT_TRUE(log.has("Authorization cancelled by user", 50));
}

TEST(RelaunchElevated, FailedStartIs24) {
  QarLogCapture log;
  RelaunchFixture f;
  f.elevator.startFails = true;
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  // The caller gets the fixed code 24 for a program that couldn't be started. The errno from the
  // elevator, here EACCES, appears only in the log.
  EXPECT_EQ(relaunchElevated(2, argv, f.seams("/bin/true")), 24);
  EXPECT_TRUE(log.has(
      "AuthorizationExecuteWithPrivileges failed with status: " + std::to_string(EACCES), 50));
}

TEST(RelaunchElevated, ChildExitCodesAndSignals) {
  RelaunchFixture f;
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  EXPECT_EQ(relaunchElevated(2, argv, f.seams(stubProgram(f.dir, "exit 7"))), 7);
  // Inside the script $$ is the shell's own process id, so the stub kills itself. A child ended by
  // a signal has no exit code, and the relaunch reports 128 plus the signal number, here 128 + 9 =
  // 137.
  int killed = relaunchElevated(2, argv, f.seams(stubProgram(f.dir, "kill -9 $$")));
  EXPECT_NE(killed, 0) << "a SIGKILLed child reported as success";
  EXPECT_EQ(killed, 128 + SIGKILL);
}

TEST(RelaunchElevated, WaitsOnlyForItsOwnChild) {
  RelaunchFixture f;
  pid_t other = -1;
  int error = 0;
  // This unrelated child ends at once, while the stub below sleeps for 0.3 seconds. A relaunch
  // that waited for any child would most likely collect this one first and return its 5.
  ASSERT_TRUE(platform::spawnProcess("/bin/sh", {"-c", "exit 5"}, other, error));
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  EXPECT_EQ(relaunchElevated(2, argv, f.seams(stubProgram(f.dir, "sleep 0.3; exit 0"))), 0);
  int status = 0;
  // A child can be reaped only once, so this waitpid succeeds only if the relaunch left the
  // process alone.
  ASSERT_EQ(waitpid(other, &status, 0), other) << "the relaunch reaped another child";
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

namespace {

// Sets environment variables for one test and puts the earlier values back.
class ScopedEnvironment {
 public:
  // The earlier value is saved before each change, and a null value removes the variable. It is
  // copied into a string because the pointer from getenv may stop being valid once setenv or
  // unsetenv runs.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnvironment() {
    // Restoring backwards matters when one name is set twice. If LANG was unset, then "C", then
    // "fr", the list holds unset and "C": going backwards puts "C" back first and ends with unset,
    // as it was at the start.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  // An empty optional means that the variable wasn't set, which differs from a variable set to an
  // empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace

// Catches: pkexec asked to run env (its prompt then names env, not the installer), settings the
// elevated child needs that are lost, and settings that are not set handed over as empty.
TEST(ElevatedEnvironment, PkexecRunsTheInstallerWithItsSettingsFirst) {
  ScopedEnvironment env;
  env.set("TRELL_ROOT", "/srv/prefix");
  env.set("LANG", "fr_FR.UTF-8");
  env.set("DISPLAY", ":7");
  // These are cleared so that values from the machine running the test can't add entries to the
  // list, and to show that an unset variable yields no argument.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) env.set(name, nullptr);
  const std::vector<std::string> list =
      pkexecArguments("/opt/Installer/qar", {"--mode=silent", "--userGuid=g"});
  // The settings stand between the program and its own arguments. takeElevatedEnvironment reads
  // only leading settings, so another order would leave them among the child's ordinary arguments.
  const std::vector<std::string> expected{"/opt/Installer/qar",
                                          "--elevatedEnvironment=TRELL_ROOT=/srv/prefix",
                                          "--elevatedEnvironment=LANG=fr_FR.UTF-8",
                                          "--elevatedEnvironment=DISPLAY=:7",
                                          "--mode=silent",
                                          "--userGuid=g"};
  EXPECT_EQ(list, expected);
}

// Catches: handed-over settings that reach the run as arguments, settings honoured in a run
// that is not elevated, names outside the handed-over list set, and a setting taken from the
// middle of the arguments (only the relaunch puts them first).
TEST(ElevatedEnvironment, TakenAtStartOnlyWhenElevated) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool elevated;
    std::vector<std::string> left;
    const char* lang;  // LANG afterwards; null: unset
  };
  // Leading settings are removed from the arguments even when they aren't applied, as in the "not
  // elevated" row. A name that isn't accepted is dropped and reading goes on, so LANG after
  // LD_PRELOAD still takes effect. A setting splits at its first '=', so "LANG=a=b" gives LANG the
  // value "a=b".
  const Case cases[] = {
      {"elevated",
       {"/qar", "--elevatedEnvironment=LANG=de_DE.UTF-8", "--mode=silent"},
       true,
       {"/qar", "--mode=silent"},
       "de_DE.UTF-8"},
      {"not elevated",
       {"/qar", "--elevatedEnvironment=LANG=de_DE.UTF-8", "--mode=silent"},
       false,
       {"/qar", "--mode=silent"},
       nullptr},
      {"unknown name",
       {"/qar", "--elevatedEnvironment=LD_PRELOAD=/tmp/x.so", "--elevatedEnvironment=LANG=C"},
       true,
       {"/qar"},
       "C"},
      {"value holding '='",
       {"/qar", "--elevatedEnvironment=LANG=a=b", "-x"},
       true,
       {"/qar", "-x"},
       "a=b"},
      {"not leading",
       {"/qar", "--mode=silent", "--elevatedEnvironment=LANG=C"},
       true,
       {"/qar", "--mode=silent", "--elevatedEnvironment=LANG=C"},
       nullptr},
      {"none", {"/qar"}, true, {"/qar"}, nullptr},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so its destructor undoes what takeElevatedEnvironment set before the
    // next row starts.
    ScopedEnvironment env;
    env.set("LANG", nullptr);
    env.set("LD_PRELOAD", nullptr);
    std::vector<std::string> storage = c.argv;
    std::vector<char*> argv;
    // The pointers lead into the strings of storage, so storage must not change size while argv is
    // in use. It is a copy because the table is const and argv needs writable characters.
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc =
        takeElevatedEnvironment(static_cast<int>(storage.size()), argv.data(), c.elevated);
    std::vector<std::string> left(argv.begin(), argv.begin() + argc);
    EXPECT_EQ(left, c.left) << c.name;
    // The array ends in a null pointer like the argv of main. After leading settings are taken
    // out, the null has to move up to the new end.
    EXPECT_EQ(argv[argc], nullptr) << c.name;
    const char* lang = std::getenv("LANG");
    // The word "<unset>" stands for a null pointer, since a std::string can't be built from one.
    // It also keeps an unset LANG apart from an empty one.
    EXPECT_EQ(lang ? std::string(lang) : "<unset>", c.lang ? c.lang : "<unset>") << c.name;
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr) << c.name;
  }
}

TEST(RelaunchElevated, PkexecCancelCodesMapOnlyThroughTheElevator) {
  struct PkexecLike : FakeElevator {
    // pkexec uses 126 and 127 for a dismissed prompt and a missing authorization, so this elevator
    // turns both into the cancel code. Any other status passes through unchanged.
    int childResult(int s) override { return (s == 126 || s == 127) ? kAuthorizationCanceled : s; }
  };
  RelaunchFixture f;
  PkexecLike pk;
  // The same stub, which ends with 126, serves both relaunches below. Only the elevator differs,
  // so the different results come from its childResult.
  RelaunchSeams s = f.seams(stubProgram(f.dir, "exit 126"));
  s.elevator = &pk;
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  EXPECT_EQ(relaunchElevated(2, argv, s), -60006);
  if (geteuid() == 0) {
    // As root the platform's elevator starts the child itself: its 126 is its own.
    s.elevator = &platformElevator();
    EXPECT_EQ(relaunchElevated(2, argv, s), 126);
  }
}

namespace {

// Catches: a sweep that removes a live run's folder, follows a link planted under our name,
// takes a folder of someone else's or of another name, or leaves a killed run's folder.
TEST(StaleWorkFolders, OnlyUnlockedFoldersOfRootsRunsGo) {
  if (geteuid() != 0) GTEST_SKIP() << "the sweep is root's only";
  const fs::path tmp = trelltest::freshScratch("/tmp", "stale-work-folders");
  const fs::path outside = trelltest::freshScratch("/tmp", "stale-work-folders-outside");
  auto make = [&](const std::string& name) {
    fs::create_directories(tmp / name);
    std::ofstream(tmp / name / "partial.pkg") << "partial";
    return tmp / name;
  };
  const std::string killed = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string killedMaking = ".1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string live = "2A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string others = "3A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string link = "4A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string lowerCase = "5a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9-abC123";
  make(killed);
  make(killedMaking);
  // Made long ago: a folder still being made is left alone for a while.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // This has to follow make, because creating partial.pkg inside the folder sets the folder's
  // modification time to the present.
  fs::last_write_time(tmp / killedMaking, old);
  make(live);
  make(others);
  make(lowerCase);
  std::ofstream(outside / "keep") << "keep";
  fs::create_directory_symlink(outside, tmp / link);
  ASSERT_EQ(chown((tmp / others).c_str(), 65534, 65534), 0);
  const int held = ::open((tmp / live).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock belongs to one opening of the folder, so the sweep's own attempt through a new
  // descriptor conflicts with this lock even inside the same process. The descriptor stays open
  // until the sweep is over, as closing it would release the lock.
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  // The two removed are killed and killedMaking. The locked folder, the one owned by user 65534,
  // the lower-case name and the link don't count.
  EXPECT_EQ(removeStaleWorkFolders(tmp.string()), 2);
  ::close(held);
  EXPECT_FALSE(fs::exists(tmp / killed));
  EXPECT_FALSE(fs::exists(tmp / killedMaking));
  EXPECT_TRUE(fs::exists(tmp / live / "partial.pkg"));
  EXPECT_TRUE(fs::exists(tmp / others / "partial.pkg"));
  EXPECT_TRUE(fs::exists(tmp / lowerCase / "partial.pkg"));
  // is_symlink looks at the link itself, whereas exists would follow it and report on the folder
  // outside.
  EXPECT_TRUE(fs::is_symlink(tmp / link));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  // Our own folder is locked for as long as we run: a second sweep leaves it.
  std::string mine;
  ASSERT_TRUE(createUniqueTempFolder(mine));
  // The folder's parent is the shared temporary folder, so the count of 0 also needs that no stale
  // work folder from elsewhere lies there.
  EXPECT_EQ(removeStaleWorkFolders(fs::path(mine).parent_path().string()), 0);
  EXPECT_TRUE(fs::is_directory(mine));
  fs::remove_all(mine);
}

}  // namespace

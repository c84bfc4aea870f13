// The launcher's semaphore: who may wake it, stale posts, interruptions and time.
#include "app/launcher_semaphore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/special_folders.h"
#include "qar_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

// --- the launcher's semaphore --------------------------------------------------------------------

namespace {

std::string testSemaphore(const char* tag) {
  std::string name = qarLauncherSemaphoreName() + "." + tag;
  sem_unlink(name.c_str());
  return name;
}

bool semaphoreExists(const std::string& name) {
  sem_t* s = sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return false;
  sem_close(s);
  return true;
}

// A post made before the launcher has opened the name is rightly dropped: a poster in a test
// waits for the name, however late a busy machine lets the launcher get there.
bool waitForSemaphore(const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!semaphoreExists(name)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TEST(LauncherSemaphore, NameFollowsTheRootPrefix) {
  std::string name = qarLauncherSemaphoreName();
  ASSERT_FALSE(platform::rootPrefix().empty());
  EXPECT_NE(name, "/F14F3523") << "a test would meet the real installer's semaphore";
  EXPECT_EQ(name.rfind("/F14F3523.", 0), 0u);
  EXPECT_EQ(name.find('/', 1), std::string::npos) << "POSIX names carry one slash";
}

namespace {

// Makes the name as another user, through setpriv, and posts it once.
bool squat(const std::string& name, int uid) {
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
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

uid_t semaphoreOwner(const std::string& name) {
  struct stat st {};
  if (lstat(("/dev/shm/sem." + name.substr(1)).c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// The count of an existing named semaphore; -1 when it cannot be opened or read.
int semaphoreValue(const std::string& name) {
  sem_t* s = sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return -1;
  int value = -1;
  if (sem_getvalue(s, &value) != 0) value = -1;
  sem_close(s);
  return value;
}

// Runs the launcher's wait as user 65534; 'y' woken, 'n' not.
char waitAsNobody(const std::string& name, long long timeoutMs) {
  trelltest::Child child(
      [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 'u';
        LauncherWaitSeams wait;
        wait.name = name;
        wait.timeoutMs = timeoutMs;
        return waitForTheEventFromQarToLaunchHxa(wait) == 0 ? 'y' : 'n';
      },
      false);
  // Its own bound and then some: a starved child may start late.
  return child.answer(static_cast<int>(std::max(timeoutMs, 0LL)) + 60000);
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
      chmod(("/dev/shm/sem." + name.substr(1)).c_str(), 0666);
      ASSERT_EQ(sem_post(s), 0);
      sem_close(s);
    } else {
      ASSERT_TRUE(squat(name, c.maker));
      ASSERT_EQ(semaphoreOwner(name), static_cast<uid_t>(c.maker));
    }
    if (c.launcherIsNobody) {
      EXPECT_EQ(waitAsNobody(name, 500), 'n');
    } else {
      LauncherWaitSeams wait;
      wait.name = name;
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
  ASSERT_TRUE(squat(name, 1));
  // Refusing at once is far from waiting out the time-out, however slow the machine.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitAsNobody(name, 120000), 'n');
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(semaphoreOwner(name), 1u);
  sem_unlink(name.c_str());
}

// Catches: the poster leaving its post under the name for the next launcher.
TEST(LauncherSemaphore, PostWithNoLauncherIsNotKept) {
  std::string name = testSemaphore("nolauncher");
  ASSERT_EQ(signalQarAsHxaLauncher(name), 0);
  EXPECT_FALSE(semaphoreExists(name));
}

// Catches: a fixed bound on the wait: an update that lasts longer than two hours still wakes
// the launcher. The clock seam moves an hour each time it is read.
TEST(LauncherSemaphore, UpdateLongerThanTheOldBoundStillWakes) {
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
    wait.nowMs = [&reads] { return 3600LL * 1000 * reads++; };
    std::atomic<bool> done{false};
    std::thread poster([&] {
      // Five hours on the seam's clock, then the update ends and posts.
      while (reads.load() < 6 && !done.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!done.load()) signalQarAsHxaLauncher(name);
    });
    int result = waitForTheEventFromQarToLaunchHxa(wait);
    done = true;
    poster.join();
    EXPECT_EQ(result, c.expected);
    sem_unlink(name.c_str());
  }
}

TEST(LauncherSemaphore, PostAfterTheLauncherOpens) {
  std::string name = testSemaphore("after");
  std::thread poster([&] {
    if (waitForSemaphore(name)) signalQarAsHxaLauncher(name);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForTheEventFromQarToLaunchHxa({name, 240000}), 0);
  poster.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  sem_unlink(name.c_str());
}

namespace {
void onUsr1(int) {}
}  // namespace

TEST(LauncherSemaphore, InterruptedWaitGoesOn) {
  QarLogCapture log;
  std::string name = testSemaphore("eintr");
  struct sigaction sa {};
  sa.sa_handler = onUsr1;  // no SA_RESTART: the wait sees EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  pthread_t waiter = pthread_self();
  std::thread helper([&] {
    // Signals until the wait has seen one, then posts.
    if (!waitForSemaphore(name)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!log.has("Interrupteed due to some internal signal", 30) &&
           std::chrono::steady_clock::now() < until) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    signalQarAsHxaLauncher(name);
  });
  EXPECT_EQ(waitForTheEventFromQarToLaunchHxa({name, 180000}), 0)
      << "a signal ended the wait as a failure";
  helper.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(log.has("Interrupteed due to some internal signal", 30));
}

TEST(LauncherSemaphore, TimeOutIsBoundedAndFails) {
  QarLogCapture log;
  std::string name = testSemaphore("timeout");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForTheEventFromQarToLaunchHxa({name, 300}), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
      << "the retry wait after a time-out is not bounded";
  EXPECT_TRUE(
      log.has("waitForTheEventFromQarToLaunchHxa: Erro either timeout or invalid "
              "semaphore " +
                  std::to_string(ETIMEDOUT),
              30));
  EXPECT_FALSE(semaphoreExists(name));
}

// Catches: a second poster beside the update run's own that opened whatever stood under the
// name (created 0666 when missing) and posted it: root mapped a semaphore another user made and
// woke whatever waited there. Root's post takes only a name of its own; another user's launcher
// is woken in that user's folder instead (SquattedNameDoesNotStopAUserLauncher).
TEST(LauncherSemaphore, RootNeverPostsASemaphoreAnotherUserMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  std::string name = testSemaphore("otheruser");
  ASSERT_TRUE(squat(name, 65534));  // made 0666 and posted once
  LauncherPost post;
  EXPECT_EQ(signalQarAsHxaLauncher(name, &post), EPERM);
  EXPECT_FALSE(post.opened);
  EXPECT_EQ(post.refused, "it belongs to uid 65534");
  EXPECT_EQ(semaphoreOwner(name), 65534u) << "the other user's name was removed";
  EXPECT_EQ(semaphoreValue(name), 1) << "root posted through the other user's semaphore";
  sem_unlink(name.c_str());
}

// Catches: root's post mapping a semaphore file of its own that another user could cut short
// under the mapping (others may write it) or that is already too short for a semaphore: root's
// post dies of SIGBUS. Each check alone: one file of each kind, the other check sound.
TEST(LauncherSemaphore, RootPostsOnlyASemaphoreFileNobodyCanCutShort) {
  if (geteuid() != 0) GTEST_SKIP() << "the semaphore file must be root's";
  struct {
    const char* tag;
    mode_t mode;
    off_t size;  // -1: as sem_open made it
    const char* refused;
  } cases[] = {
      {"writableByOthers", 0666, -1, "others may write it"},
      {"writableByItsGroup", 0620, -1, "others may write it"},
      {"empty", 0600, 0, "it is 0 bytes long"},
      {"short", 0600, 16, "it is 16 bytes long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string name = testSemaphore(c.tag);
    const std::string file = "/dev/shm/sem." + name.substr(1);
    sem_t* made = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(made, SEM_FAILED);
    sem_close(made);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.size >= 0) {
      ASSERT_EQ(truncate(file.c_str(), c.size), 0);
    }
    // In a child: a post through a short file ends its process with SIGBUS.
    const int code = trelltest::boundedChild([&] {
      LauncherPost post;
      const int result = signalQarAsHxaLauncher(name, &post);
      if (result != EPERM || post.opened) return 1;
      return post.refused == c.refused ? 0 : 2;
    });
    EXPECT_EQ(code, 0) << "1: posted, 2: refused for another reason, 135: SIGBUS";
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) {
      ADD_FAILURE() << "root's refused name was removed";
      continue;
    }
    if (c.size < 0) {
      EXPECT_EQ(semaphoreValue(name), 0) << "posted through a file others may write";
    } else {
      EXPECT_EQ(st.st_size, c.size);
    }
    sem_unlink(name.c_str());
  }
}

namespace {

// User 65534's home under the test root, made its own; false when it cannot be.
bool nobodysHome(platform::ConsoleUser& user) {
  if (!platform::lookUpUser(65534, user) || user.home.empty()) return false;
  std::error_code ec;
  fs::create_directories(user.home, ec);
  return !ec && chown(user.home.c_str(), 65534, 65534) == 0;
}

std::string userLauncherFile(const platform::ConsoleUser& user) {
  return user.home + "/" + kUserLauncherFolder + "/" + kUserLauncherFile;
}

}  // namespace

// Catches: a launcher that gives up (and never starts the app after the update) because
// another user made the fixed semaphore name first, and a root post that does not reach a
// launcher waiting in its own folder.
TEST(LauncherSemaphore, SquattedNameDoesNotStopAUserLauncher) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  platform::ConsoleUser nobody;
  ASSERT_TRUE(nobodysHome(nobody));
  const std::string name = qarLauncherSemaphoreName();
  sem_unlink(name.c_str());
  ASSERT_TRUE(squat(name, 1));
  std::atomic<bool> done{false};
  std::atomic<int> posted{-1};
  std::thread poster([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (!(lstat(userLauncherFile(nobody).c_str(), &st) == 0 && st.st_uid == 65534u) &&
           !done.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The FIFO is there a moment before its reader: until then a post finds nobody (ENXIO).
    while ((posted = signalUserLauncher(nobody)) == ENXIO && !done.load() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  trelltest::Child launcher(
      [] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 'u';
        LauncherWaitSeams wait;
        wait.timeoutMs = 120000;
        return waitForTheEventFromQarToLaunchHxa(wait) == 0 ? 'y' : 'n';
      },
      false);
  EXPECT_EQ(launcher.answer(180000), 'y') << "the squatted name stopped the launcher";
  done = true;
  poster.join();
  EXPECT_EQ(posted.load(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(userLauncherFile(nobody))));
  EXPECT_EQ(semaphoreOwner(name), 1u) << "the other user's name was touched";
  sem_unlink(name.c_str());
}

// Catches: root's post writing through whatever the user put at the launcher's event: a link to
// a file of root's, a second name of another file, a file, or another user's FIFO.
TEST(LauncherSemaphore, RootPostsOnlyTheUsersOwnLauncherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  platform::ConsoleUser nobody;
  ASSERT_TRUE(nobodysHome(nobody));
  const fs::path folder = fs::path(nobody.home) / kUserLauncherFolder;
  const fs::path file = folder / kUserLauncherFile;
  const fs::path rootsFile = qartest::scratch("launcher-target") / "roots";
  const std::string zeros(sizeof(sem_t), '\0');
  struct Case {
    const char* what;
    std::function<bool()> plant;
  } cases[] = {
      {"a link to root's file",
       [&] {
         std::error_code ec;
         fs::create_symlink(rootsFile, file, ec);
         return !ec && lchown(file.c_str(), 65534, 65534) == 0;
       }},
      {"a second name of another file",
       [&] {
         qartest::writeFile(folder / "other", zeros);
         std::error_code ec;
         fs::create_hard_link(folder / "other", file, ec);
         return !ec && chown(file.c_str(), 65534, 65534) == 0;
       }},
      {"a file",
       [&] {
         qartest::writeFile(file, zeros);
         return chown(file.c_str(), 65534, 65534) == 0;
       }},
      {"somebody else's FIFO",
       [&] { return mkfifo(file.c_str(), 0666) == 0 && chown(file.c_str(), 1, 1) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(folder, ec);
    ASSERT_TRUE(
        platform::makeFolderChain(nobody.home, kUserLauncherFolder, 0700, true, 65534, 65534));
    qartest::writeFile(rootsFile, zeros);
    ASSERT_TRUE(c.plant());
    // A reader on a planted FIFO would take root's byte.
    struct stat planted {};
    const bool fifo = lstat(file.c_str(), &planted) == 0 && S_ISFIFO(planted.st_mode);
    const int reader =
        fifo ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
    EXPECT_NE(signalUserLauncher(nobody), 0);
    char byte;
    if (reader >= 0) {
      EXPECT_NE(read(reader, &byte, 1), 1) << "root wrote to the planted FIFO";
      ::close(reader);
    }
    EXPECT_EQ(trelltest::readAll(rootsFile), zeros) << "root wrote through the planted name";
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(trelltest::readAll(file), zeros);
    }
  }
}

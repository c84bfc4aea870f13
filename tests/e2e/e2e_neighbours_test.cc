// The installer program beside its neighbours: a second installer, another user's lock sets and
// semaphore names, and what a killed run left for the next one.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <algorithm>

#include "platform/ipc_paths.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/planted_set.h"

namespace {

using e2e::Installation;
namespace fs = std::filesystem;

using e2e::pki;

// The Qar lock's id, as every installer computes its key.
constexpr int kQarLockId = 0x4394AC9D;

std::string caseRoot(const std::string& name) {
  return trelltest::freshScratch("/tmp", "cases/" + name).string();
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The pid of the two that ends first, with its exit status; -1 when neither ends in time.
std::pair<pid_t, int> firstToEnd(pid_t a, pid_t b) {
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  while (std::chrono::steady_clock::now() < until) {
    for (pid_t p : {a, b}) {
      int status = 0;
      if (waitpid(p, &status, WNOHANG) == p)
        return {p, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {-1, -1000};
}

struct SecondRunCase {
  const char* name;
  // The first run's log line at which the second starts; empty: both start together.
  const char* marker;
};
// A failing case is reported by its name, not as a dump of its bytes.
void PrintTo(const SecondRunCase& c, std::ostream* out) { *out << c.name; }

class SecondInstaller : public ::testing::TestWithParam<SecondRunCase> {};

// Catches: a second installer (a double-click, a manual run beside an update) that removes the
// download folder of the run in progress, so that run fails, or that installs beside it. Each
// run's library holds its install until the test lets it go, so the first holds its locks for as
// long as the second runs, whatever the moment the second started.
TEST_P(SecondInstaller, EndsWith81AndLeavesTheRunInProgressAlone) {
  ASSERT_TRUE(pki().ok);
  const SecondRunCase& c = GetParam();
  const std::string root = caseRoot(std::string("Second") + c.name);
  const std::string go = root + "/go";
  Installation::Options options;
  // The library's package takes a few seconds at nginx's limited rate: the second run's start
  // falls inside the download.
  options.slowPackagePadding = 128 * 1024;
  options.scriptEvents += "<wait for=\"" + go + "\"/>";
  Installation run(root, pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;

  const pid_t first = run.spawn(run.executable(), {"--mode=silent"}, "first.out");
  ASSERT_GT(first, 0);
  if (*c.marker) {
    ASSERT_TRUE(e2e::waitForLog(run, c.marker)) << trelltest::readAll(run.hxaLog());
  }
  const pid_t second = run.spawn(run.executable(), {"--mode=silent"}, "second.out");
  ASSERT_GT(second, 0);
  const auto [ended, status] = firstToEnd(first, second);
  ASSERT_GT(ended, 0) << "neither run ended: " << trelltest::readAll(run.hxaLog());
  if (*c.marker) {
    EXPECT_EQ(ended, second) << "the run in progress ended first";
  }
  EXPECT_EQ(status, 81) << trelltest::readAll(run.hxaLog());
  // The one left holds the locks and installs once let go.
  ASSERT_TRUE(e2e::writeFile(go, "", fs::perms::owner_read));
  const pid_t other = ended == first ? second : first;
  EXPECT_EQ(run.waitFor(other), 0) << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  const std::string log = trelltest::readAll(run.hxaLog());
  EXPECT_EQ(countOf(log, "Failed to acquire Bootstrapper Lock"), 1) << log;
  EXPECT_EQ(log.find("Removed the work folder"), std::string::npos)
      << "a run's work folder was taken for a killed run's\n"
      << log;
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, SecondInstaller,
    ::testing::Values(SecondRunCase{"Together", ""},
                      SecondRunCase{"AtTheLock", "Bootstrapper Lock acquired"},
                      SecondRunCase{"AtTheList", "Successfully downloaded application xml"},
                      SecondRunCase{"AtTheLibrary", "Downloading latest NbxQar"},
                      SecondRunCase{"AtTheCheck", "jex validation successful"},
                      SecondRunCase{"AtTheInstall", "Installing latest Tovin Nimbrel"}),
    [](const ::testing::TestParamInfo<SecondRunCase>& info) {
      return std::string(info.param.name);
    });

// Catches: every root run ending 81 for good because user 65534 made the Qar lock's set first
// (the key is computable) and holds it, or because its creator died before setting its set up.
TEST(EndToEnd, LockSetsOthersLeftDoNotStopTheRun) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("ForeignLockSets"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string keyFolder = run.root + "/tmp";
  struct {
    const char* what;
    int lockId;
    int semaphores;
    uid_t maker;
    int mode;
    bool initialised;
  } cases[] = {
      {"Qar lock taken by user 65534", kQarLockId, 2, 65534, 0666, true},
      {"Qar lock never initialised", kQarLockId, 2, 0, 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken for good (an operation without undo), or never initialised (none at all).
    const int planted = trelltest::plantSemaphoreSet(
        platform::ipcKey(keyFolder, c.lockId), c.semaphores, c.maker, c.mode,
        c.initialised ? std::vector<std::pair<int, int>>{{0, 1}, {0, -1}}
                      : std::vector<std::pair<int, int>>{});
    ASSERT_GE(planted, 0);
    const e2e::RunResult result = run.run({"--mode=silent"});
    EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
    EXPECT_EQ(semctl(planted, 0, GETVAL), -1) << "the planted set is still there";
    EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
              trelltest::readAll(Installation::standin("v2")));
  }
  EXPECT_EQ(countOf(trelltest::readAll(run.hxaLog()), "Removed lock set"), 2)
      << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Makes the launcher's semaphore name as `uid`, as another user on the machine could.
bool squatName(const std::string& file, uid_t uid) {
  return e2e::asUser(uid, [&] {
    const std::string name = "/" + file.substr(std::string("/dev/shm/sem.").size());
    return sem_open(name.c_str(), O_CREAT | O_EXCL, 0644, 0) != SEM_FAILED;
  });
}

// Catches: a launcher run by the console user that gives up at once because another user made
// its semaphore name first, so the desktop app is not started again after its update.
TEST(EndToEnd, SquattedLauncherNameDoesNotStopTheLauncher) {
  ASSERT_TRUE(pki().ok);
  const uid_t nobody = 65534;
  Installation run(caseRoot("SquattedLauncher"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::vector<std::string> console = run.consoleUser(nobody, nobody);
  ASSERT_TRUE(run.error.empty()) << run.error;
  ::unlink(run.launcherSemaphoreFile().c_str());
  ASSERT_TRUE(squatName(run.launcherSemaphoreFile(), 1));

  // The desktop app, run by the console user, starts its launcher and then the update.
  const pid_t launcher =
      run.spawn(run.executable(), {"--mode=hxaLauncher"}, "launcher.out", {}, nobody, nobody);
  ASSERT_GT(launcher, 0);
  const std::string userLog = run.root + "/nonexistent/.local/state/log/Nimbrel/Hxa/Hxa.log";
  // The update's post is made for a launcher that waits; one that gave up never will.
  const std::string waiting = run.root + "/nonexistent/.local/state/Nimbrel/F14F3523";
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  while (!fs::exists(waiting) && kill(launcher, 0) == 0 &&
         trelltest::readAll(userLog).find("Returing without laucnching") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(waiting))
      << "the launcher is not waiting: " << trelltest::readAll(userLog);
  const std::string record = run.root + "/desktop.record";
  const pid_t desktop =
      run.spawn(e2e::binaryDir() + "/tests/peers/desktop_standin",
                {"--pipe=hxa-e2e-squatted", "--record=" + record, "--do=wait QUIT", "--as=nobody",
                 "--exec", run.executable(), "--shouldLaunchHxa=false"},
                "desktop.out", console);
  ASSERT_GT(desktop, 0);
  EXPECT_EQ(run.waitFor(desktop), 0)
      << trelltest::readAll(run.root + "/desktop.out") << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(run.waitFor(launcher), 1) << trelltest::readAll(userLog);
  // Started by the launcher, as the console user.
  const std::string runs = run.appRuns();
  EXPECT_EQ(runs.substr(0, runs.find('\n')), std::to_string(nobody))
      << runs << trelltest::readAll(userLog);
  struct stat st {};
  ASSERT_EQ(lstat(run.launcherSemaphoreFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u) << "the other user's name was touched";
  ::unlink(run.launcherSemaphoreFile().c_str());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: an update run ended -1 within a second, with no word in its log, because a third
// user made its pipes' names first: the name is on the desktop app's command line for all to
// see. Root removes what stands there, says what it was, and makes the pair for the desktop
// app, and the update goes on.
TEST(EndToEnd, UpdatePipesAThirdUserMadeFirstAreMadeAgain) {
  ASSERT_TRUE(pki().ok);
  const uid_t nobody = 65534;
  const uid_t third = 2;
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
    const char* kind;
  } cases[] = {
      {"Fifos", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, "a FIFO"},
      {"Files",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
         return fd >= 0 && ::close(fd) == 0;
       },
       "a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation run(caseRoot(std::string("ThirdUsersPipes") + c.name), pki(), {});
    ASSERT_TRUE(run.prepare()) << run.error;
    const std::vector<std::string> console = run.consoleUser(nobody, nobody);
    ASSERT_TRUE(run.error.empty()) << run.error;
    const std::string pipe = "hxa-e2e-taken";
    const std::string base = run.root + "/tmp/" + pipe;
    for (const char* suffix : {"_IN", "_OUT"})
      ASSERT_TRUE(e2e::asUser(third, [&] { return c.make(base + suffix); })) << suffix;

    const pid_t installer = run.spawn(
        run.executable(), {"--mode=update", "--hxaPipeName=" + pipe, "--shouldLaunchHxa=false"},
        "update.out", console);
    ASSERT_GT(installer, 0);
    // The desktop app opens the pair once it is there for it: two FIFOs of its user's.
    auto madeForTheApp = [&] {
      for (const char* suffix : {"_IN", "_OUT"}) {
        struct stat st {};
        if (lstat((base + suffix).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) ||
            st.st_uid != nobody)
          return false;
      }
      return true;
    };
    int status = 0;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
    while (!madeForTheApp() && !ended && std::chrono::steady_clock::now() < until) {
      ended = waitpid(installer, &status, WNOHANG) == installer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(madeForTheApp()) << "the run ended " << (ended ? WEXITSTATUS(status) : -1000)
                                 << " without the pair:\n"
                                 << trelltest::readAll(run.hxaLog())
                                 << trelltest::readAll(run.root + "/update.out");
    const std::string record = run.root + "/desktop.record";
    const pid_t desktop =
        run.spawn(e2e::binaryDir() + "/tests/peers/desktop_standin",
                  {"--pipe=" + pipe, "--record=" + record, "--as=nobody"}, "desktop.out", console);
    ASSERT_GT(desktop, 0);
    EXPECT_EQ(run.waitFor(desktop), 0)
        << trelltest::readAll(run.root + "/desktop.out") << trelltest::readAll(run.hxaLog());
    EXPECT_EQ(run.waitFor(installer), 0)
        << trelltest::readAll(run.root + "/update.out") << trelltest::readAll(run.hxaLog());
    const std::string log = trelltest::readAll(run.hxaLog());
    for (const char* suffix : {"_IN", "_OUT"}) {
      EXPECT_NE(log.find("Pipe " + base + suffix + " was " + c.kind +
                         " of uid 2, neither this user's nor the peer's: removed, and the pipe "
                         "made again in its place"),
                std::string::npos)
          << suffix << "\n"
          << log;
      struct stat st {};
      EXPECT_NE(lstat((base + suffix).c_str(), &st), 0) << suffix << " left behind";
    }
    // The update ran to its end over the pair root made.
    EXPECT_NE(trelltest::readAll(record).find("PROGRESS percent=99 "), std::string::npos)
        << trelltest::readAll(record);
    EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
              trelltest::readAll(Installation::standin("v2")));
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

// The bridge pipes ("<GUID>_IN", "<GUID>_OUT") in the prefix's temporary folder.
std::vector<std::string> bridgePipes(const Installation& run) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(run.root + "/tmp", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t underscore = name.rfind('_');
    if (underscore == 36 && (name.substr(36) == "_IN" || name.substr(36) == "_OUT") &&
        fs::is_fifo(fs::symlink_status(it->path())))
      found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Catches: the pipe pair of a run killed during the helper handshake left in the temporary
// folder for ever: the start-up sweep took only work folders.
TEST(EndToEnd, PipesOfARunKilledDuringTheHelperHandshakeGoWithTheNextRun) {
  ASSERT_TRUE(pki().ok);
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation run(caseRoot("KilledInHandshake"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  // The helper opens its pipes and stays silent: the installer waits for its SYNC.
  ASSERT_TRUE(e2e::writeFile(run.helperPath() + ".script", "first NONE\n",
                             fs::perms::owner_read | fs::perms::owner_write));
  const std::vector<std::string> console = run.consoleUser(65534, 65534);
  std::vector<std::string> environment = console;
  for (const std::string& e : x.environment()) environment.push_back(e);
  std::atomic<bool> ended{false};
  std::atomic<bool> killed{false};
  std::vector<std::string> left;
  std::thread killer([&] {
    while (!ended.load()) {
      const std::string record = run.helperRecord();
      const size_t started = record.find("STARTED pid=");
      if (started != std::string::npos && record.find("OPENED") != std::string::npos) {
        left = bridgePipes(run);
        killed = run.killInstaller();
        // The helper goes too, as the machine's restart or a kill of its own would end it.
        kill(std::atoi(record.c_str() + started + 12), SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const e2e::RunResult first = run.run({}, e2e::kPatience, nullptr, environment);
  ended = true;
  killer.join();
  ASSERT_TRUE(killed.load()) << run.helperRecord() << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(first.exitCode, 128 + SIGKILL);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  ASSERT_EQ(left.size(), 2u) << "the killed run's pipe pair";
  ASSERT_EQ(bridgePipes(run), left);

  fs::remove(run.helperPath() + ".script");
  // For the same console user, so that both runs log into one file.
  const e2e::RunResult second = run.run({"--mode=silent"}, e2e::kPatience, nullptr, console);
  EXPECT_EQ(second.exitCode, 0) << second.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(bridgePipes(run), std::vector<std::string>());
  for (const std::string& pipe : left)
    EXPECT_NE(trelltest::readAll(run.hxaLog()).find("Removed the pipe " + pipe), std::string::npos);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

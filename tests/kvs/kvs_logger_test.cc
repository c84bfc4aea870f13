// The store's logger: silent until a verbosity is set, level thresholds, the line limit, the
// cross-process semaphore (bounded wait, line dropped, set removed by its last user), and that
// no stored value reaches "Marlo.log".
#include "kvs/kvs_logger.h"

#include <gtest/gtest.h>
#include <sys/sem.h>

#include <chrono>

#include "kvs/kvs.h"
#include "kvs/native_utils.h"
#include "kvs_test_util.h"
#include "platform/ipc_paths.h"
#include "tests/support/full_set_table.h"
#include "tests/support/planted_set.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` in a fresh child, so that the process-wide logger starts unconfigured.
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

std::vector<int> levelsWritten(trelltest::ChannelCapture& target) {
  std::vector<int> levels;
  for (const auto& l : target.take()) {
    if (l.text.rfind("probe", 0) == 0) levels.push_back(l.level);
  }
  return levels;
}

void writeEveryLevel() {
  auto& log = kvs::Logger::instance();
  log.log10("KVS", "probe");
  log.log20("KVS", "probe");
  log.log30("KVS", "probe");
  log.log40("KVS", "probe");
  log.log50("KVS", "probe");
  log.log60("KVS", "probe");
}

TEST(KvsLoggerTest, SilentUntilVerbositySet) {
  int rc = inChild([] {
    kvstest::ScopedCapture capture;
    writeEveryLevel();
    if (!capture.take().empty()) return 1;
    kvs::Logger::instance().setVerbosity(4, "KVS", nullptr);
    auto lines = capture.take();
    if (lines.size() != 2) return 2;
    if (lines[0].text != "Build Version - 10.0.0.99" || lines[0].level != 30) return 3;
    if (lines[1].text != "Logging Level verbosity Set  to 4") return 4;
    if (lines[0].component != "KVS") return 5;
    writeEveryLevel();
    if (levelsWritten(capture) != std::vector<int>({30, 40, 50, 60})) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(KvsLoggerTest, VerbosityThresholds) {
  struct Case {
    int verbosity;
    std::vector<int> levels;
  } cases[] = {
      {1, {60}},
      {2, {50, 60}},
      {3, {40, 50, 60}},
      {4, {30, 40, 50, 60}},
      {5, {20, 30, 40, 50, 60}},
      {6, {10, 20, 30, 40, 50, 60}},
      {0, {30, 40, 50, 60}},  // out of range: the level stays as it was
  };
  for (const auto& c : cases) {
    int rc = inChild([&] {
      kvstest::ScopedCapture capture;
      kvs::Logger::instance().setVerbosity(c.verbosity, nullptr, nullptr);
      if (!capture.take().empty()) return 1;  // no product: no version lines
      writeEveryLevel();
      return levelsWritten(capture) == c.levels ? 0 : 2;
    });
    EXPECT_EQ(rc, 0) << "verbosity " << c.verbosity;
  }
  // Flags are only ever set: a later, higher threshold does not silence lower levels again.
  int rc = inChild([] {
    kvstest::ScopedCapture capture;
    kvs::Logger::instance().setVerbosity(6, nullptr, nullptr);
    kvs::Logger::instance().setVerbosity(1, nullptr, nullptr);
    writeEveryLevel();
    return levelsWritten(capture).size() == 6 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// A "jyz.debug" switch file in the logs folder lowers the threshold of verbosity 4 to 20.
TEST(KvsLoggerTest, DebugSwitchFileLowersTheThreshold) {
  std::string folder;
  ASSERT_TRUE(trell::getDefaultLogFolder(folder));
  std::string switchFile = folder + "/jyz.debug";
  kvstest::writeFile(switchFile, "");
  int rc = inChild([] {
    kvstest::ScopedCapture capture;
    kvs::Logger::instance().setVerbosity(4, nullptr, nullptr);
    writeEveryLevel();
    return levelsWritten(capture) == std::vector<int>({20, 30, 40, 50, 60}) ? 0 : 1;
  });
  std::filesystem::remove(switchFile);
  EXPECT_EQ(rc, 0);
}

// Catches: every line of "Marlo.log" dropped for want of a lock set when the kernel's table of
// sets, which any user can fill, is full: the logger's lines go out under the log file's own
// lock, and it says so once.
TEST(KvsLoggerTest, AFullSetTableCostsNoLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to fill the table as another user";
  const std::string report = trelltest::inFullSetTable([] {
    kvstest::ScopedCapture capture;
    kvs::Logger logger;
    logger.setVerbosity(4, "KVS", nullptr);
    logger.log30("KVS", "probe one");
    logger.log50("KVS", "probe two");
    std::string got;
    for (const auto& line : capture.take()) got += line.text + "\n";
    const std::string want =
        "No lock set for this log (the kernel refused a new semaphore set: No space left on "
        "device); its lines are written under the log file's own lock\n"
        "Build Version - 10.0.0.99\n"
        "Logging Level verbosity Set  to 4\n"
        "probe one\n"
        "probe two\n";
    return got == want ? std::string() : "lines written:\n" + got;
  });
  if (report == trelltest::kNoIpcNamespace) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

TEST(KvsLoggerTest, LineLimit) {
  kvs::Logger::instance().setVerbosity(4, nullptr, nullptr);
  kvstest::ScopedCapture capture;
  std::string longText(3000, 'L');
  kvs::Logger::instance().log30("KVS", "%s", longText.c_str());
  auto lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), 1022u);
}

TEST(LogSemaphoreLockTest, OpenTwiceCloseByLastUserRemovesTheSet) {
  std::string dir = kvstest::scratchDir("semlock");
  const int project = 0x51;
  kvs::LogSemaphoreLock a, b;
  ASSERT_TRUE(a.open(dir.c_str(), project));
  int id = a.getSemId();
  ASSERT_NE(id, -1);
  EXPECT_TRUE(a.open(dir.c_str(), project));
  EXPECT_EQ(a.getSemId(), id);
  EXPECT_EQ(semctl(id, 0, GETVAL), 1) << "one user, the second open added none";
  EXPECT_EQ(semctl(id, 1, GETVAL), 1) << "lock free";
  ASSERT_TRUE(b.open(dir.c_str(), project));
  EXPECT_EQ(b.getSemId(), id);
  EXPECT_EQ(semctl(id, 0, GETVAL), 2);

  EXPECT_TRUE(a.acquire());
  EXPECT_EQ(semctl(id, 1, GETVAL), 0);
  EXPECT_TRUE(a.release());
  EXPECT_TRUE(a.release()) << "releasing what is not held";

  EXPECT_TRUE(a.close());
  EXPECT_EQ(semctl(id, 0, GETVAL), 1) << "set kept while b uses it";
  EXPECT_TRUE(b.close());
  EXPECT_EQ(semctl(id, 0, GETVAL), -1) << "removed by its last user";
  EXPECT_TRUE(b.close()) << "closing a closed lock";

  kvs::LogSemaphoreLock c;
  ASSERT_TRUE(c.open(dir.c_str(), project));
  EXPECT_EQ(semctl(c.getSemId(), 1, GETVAL), 1) << "a new set starts with the lock free";
  EXPECT_TRUE(c.close());
}

TEST(LogSemaphoreLockTest, AcquireWaitsWithABound) {
  std::string dir = kvstest::scratchDir("semwait");
  kvs::LogSemaphoreLock holder, waiter;
  ASSERT_TRUE(holder.open(dir.c_str(), 0x52));
  ASSERT_TRUE(waiter.open(dir.c_str(), 0x52));
  ASSERT_TRUE(holder.acquire());
  auto start = Clock::now();
  EXPECT_FALSE(waiter.acquire());
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kvs::LogSemaphoreLock::kAcquireTimeoutMs / 2));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(holder.release());
  EXPECT_TRUE(waiter.acquire());
  EXPECT_TRUE(waiter.release());
  kvs::LogSemaphoreLock unopened;
  EXPECT_FALSE(unopened.acquire());
}

// Catches: root sharing the store's log lock with whoever made its set first (another user who
// then holds it for good, so every line root writes is dropped after the bound), and a set
// whose creator died before opening the lock, which drops every line for ever.
TEST(LogSemaphoreLockTest, RootUsesOnlyASetThatIsUsable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be the other user's victim";
  struct {
    const char* name;
    uid_t maker;
    int mode;
    bool initialised;
    bool foreign;  // the set stays and this process uses one of its own
  } cases[] = {
      {"another user's, held for good", 65534, 0666, true, true},
      {"root's, never initialised", 0, 0600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = kvstest::scratchDir("semforeign");
    // One user counted, the lock (semaphore 1) left taken; or never initialised at all.
    const int planted =
        trelltest::plantSemaphoreSet(platform::ipcKey(dir, 0x53), 2, c.maker, c.mode,
                                     c.initialised ? std::vector<std::pair<int, int>>{{0, 1}}
                                                   : std::vector<std::pair<int, int>>{});
    ASSERT_GE(planted, 0);

    kvs::LogSemaphoreLock lock;
    ASSERT_TRUE(lock.open(dir.c_str(), 0x53));
    EXPECT_NE(lock.getSemId(), planted);
    EXPECT_EQ(lock.foundForeignSet(), c.foreign);
    EXPECT_EQ(semctl(planted, 0, GETVAL) != -1, c.foreign) << "the planted set was removed";
    const auto start = Clock::now();
    EXPECT_TRUE(lock.acquire());
    EXPECT_LT(Clock::now() - start,
              std::chrono::milliseconds(kvs::LogSemaphoreLock::kAcquireTimeoutMs / 2));
    EXPECT_TRUE(lock.release());
    EXPECT_TRUE(lock.close());
    semctl(planted, 0, IPC_RMID);
  }
}

// Another process holds the store's log lock and never lets go: lines are dropped after the
// bound, the caller goes on, and logging resumes once the lock is free.
TEST(KvsLoggerTest, LineDroppedWhileAnotherProcessHoldsTheLock) {
  auto& log = kvs::Logger::instance();
  log.setVerbosity(4, nullptr, nullptr);
  std::string home;
  ASSERT_TRUE(kvs::utilGetConsoleUserHomeFolder(home));
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kvs::LogSemaphoreLock lock;
    char c = lock.open(home.c_str(), kvs::kLogLockProjectId) && lock.acquire() ? 'H' : 'F';
    if (write(toParent[1], &c, 1) != 1) _exit(1);
    if (read(toChild[0], &c, 1) < 0) _exit(1);
    _exit(0);  // the kernel's undo frees the lock
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'H');
  kvstest::ScopedCapture capture;
  auto start = Clock::now();
  log.log50("KVS", "dropped line");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(capture.contains("dropped line"));
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  log.log50("KVS", "written line");
  EXPECT_TRUE(capture.contains("written line"));
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// A full round trip at the most verbose level, through failures too: "Marlo.log" holds neither
// the value nor its cipher text.
TEST(KvsLoggerTest, NoStoredValueInMarloLog) {
  // A fixed identity: with random keys a wrong key could pass the padding check now and then.
  if (!kvstest::installIdentity(true, true)) GTEST_SKIP() << kvstest::kNeedsRoot;
  kvs::Logger::instance().setVerbosity(6, "KVS", nullptr);
  std::string folder;
  ASSERT_TRUE(trell::getDefaultLogFolder(folder));
  std::string logPath = folder + "/" + kvs::kLogFileName;
  const std::string secret = "Zebra-Secret-7731";
  std::string path = kvstest::scratchDir("marlo") + "/kvs.db";
  KVSLibStruct* ref = kvs_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  std::string key = kvstest::storeKey(kvstest::KeyKind::kKey1);
  ASSERT_FALSE(key.empty());
  std::string cipher = kvstest::encryptForStore(secret, key);
  ASSERT_EQ(
      kvd_setValueWithFields(ref->session, "Trell", "ProxyCredentials", "ProxyPassword", cipher),
      kKvdSuccess);
  ASSERT_EQ(kvd_setValueWithFields(ref->session, "Trell", "ProxyCredentials", "Bad", secret),
            kKvdSuccess);
  unsigned size = 0;
  EXPECT_EQ(
      kvs_getValueForKey(ref, "Trell", "ProxyCredentials", "ProxyPassword", nullptr, &size, true),
      0);
  std::vector<char> buf(size);
  char* p = buf.data();
  EXPECT_EQ(kvs_getValueForKey(ref, "Trell", "ProxyCredentials", "ProxyPassword", &p, &size, true),
            0);
  EXPECT_EQ(std::string(buf.data()), secret);
  kvs_getValueForKey(ref, "Trell", "ProxyCredentials", "Bad", nullptr, &size, true);
  EXPECT_EQ(kvs_freeLibRef(&ref), 0);

  std::string logText = trelltest::readAll(logPath);
  ASSERT_NE(logText.find("kvs_getValueForKey"), std::string::npos)
      << "the log was written at " << logPath;
  EXPECT_EQ(logText.find(secret), std::string::npos);
  EXPECT_EQ(logText.find(cipher.substr(0, 16)), std::string::npos);
}

}  // namespace

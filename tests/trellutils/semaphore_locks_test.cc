#include "trellutils/semaphore_locks.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc_paths.h"
#include "platform/special_folders.h"
#include "tests/support/child_process.h"
#include "tests/support/full_set_table.h"
#include "tests/support/log_capture.h"
#include "tests/support/planted_set.h"
#include "trellutils/file_utils.h"

namespace {

using trelltest::Child;

// Lock sets outlive processes; every test starts from a key that has no set.
void removeSet(const std::string& path, int projectId) {
  key_t key = platform::ipcKey(path, projectId);
  if (key == -1) return;
  int id = semget(key, 0, 0);
  if (id != -1) semctl(id, 0, IPC_RMID);
}

bool setExists(const std::string& path, int projectId) {
  key_t key = platform::ipcKey(path, projectId);
  return key != -1 && semget(key, 0, 0) != -1;
}

struct Race {
  int answered = 0;
  int holders = 0;
};

// Eight children wait on one pipe and call `take` together when the parent closes it; each
// answers whether it holds, and keeps what it holds until every answer is in.
Race raceEight(const std::function<bool()>& take) {
  Race race;
  int start[2];
  if (pipe(start) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return race;
  }
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(std::make_unique<Child>([&start, &take] {
      close(start[1]);
      pollfd p{start[0], POLLIN, 0};
      poll(&p, 1, 60000);
      return take() ? 'y' : 'n';
    }));
  }
  close(start[0]);
  close(start[1]);
  for (auto& c : children) {
    char a = c->answer(60000);
    race.answered += a != 0;
    race.holders += a == 'y';
  }
  return race;
}

class SemaphoreLocks : public ::testing::Test {
 protected:
  void fresh(int projectId) {
    removeSet(platform::lockKeyFolder(), projectId);
    used.push_back(projectId);
  }
  void TearDown() override {
    for (int id : used) removeSet(platform::lockKeyFolder(), id);
  }
  std::vector<int> used;
};

TEST_F(SemaphoreLocks, SecondLockFailsAtOnceUntilTheFirstReleases) {
  fresh(0x41);
  trell::SemaphoreLock a(0x41), b(0x41);
  EXPECT_FALSE(trell::isSemaphoreLockHeld(0x41));  // no set at all
  ASSERT_TRUE(a.acquire());
  EXPECT_TRUE(a.acquire());  // already held by this object
  EXPECT_FALSE(b.acquire());
  EXPECT_TRUE(b.isHeldElsewhere());
  EXPECT_TRUE(trell::isSemaphoreLockHeld(0x41));
  EXPECT_TRUE(a.release());
  EXPECT_FALSE(trell::isSemaphoreLockHeld(0x41));  // set exists, lock free
  EXPECT_TRUE(b.acquire());
  EXPECT_TRUE(b.release());
  EXPECT_TRUE(b.release());  // not held: nothing to do
}

TEST_F(SemaphoreLocks, OnlyTheLowEightBitsOfTheIdCount) {
  fresh(0x42);
  trell::SemaphoreLock a(0x142), b(0x742);
  ASSERT_TRUE(a.acquire());
  EXPECT_FALSE(b.acquire());
  EXPECT_TRUE(trell::isSemaphoreLockHeld(0x42));
}

TEST_F(SemaphoreLocks, HeldInAChildIsSeenByTheParentAndFreedWhenTheChildDies) {
  fresh(0x43);
  Child child([] {
    static trell::SemaphoreLock lock(0x43);  // kept until the child exits
    return lock.acquire() ? 'y' : 'n';
  });
  ASSERT_EQ(child.answer(60000), 'y');
  EXPECT_TRUE(trell::isSemaphoreLockHeld(0x43));
  trell::SemaphoreLock mine(0x43);
  EXPECT_FALSE(mine.acquire());
  child.kill();  // SEM_UNDO gives the hold back
  child.wait();
  EXPECT_FALSE(trell::isSemaphoreLockHeld(0x43));
  EXPECT_TRUE(mine.acquire());
}

// Creating a set and then setting its value let two racers both initialise it to "free" and
// both hold. Several rounds, each on a key no set exists for.
TEST_F(SemaphoreLocks, EightProcessesRaceOnANewKeyAndExactlyOneHolds) {
  for (int round = 0; round < 4; ++round) {
    int id = 0x50 + round;
    fresh(id);
    Race race = raceEight([id] {
      static trell::SemaphoreLock lock(id);
      return lock.acquire();
    });
    EXPECT_EQ(race.answered, 8) << "round " << round;
    EXPECT_EQ(race.holders, 1) << "round " << round;
  }
}

TEST_F(SemaphoreLocks, EightProcessesRaceOnANewNamedSemaphoreAndExactlyOneHolds) {
  for (int round = 0; round < 4; ++round) {
    int id = 0x60 + round;
    std::string name = "race_key_" + std::to_string(round);
    std::string keyPath = platform::lockKeyFolder() + "/" + name;
    unlink(keyPath.c_str());
    Race race = raceEight([id, name] {
      static trell::NamedSemaphore sem(id, 1, 0, name.c_str(), 0);
      return sem.acquire();
    });
    EXPECT_EQ(race.answered, 8) << "round " << round;
    EXPECT_EQ(race.holders, 1) << "round " << round;
    removeSet(keyPath, id);
  }
}

TEST_F(SemaphoreLocks, NamedSemaphoreCountsHoldersUpToItsMaximum) {
  std::string name = "counted";
  std::string keyPath = platform::lockKeyFolder() + "/" + name;
  for (int counterIndex : {0, 1}) {
    {
      trell::NamedSemaphore a(7, 2, 0, name.c_str(), counterIndex);
      trell::NamedSemaphore b(7, 2, 0, name.c_str(), counterIndex);
      trell::NamedSemaphore c(7, 2, 0, name.c_str(), counterIndex);
      EXPECT_EQ(a.getKeyPath(), keyPath);
      EXPECT_FALSE(trell::isNamedSemaphoreInUse(7, 2, 0, name.c_str(), counterIndex));
      ASSERT_TRUE(a.acquire());
      EXPECT_TRUE(trell::isNamedSemaphoreInUse(7, 2, 0, name.c_str(), counterIndex));
      ASSERT_TRUE(b.acquire());
      EXPECT_FALSE(c.acquire());
      EXPECT_TRUE(a.release());
      EXPECT_TRUE(c.acquire());
    }
    // The last object gone, the set is gone, and a new one starts at its maximum.
    EXPECT_FALSE(setExists(keyPath, 7));
    trell::NamedSemaphore again(7, 1, 0, name.c_str(), counterIndex);
    EXPECT_FALSE(again.hasHolders());
    EXPECT_TRUE(again.acquire());
  }
}

TEST_F(SemaphoreLocks, NamedSemaphoreHeldInAChildBlocksTheParentAcrossKeyFileLifetimes) {
  std::string name = "stable_key";
  std::string keyPath = platform::lockKeyFolder() + "/" + name;
  unlink(keyPath.c_str());
  Child child([name] {
    static trell::NamedSemaphore sem(9, 1, 0, name.c_str(), 0);
    return sem.acquire() ? 'y' : 'n';
  });
  ASSERT_EQ(child.answer(60000), 'y');
  // The key file stays, so every process derives the same key from the same inode.
  struct stat st;
  EXPECT_EQ(lstat(keyPath.c_str(), &st), 0);
  EXPECT_TRUE(trell::isNamedSemaphoreInUse(9, 1, 0, name.c_str(), 0));
  trell::NamedSemaphore mine(9, 1, 0, name.c_str(), 0);
  EXPECT_FALSE(mine.acquire());
  child.kill();
  child.wait();
  EXPECT_FALSE(mine.hasHolders());
  EXPECT_TRUE(mine.acquire());
}

// Project id 41 is used by no other lock here: log files key their sets with 11 on the same
// folders, and a set left by a killed process must not be mistaken for this one.
TEST_F(SemaphoreLocks, KeyFilePathByKind) {
  std::string home;
  ASSERT_TRUE(trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::Home, home));
  ASSERT_TRUE(platform::makeFolderChain("/", home.substr(1), 0700, false, 0, 0) ||
              access(home.c_str(), F_OK) == 0);
  std::string explicitPath = platform::lockKeyFolder() + "/explicit_key";
  struct {
    int kind;
    const char* name;
    std::string expected;
  } cases[] = {
      {0, "k0", platform::lockKeyFolder() + "/k0"},
      {0, "", platform::lockKeyFolder()},
      {1, "k1", home + "/k1"},
      {7, explicitPath.c_str(), explicitPath},
  };
  for (const auto& c : cases) {
    trell::NamedSemaphore sem(41, 1, c.kind, c.name, 0);
    EXPECT_EQ(sem.getKeyPath(), c.expected) << c.kind;
    EXPECT_TRUE(sem.acquire()) << c.kind;
    EXPECT_TRUE(trell::isNamedSemaphoreInUse(41, 1, c.kind, c.name, 0)) << c.kind;
  }
}

// Catches: the probe taking "cannot open" for "in use": a key no set can be under has no
// holder, and another installer's counted lock was reported running (82) when it was not.
TEST_F(SemaphoreLocks, NamedSemaphoreWithoutAKeyHasNoHolder) {
  EXPECT_FALSE(trell::isNamedSemaphoreInUse(3, 1, 2, "/nonexistent-folder/key", 0));
  EXPECT_FALSE(trell::isNamedSemaphoreInUse(3, 1, 2, "", 0));
  trell::NamedSemaphore bad(3, 1, 2, "/nonexistent-folder/key", 0);
  EXPECT_FALSE(bad.acquire());
  EXPECT_NE(bad.openError(), 0);
  EXPECT_TRUE(bad.hasHolders());  // an unopened set reads as 0 free slots
}

// Catches: any user stopping every root run by filling the kernel's table of semaphore sets (it
// has no limit per user): a probe took the set it could not make for a holder (82, "another
// installer"), and a lock that could not be made did not say that the kernel refused it.
TEST_F(SemaphoreLocks, AFullSetTableHidesNoHolderAndIsSaidAsWhatItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to fill the table as another user";
  const std::string report = trelltest::inFullSetTable([] {
    std::string wrong;
    if (trell::isNamedSemaphoreInUse(0x856E61, 255, 0, "", 0))
      wrong += "the counted probe found a holder\n";
    if (trell::isNamedSemaphoreInUse(0x52, 1, 0, "full_table_key", 0))
      wrong += "the counted probe of a named key found a holder\n";
    if (trell::isSemaphoreLockHeld(0x7D026448)) wrong += "the single probe found a holder\n";
    trell::NamedSemaphore counted(0x4394AC9D, 1, 0, "", 0);
    if (counted.acquire()) wrong += "a counted lock was taken without a set\n";
    if (!trell::kernelRefusedSet(counted.openError()))
      wrong += "not the kernel's refusal: " + std::to_string(counted.openError()) + "\n";
    if (counted.openFailure() != "the kernel refused a new semaphore set: No space left on device")
      wrong += "said: " + counted.openFailure() + "\n";
    trell::SemaphoreLock single(0x53);
    if (single.acquire()) wrong += "a single lock was taken without a set\n";
    return wrong;
  });
  if (report == trelltest::kNoIpcNamespace) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

// What another user (or a crashed creator) leaves under a key before the run comes.
struct Planted {
  uid_t maker;
  int mode;
  bool initialised;  // its creator made its first semop
  bool taken;        // and then took the lock (or every slot) without undo
};

// The operations that leave a planted set as the case says.
std::vector<std::pair<int, int>> plantingOps(const Planted& p) {
  if (!p.initialised) return {};
  // The lock (semaphore 0 of a single lock, the counter of a counted one) starts free.
  if (!p.taken) return {{0, 1}};
  return {{0, 1}, {0, -1}};
}

struct ForeignCase {
  const char* name;
  Planted planted;
};

const ForeignCase kForeignCases[] = {
    {"another user's, taken for good", {65534, 0666, true, true}},
    {"another user's, free", {65534, 0644, true, false}},
    {"root's, but open to others and taken by them", {0, 0666, true, true}},
    {"root's, never initialised", {0, 0600, false, false}},
};

// Catches: a run exiting 81 for good because another user made the install lock's set first
// and holds it (the key is computable), or because its creator died before setting it up; and
// root's own sets letting other users take the lock.
TEST_F(SemaphoreLocks, RootTakesItsLocksWhateverOthersLeftUnderTheirKeys) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be the other user's victim";
  for (const ForeignCase& c : kForeignCases) {
    SCOPED_TRACE(c.name);
    fresh(0x71);
    const key_t key = platform::ipcKey(platform::lockKeyFolder(), 0x71);
    const int planted = trelltest::plantSemaphoreSet(key, 1, c.planted.maker, c.planted.mode,
                                                     plantingOps(c.planted));
    ASSERT_GE(planted, 0);
    trelltest::CaptureLogger log;
    EXPECT_FALSE(trell::isSemaphoreLockHeld(0x71, &log));
    trell::SemaphoreLock lock(0x71, &log);
    EXPECT_TRUE(lock.acquire());
    EXPECT_EQ(semctl(planted, 0, GETVAL), -1) << "the planted set is still there";
    EXPECT_NE(log.all().find("Removed lock set"), std::string::npos) << log.all();
    // The new set is root's own: nobody else may take it.
    struct semid_ds ds {};
    ASSERT_EQ(semctl(semget(key, 0, 0), 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 022, 0u) << std::oct << ds.sem_perm.mode;
    Child other([] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 'e';
      trell::SemaphoreLock theirs(0x71);
      return theirs.acquire() ? 'y' : 'n';
    });
    EXPECT_EQ(other.answer(60000), 'n');
  }
}

TEST_F(SemaphoreLocks, RootTakesItsCountedLockWhateverOthersLeftUnderItsKey) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be the other user's victim";
  const std::string name = "foreign_counted";
  const std::string keyPath = platform::lockKeyFolder() + "/" + name;
  for (const ForeignCase& c : kForeignCases) {
    SCOPED_TRACE(c.name);
    { trell::NamedSemaphore makesKeyFile(0x72, 1, 0, name.c_str(), 0); }
    const int planted =
        trelltest::plantSemaphoreSet(platform::ipcKey(keyPath, 0x72), 2, c.planted.maker,
                                     c.planted.mode, plantingOps(c.planted));
    ASSERT_GE(planted, 0);
    trelltest::CaptureLogger log;
    EXPECT_FALSE(trell::isNamedSemaphoreInUse(0x72, 1, 0, name.c_str(), 0, &log));
    trell::NamedSemaphore lock(0x72, 1, 0, name.c_str(), 0, &log);
    EXPECT_TRUE(lock.acquire());
    EXPECT_EQ(semctl(planted, 0, GETVAL), -1) << "the planted set is still there";
    EXPECT_NE(log.all().find("Removed lock set"), std::string::npos) << log.all();
  }
  removeSet(keyPath, 0x72);
}

}  // namespace

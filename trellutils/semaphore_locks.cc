#include "trellutils/semaphore_locks.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/ipc_paths.h"
#include "trellutils/file_utils.h"

namespace trell {

namespace {

constexpr int kSetMode = 0666;
// How long a process waits for another one to finish initialising a set it just created.
constexpr auto kInitWait = std::chrono::seconds(2);

union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

bool semChange(int semid, int index, int delta, int flags) {
  sembuf op{};
  op.sem_num = static_cast<unsigned short>(index);
  op.sem_op = static_cast<short>(delta);
  op.sem_flg = static_cast<short>(flags);
  for (;;) {
    if (semop(semid, &op, 1) == 0) return true;
    if (errno != EINTR) return false;
  }
}

int semValue(int semid, int index) { return semctl(semid, index, GETVAL); }

// A set's creator initialises it before its first semop, so a set whose last-semop time is
// still 0 is not ready yet. Waiting for it keeps a racer from reading the creator's zero.
bool waitUntilInitialised(int semid) {
  auto deadline = std::chrono::steady_clock::now() + kInitWait;
  for (;;) {
    semid_ds ds{};
    SemArg arg;
    arg.buf = &ds;
    if (semctl(semid, 0, IPC_STAT, arg) == -1) return false;
    if (ds.sem_otime != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string namedKeyPath(int pathKind, const char* name) {
  std::string n = name ? name : "";
  if (pathKind != 0 && pathKind != 1) return n;
  std::string folder;
  if (pathKind == 0)
    folder = platform::lockKeyFolder();
  else if (!FileUtils::GetSpecialFolderPath(SpecialFolderId::Home, folder))
    return "";
  return n.empty() ? folder : folder + "/" + n;
}

}  // namespace

NamedSemaphore::NamedSemaphore(int projectIdArg, int maxCountArg, int pathKind, const char* name,
                               int counterIndexArg)
    : projectId(projectIdArg),
      semid(-1),
      maxCount(maxCountArg),
      held(false),
      keyPath(namedKeyPath(pathKind, name)),
      counterIndex(counterIndexArg),
      usersIndex(counterIndexArg ^ 1) {
  // The key file stays: removing it would give the next process a new inode, so a new key and
  // a second lock that holds at the same time as the first.
  if (!keyPath.empty()) {
    struct stat st;
    if (lstat(keyPath.c_str(), &st) != 0) {
      int fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  open();
}

bool NamedSemaphore::open() {
  if (semid != -1) return true;
  if (keyPath.empty()) return false;
  if (counterIndex != 0 && counterIndex != 1) return false;
  key_t key = platform::ipcKey(keyPath, projectId);
  if (key == -1) return false;
  // A set may vanish between our lookup and our attach when its last user leaves; try afresh.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool creator = false;
    int id = semget(key, 0, 0);
    if (id == -1) {
      if (errno != ENOENT) return false;
      id = semget(key, 2, IPC_CREAT | IPC_EXCL | kSetMode);
      if (id == -1) {
        if (errno == EEXIST) continue;
        return false;
      }
      creator = true;
      SemArg arg;
      arg.val = maxCount;
      if (semctl(id, counterIndex, SETVAL, arg) == -1) {
        semctl(id, 0, IPC_RMID);
        return false;
      }
    } else if (!waitUntilInitialised(id)) {
      return false;
    }
    // The creator's attach is the set's first semop: it marks the set initialised.
    if (semChange(id, usersIndex, 1, SEM_UNDO)) {
      semid = id;
      return true;
    }
    if (creator || (errno != EIDRM && errno != EINVAL)) return false;
  }
  return false;
}

bool NamedSemaphore::acquire() {
  if (!open()) return false;
  if (!semChange(semid, counterIndex, -1, IPC_NOWAIT | SEM_UNDO)) return false;
  held = true;
  return true;
}

bool NamedSemaphore::release() {
  if (!held) return true;
  if (semid != -1 && !semChange(semid, counterIndex, 1, SEM_UNDO)) return false;
  held = false;
  return true;
}

bool NamedSemaphore::hasHolders() {
  int value = semid == -1 ? 0 : semValue(semid, counterIndex);
  return value < maxCount;
}

NamedSemaphore::~NamedSemaphore() {
  if (held) {
    if (semid == -1 || semChange(semid, counterIndex, 1, SEM_UNDO)) held = false;
  }
  if (semid != -1 && semChange(semid, usersIndex, -1, IPC_NOWAIT | SEM_UNDO)) {
    // Only an unheld set is removed, so a process that attached in the meantime and already
    // holds a slot keeps its set.
    if (semValue(semid, usersIndex) == 0 && semValue(semid, counterIndex) >= maxCount)
      semctl(semid, 0, IPC_RMID);
  }
  semid = -1;
}

SemaphoreLock::SemaphoreLock(int projectIdArg) : projectId(projectIdArg), semid(-1), held(false) {}

SemaphoreLock::~SemaphoreLock() {
  if (held && semid != -1 && semChange(semid, 0, 1, SEM_UNDO)) {
    semid = -1;
    held = false;
  }
}

bool SemaphoreLock::acquire() {
  if (held) return true;
  key_t key = platform::ipcKey(platform::lockKeyFolder(), projectId);
  if (key == -1) return false;
  int id = -1;
  for (int attempt = 0; attempt < 5 && id == -1; ++attempt) {
    id = semget(key, 1, kSetMode);
    if (id != -1) {
      if (!waitUntilInitialised(id)) return false;
      break;
    }
    if (errno != ENOENT) return false;
    // Exactly one process creates and initialises the set; the others find it ready.
    id = semget(key, 1, IPC_CREAT | IPC_EXCL | kSetMode);
    if (id == -1) {
      if (errno == EEXIST) continue;
      return false;
    }
    // Free (1) and marked initialised by the same semop; not undone when this process ends.
    if (!semChange(id, 0, 1, 0)) {
      semctl(id, 0, IPC_RMID);
      return false;
    }
  }
  if (id == -1) return false;
  semid = id;
  if (!semChange(semid, 0, -1, IPC_NOWAIT | SEM_UNDO)) return false;
  held = true;
  return true;
}

bool SemaphoreLock::release() {
  if (!held) return true;
  if (semid == -1) return false;
  if (!semChange(semid, 0, 1, SEM_UNDO)) return false;
  semid = -1;
  held = false;
  return true;
}

bool SemaphoreLock::isHeldElsewhere() {
  key_t key = platform::ipcKey(platform::lockKeyFolder(), projectId);
  if (key == -1) return false;
  int id = semget(key, 0, 0);
  if (id == -1) return false;
  if (!waitUntilInitialised(id)) return false;
  return semValue(id, 0) == 0;
}

bool isNamedSemaphoreInUse(int projectId, int maxCount, int pathKind, const char* name,
                           int counterIndex) {
  NamedSemaphore probe(projectId, maxCount, pathKind, name, counterIndex);
  if (!probe.open()) return true;
  return probe.hasHolders();
}

bool isSemaphoreLockHeld(int projectId) {
  SemaphoreLock probe(projectId);
  return probe.isHeldElsewhere();
}

}  // namespace trell

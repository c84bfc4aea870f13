#include "trellutils/log_file_lock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/ipc_paths.h"
#include "trellutils/semaphore_locks.h"

namespace trell {

namespace {

union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

constexpr int kCountSem = 0;
constexpr int kLockSem = 1;

// semtimedop with a total bound, restarted after signals.
int semopBounded(int id, struct sembuf* ops, size_t n, int boundMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      errno = EAGAIN;
      return -1;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (semtimedop(id, ops, n, &ts) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// A new set: the lock free and one user counted; a set that cannot be set up is removed.
bool initialiseSet(int id) {
  SemArg arg;
  arg.val = 1;
  struct sembuf count = {kCountSem, 1, IPC_NOWAIT};
  if (semctl(id, kLockSem, SETVAL, arg) != 0 || semop(id, &count, 1) != 0) {
    semctl(id, 0, IPC_RMID);
    return false;
  }
  return true;
}

}  // namespace

bool LogFileLock::attachPrivate() {
  const int id = semget(IPC_PRIVATE, 2, 0600);
  if (id < 0 || !initialiseSet(id)) return false;
  semId = id;
  privateSet = true;
  return true;
}

LogFileLock::~LogFileLock() {
  detach();
  semId = -1;
}

bool LogFileLock::init(const char* path, int projectId) {
  if (semId != -1) return true;
  if (!path) return false;
  key_t k = platform::ipcKey(path, projectId);
  if (k == -1) return false;
  key = k;
  return attach();
}

bool LogFileLock::attach() {
  // A set found under the key is shared only when it is usable: anybody may compute the key,
  // make the set first and hold it, and a creator that died before setting it up leaves one
  // that never frees.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int id = semget(key, 2, IPC_CREAT | IPC_EXCL | kOwnSetMode);
    if (id >= 0) {
      // Only the creator initialises, so a lock held in another process is never reset.
      if (!initialiseSet(id)) return false;
      semId = id;
      return true;
    }
    if (errno != EEXIST) return false;
    id = semget(key, 0, 0);
    if (id < 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    std::string why;
    switch (judgeSet(id, 2, why)) {
      case SetStanding::kGone: continue;
      case SetStanding::kUninitialised:
        if (removeSet(id)) continue;
        [[fallthrough]];
      case SetStanding::kForeign: foreign = true; return attachPrivate();
      case SetStanding::kUsable: break;
    }
    struct sembuf count = {kCountSem, 1, IPC_NOWAIT};
    if (semop(id, &count, 1) != 0) {
      if (errno == EINVAL || errno == EIDRM) continue;
      // Root's set, which others may not take: this process's writers serialise among
      // themselves rather than drop their lines.
      if (errno == EACCES) return attachPrivate();
      return false;
    }
    semId = id;
    return true;
  }
  return false;
}

bool LogFileLock::acquire(int waitMs) {
  if (semId == -1) return false;
  struct sembuf op = {kLockSem, -1, SEM_UNDO};
  if (semopBounded(semId, &op, 1, waitMs) == 0) return true;
  // The last other user removed the set just as we attached: attach to its successor.
  if (errno != EINVAL && errno != EIDRM) return false;
  semId = -1;
  return attach() && semopBounded(semId, &op, 1, waitMs) == 0;
}

bool LogFileLock::release() {
  if (semId == -1) return false;
  struct sembuf op = {kLockSem, 1, SEM_UNDO};
  return semop(semId, &op, 1) == 0;
}

bool LogFileLock::detach() {
  if (semId == -1) return true;
  int id = semId;
  semId = -1;
  if (privateSet) {
    privateSet = false;
    return semctl(id, 0, IPC_RMID) == 0;
  }
  struct sembuf ops[2] = {{kLockSem, -1, SEM_UNDO}, {kCountSem, -1, IPC_NOWAIT}};
  if (semopBounded(id, ops, 2, kWaitMs) != 0) return false;
  int left = semctl(id, kCountSem, GETVAL);
  if (left == 0) return semctl(id, 0, IPC_RMID) == 0;
  struct sembuf unlock = {kLockSem, 1, SEM_UNDO};
  semop(id, &unlock, 1);
  return true;
}

}  // namespace trell

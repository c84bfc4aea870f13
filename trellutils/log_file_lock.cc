#include "trellutils/log_file_lock.h"

#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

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

// flock has no time-out of its own: tried again, ever less often, until the bound.
bool flockBounded(int fd, int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

LogFileLock::~LogFileLock() {
  detach();
  semId = -1;
  for (int fd : {fileFd, nextFileFd})
    if (fd >= 0) ::close(fd);
}

bool LogFileLock::init(const char* path, int projectId) {
  if (semId != -1) return true;
  if (!path) return false;
  key_t k = platform::ipcKey(path, projectId);
  if (k == -1) {
    unattached = "its key cannot be made";
    return false;
  }
  key = k;
  return attach();
}

bool LogFileLock::attach() {
  // A set found under the key is shared only when it is usable: anybody may compute the key,
  // make the set first and hold it, and a creator that died before setting it up leaves one
  // that never frees. Such a set, or root's own that others may not take, leaves this
  // process's writers serialising among themselves rather than dropping their lines.
  SetAttach how;
  how.semaphores = 2;
  how.foreign = ForeignSet::kUsePrivate;
  how.setUp = [](int id) {
    SemArg arg;
    arg.val = 1;
    return semctl(id, kLockSem, SETVAL, arg) == 0;
  };
  // Without undo: the count is given back by detach.
  how.join = [](int id) {
    struct sembuf count = {kCountSem, 1, IPC_NOWAIT};
    return semop(id, &count, 1) == 0;
  };
  AttachedSet set;
  if (!attachSet(key, how, set)) {
    unattached = set.why;
    return false;
  }
  unattached.clear();
  semId = set.id;
  privateSet = set.privateSet;
  foreign = foreign || set.foundUnusable;
  return true;
}

void LogFileLock::useFile(int fd) {
  if (fileHeld) {
    if (nextFileFd >= 0) ::close(nextFileFd);
    nextFileFd = fd;
    return;
  }
  if (fileFd >= 0) ::close(fileFd);
  fileFd = fd;
}

std::string LogFileLock::notice() const {
  if (semId == -1)
    return "No lock set for this log file (" + (unattached.empty() ? "none attached" : unattached) +
           "); its lines are written under a lock on the file itself";
  if (foreign)
    return "The lock set of this log file was made by another user or never set up; not used";
  return "";
}

bool LogFileLock::acquire(int waitMs) {
  if (semId != -1) {
    struct sembuf op = {kLockSem, -1, SEM_UNDO};
    if (semopBounded(semId, &op, 1, waitMs) == 0) return true;
    // The last other user removed the set just as we attached: attach to its successor.
    if (errno != EINVAL && errno != EIDRM) return false;
    semId = -1;
    if (attach()) return semopBounded(semId, &op, 1, waitMs) == 0;
  }
  if (fileFd < 0 || !flockBounded(fileFd, waitMs)) return false;
  fileHeld = true;
  return true;
}

bool LogFileLock::release() {
  if (fileHeld) {
    fileHeld = false;
    const bool unlocked = flock(fileFd, LOCK_UN) == 0;
    if (nextFileFd >= 0) {
      ::close(fileFd);
      fileFd = nextFileFd;
      nextFileFd = -1;
    }
    return unlocked;
  }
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

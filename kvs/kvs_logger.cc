/*
 * Formats log lines and passes them to a file target, holding a System V semaphore while a line is
 * written so that processes sharing the set take turns. The level methods filter and format, then
 * write fills in missing fields, takes the semaphore and the in-process mutex, and dispatches.
 * Until setVerbosity switches levels on, the level methods drop their lines; direct calls of write
 * skip that filter.
 */
#include "kvs/kvs_logger.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kvs/native_utils.h"
#include "platform/ipc_paths.h"
#include "trellutils/deadline.h"
#include "trellutils/log_target.h"
#include "trellutils/logging_core.h"
#include "trellutils/semaphore_locks.h"

namespace kvs {
namespace {

// The first semaphore counts attached users. The second is the lock: 1 means free, 0 means held or
// not yet opened.
constexpr int kUsersSem = 0;
constexpr int kLockSem = 1;
constexpr size_t kLineLimit = 1023;

int semOp(int id, unsigned short num, short op, short flags) {
  struct sembuf b = {num, op, flags};
  int r;
  do {
    r = semop(id, &b, 1);
  } while (r != 0 && errno == EINTR);
  return r;
}

int levelIndex(int level) {
  switch (level) {
    case 10: return 0;
    case 20: return 1;
    case 30: return 2;
    case 40: return 3;
    case 50: return 4;
    case 60: return 5;
    default: return -1;
  }
}

}  // namespace

LogSemaphoreLock::~LogSemaphoreLock() { close(); }

// Once a set is attached, a further call returns true without looking at its path. On failure
// semid stays -1, which the other methods read as having no set.
bool LogSemaphoreLock::open(const char* path, int projectId) {
  if (semid.load() != -1) return true;
  if (!path) return false;
  key_t key = platform::ipcKey(path, projectId);
  if (key == -1) return false;
  trell::SetAttach how;
  how.semaphores = 2;
  // Anybody may compute the key and make the set first: only a usable one is shared, and this
  // process's writers serialise among themselves otherwise.
  how.foreign = trell::ForeignSet::kUsePrivate;
  // Only the creator opens the lock, so two first users cannot both add 1 and leave a lock
  // that admits two writers.
  how.setUp = [](int id) { return semOp(id, kLockSem, 1, IPC_NOWAIT) == 0; };
  // SEM_UNDO makes the kernel take this user out of the count if the process dies. The setUp step
  // goes without it, since the opened lock must outlive its creator.
  how.join = [](int id) { return semOp(id, kUsersSem, 1, SEM_UNDO) == 0; };
  trell::AttachedSet set;
  if (!trell::attachSet(key, how, set)) {
    refusal = set.why;
    return false;
  }
  privateSet = set.privateSet;
  foreign.store(set.privateSet);
  semid.store(set.id);
  return true;
}

// semtimedop takes a span, not a point in time, so the time left is worked out again after each
// signal; otherwise signals could stretch the wait. SEM_UNDO frees the lock if its holder dies.
bool LogSemaphoreLock::acquire() {
  int id = semid.load();
  if (id == -1) return false;
  struct sembuf b = {kLockSem, -1, SEM_UNDO};
  const struct timespec deadline = trell::deadlineAfterMs(CLOCK_MONOTONIC, kAcquireTimeoutMs);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    // Borrows a second when nanoseconds go negative: a deadline of 12.1 s at 10.9 s gives 2 s and
    // -800000000 ns, which becomes 1 s and 200000000 ns.
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) return false;
    if (semtimedop(id, &b, 1, &left) == 0) break;
    if (errno != EINTR) return false;
  }
  held.store(true);
  return true;
}

// The flag drops before the semaphore rises; the other way round, a thread acquiring in between
// would have its fresh flag wiped. A failed semop restores the flag, so release can be tried
// again.
bool LogSemaphoreLock::release() {
  if (!held.exchange(false)) return true;
  if (semOp(semid.load(), kLockSem, 1, SEM_UNDO) != 0) {
    held.store(true);
    return false;
  }
  return true;
}

// A private set is removed without looking at the count. A shared one first loses this user and is
// removed only at 0: with three users, the first two closes leave it in place.
bool LogSemaphoreLock::close() {
  int id = semid.load();
  if (id == -1) return true;
  if (privateSet) {
    privateSet = false;
    semid.store(-1);
    return semctl(id, 0, IPC_RMID) == 0;
  }
  if (semOp(id, kUsersSem, -1, SEM_UNDO | IPC_NOWAIT) != 0) return false;
  int users = semctl(id, kUsersSem, GETVAL);
  if (users != 0) {
    semid.store(-1);
    return true;
  }
  if (semctl(id, 0, IPC_RMID) != 0) return false;
  semid.store(-1);
  return true;
}

bool LogSemaphoreLock::initLogLock() {
  std::string home;
  if (!utilGetConsoleUserHomeFolder(home)) return false;
  return open(home.c_str(), kLogLockProjectId);
}

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

// Nothing called from here may use Logger::instance(): the static object is still being built, and
// entering its initialisation again is undefined. The warnings below therefore call write on this
// object.
Logger::Logger() : trell::Logger(kLogChannel) {
  for (auto& flag : enabled) flag.store(false);
  utilCreateConsoleUserLogsFolder();
  lock = new LogSemaphoreLock();
  lock->initLogLock();
  target = new trell::LogTargetDefault(kLogChannel);
  target->setLevel(trell::kLogInfo);
  target->setLogFile(kLogFileName, "");
  trell::LoggingCore::instance()->addTarget(target);
  area = kLogChannel;
  if (lock->foundForeignSet())
    write(trell::kLogWarn, nullptr, nullptr, nullptr, "Native-Utils", "", "",
          "The lock set of this log was made by another user or never set up; using one of "
          "this process's own");
  else if (lock->getSemId() == -1 && !lock->refusalText().empty())
    write(trell::kLogWarn, nullptr, nullptr, nullptr, "Native-Utils", "", "",
          ("No lock set for this log (" + lock->refusalText() +
           "); its lines are written under the log file's own lock")
              .c_str());
}

Logger::~Logger() {
  lock->close();
  delete lock;
  lock = nullptr;
  trell::LoggingCore::instance()->removeTarget(target);
  delete target;
  target = nullptr;
}

// Verbosity 4 sets level 30 and switches on 30, 40, 50 and 60; values outside 1 to 6 keep the
// target's level. Both mutexes are released before write runs, because it locks them itself and
// std::mutex is not recursive.
void Logger::setVerbosity(int verbosity, const char* newProduct, const char* newContext) {
  static constexpr int kLevels[] = {60, 50, 40, 30, 20, 10};
  int threshold;
  {
    std::lock_guard guard(targetMutex);
    if (verbosity >= 1 && verbosity <= 6) target->setLevel(kLevels[verbosity - 1]);
    threshold = target->getLevel();
  }
  for (int i = 0; i < 6; ++i) {
    if ((i + 1) * 10 >= threshold) enabled[i].store(true);
  }
  {
    std::lock_guard guard(fieldsMutex);
    if (newProduct) product = newProduct;
    if (newContext) context = newContext;
  }
  if (newProduct) {
    char line[kLineLimit];
    std::snprintf(line, sizeof(line), "Build Version - %s", kBuildVersion);
    write(30, nullptr, nullptr, nullptr, newProduct, "", "", line);
    std::snprintf(line, sizeof(line), "Logging Level verbosity Set  to %d", verbosity);
    write(30, nullptr, nullptr, nullptr, newProduct, "", "", line);
  }
}

bool Logger::isLevelEnabled(int level) const {
  int i = levelIndex(level);
  return i >= 0 && enabled[i].load();
}

// Longer text is cut to 1022 characters, as the buffer's 1023 include the terminator.
void Logger::writeLevel(int level, const char* tag, const char* format, va_list args) {
  if (!isLevelEnabled(level) || !format) return;
  char line[kLineLimit];
  std::vsnprintf(line, sizeof(line), format, args);
  write(level, nullptr, nullptr, nullptr, tag ? tag : "", "", "", line);
}

#define KVS_LEVEL_WRITER(n)                                       \
  void Logger::log##n(const char* tag, const char* format, ...) { \
    va_list args;                                                 \
    va_start(args, format);                                       \
    writeLevel(n, tag, format, args);                             \
    va_end(args);                                                 \
  }
KVS_LEVEL_WRITER(10)
KVS_LEVEL_WRITER(20)
KVS_LEVEL_WRITER(30)
KVS_LEVEL_WRITER(40)
KVS_LEVEL_WRITER(50)
KVS_LEVEL_WRITER(60)
#undef KVS_LEVEL_WRITER

void Logger::write(int level, const char* ctx, const char* ar, const char* prod,
                   const char* component, const char* category, const char* subCategory,
                   const char* text) {
  if (!text) return;
  // Null context, area or product mean the logger's own.
  std::string ownContext, ownArea, ownProduct;
  {
    std::lock_guard guard(fieldsMutex);
    ownContext = ctx ? ctx : context;
    ownArea = ar ? ar : area;
    ownProduct = prod ? prod : product;
  }
  // Without a set the target's own lock of the file serialises the line; a holder that keeps
  // the set past its bound costs the line.
  const bool locked = lock && lock->getSemId() != -1;
  if (locked && !lock->acquire()) return;
  // Taken after the semaphore, so that waiting for another process does not block setVerbosity,
  // which takes this mutex without the semaphore.
  std::unique_lock guard(targetMutex);
  trell::LoggingCore::instance()->dispatchText(kLogChannel, level, ownContext.c_str(),
                                               ownArea.c_str(), ownProduct.c_str(),
                                               component ? component : "", category ? category : "",
                                               subCategory ? subCategory : "", text, 0);
  guard.unlock();
  if (locked) lock->release();
}

}  // namespace kvs

#include "trellutils/semaphore_locks.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "platform/ipc_paths.h"
#include "trellutils/file_utils.h"

namespace trell {

namespace {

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

bool trustedUser(uid_t uid) { return uid == 0 || uid == geteuid(); }

constexpr const char* kLocksComponent = "SemaphoreLocks";

// A set under `key` that is not usable goes, with one line saying why: the key is ours, and a
// set another user made there, or one its creator never set up, would refuse every run. Only the
// first removal of an acquisition is told: another user's loop may make the set again thousands
// of times. Answers whether the key may be looked up again.
bool dropUnusableSet(int id, key_t key, const std::string& why, AbstractLogger* logger,
                     int& removed) {
  if (!removeSet(id)) {
    utilsLog(logger, kLogError, kLocksComponent,
             "Lock set %d (key 0x%x) is %s and cannot be removed", id, static_cast<unsigned>(key),
             why.c_str());
    return false;
  }
  if (removed++ == 0)
    utilsLog(logger, kLogWarn, kLocksComponent, "Removed lock set %d (key 0x%x): %s", id,
             static_cast<unsigned>(key), why.c_str());
  return true;
}

void tellRemovals(key_t key, int removed, AbstractLogger* logger) {
  if (removed > 1)
    utilsLog(logger, kLogWarn, kLocksComponent,
             "Sets another user made again under key 0x%x were removed %d times",
             static_cast<unsigned>(key), removed);
}

bool failed(AttachedSet& out, int error, std::string why) {
  out.id = -1;
  out.error = error;
  out.why = std::move(why);
  return false;
}

std::string refusedWords(int error) {
  return (kernelRefusedSet(error) ? "the kernel refused a new semaphore set: "
                                  : "no semaphore set could be made: ") +
         std::string(std::strerror(error));
}

// A set of this process's own, which serialises only this process's users of the lock.
bool attachPrivate(const SetAttach& how, AttachedSet& out) {
  const int id = semget(IPC_PRIVATE, how.semaphores, 0600);
  if (id == -1) return failed(out, errno, refusedWords(errno));
  if ((how.setUp && !how.setUp(id)) || (how.join && !how.join(id))) {
    const int error = errno;
    semctl(id, 0, IPC_RMID);
    return failed(out, error, refusedWords(error));
  }
  out.id = id;
  out.created = out.privateSet = true;
  return true;
}

// Whether a usable set under `key` counts fewer than `freeValue` at `index`. Only looks.
bool setHeld(key_t key, int semaphores, int index, int freeValue, AbstractLogger* logger) {
  int removed = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int id = semget(key, 0, 0);
    if (id == -1) break;
    std::string why;
    switch (judgeSet(id, semaphores, why)) {
      case SetStanding::kUsable: {
        tellRemovals(key, removed, logger);
        const int value = semValue(id, index);
        return value >= 0 && value < freeValue;
      }
      case SetStanding::kGone: continue;
      case SetStanding::kForeign:
      case SetStanding::kUninitialised:
        // Nobody who may hold this lock made that set; one that stays is taken as held.
        if (!dropUnusableSet(id, key, why, logger, removed)) return true;
        continue;
    }
  }
  tellRemovals(key, removed, logger);
  return false;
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

SetStanding judgeSet(int id, int semaphores, std::string& why) {
  // The creation time has whole seconds: the bound below errs by at most one of them.
  const auto giveUp = std::chrono::steady_clock::now() + kSetInitWait + std::chrono::seconds(1);
  for (;;) {
    semid_ds ds{};
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return SetStanding::kGone;
    const auto& perm = ds.sem_perm;
    if (!trustedUser(perm.cuid) || !trustedUser(perm.uid) || (perm.mode & 022) != 0 ||
        ds.sem_nsems != static_cast<unsigned long>(semaphores)) {
      char text[160];
      std::snprintf(text, sizeof text, "made by uid %d, owned by uid %d, mode %03o, %lu semaphores",
                    static_cast<int>(perm.cuid), static_cast<int>(perm.uid), perm.mode & 0777,
                    static_cast<unsigned long>(ds.sem_nsems));
      why = text;
      return SetStanding::kForeign;
    }
    // Every semop sets sem_otime, so the creator's first one marks the set ready.
    if (ds.sem_otime != 0) return SetStanding::kUsable;
    if (std::time(nullptr) - ds.sem_ctime > kSetInitWait.count() ||
        std::chrono::steady_clock::now() >= giveUp) {
      why = "never initialised by its creator";
      return SetStanding::kUninitialised;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool removeSet(int id) { return semctl(id, 0, IPC_RMID) == 0 || errno == EINVAL || errno == EIDRM; }

bool kernelRefusedSet(int error) { return error == ENOSPC || error == ENOMEM; }

bool attachSet(key_t key, const SetAttach& how, AttachedSet& out) {
  out = AttachedSet();
  const auto giveUp = std::chrono::steady_clock::now() + kKeyRaceWait;
  int removed = 0;
  // Right after a removal ours is made at once: a look-up first would only widen the gap
  // another user's loop needs.
  bool justRemoved = false;
  for (;; std::this_thread::yield()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      tellRemovals(key, removed, how.logger);
      return failed(out, EAGAIN, "another user keeps making sets under its key");
    }
    out.created = false;
    int id = justRemoved ? -1 : semget(key, 0, 0);
    if (id == -1) {
      if (!justRemoved && errno != ENOENT) return failed(out, errno, refusedWords(errno));
      justRemoved = false;
      id = semget(key, how.semaphores, IPC_CREAT | IPC_EXCL | kOwnSetMode);
      if (id == -1) {
        if (errno == EEXIST) continue;
        return failed(out, errno, refusedWords(errno));
      }
      if (how.setUp && !how.setUp(id)) {
        const int error = errno;
        semctl(id, 0, IPC_RMID);
        return failed(out, error, refusedWords(error));
      }
      out.created = true;
    } else {
      std::string why;
      const SetStanding standing = judgeSet(id, how.semaphores, why);
      if (standing == SetStanding::kGone) continue;
      if (standing != SetStanding::kUsable) {
        if (how.foreign == ForeignSet::kUsePrivate) {
          // One never set up goes when it is ours to remove; another user's stays theirs.
          if (standing == SetStanding::kUninitialised && removeSet(id)) continue;
          tellRemovals(key, removed, how.logger);
          out.foundUnusable = true;
          return attachPrivate(how, out);
        }
        if (!dropUnusableSet(id, key, why, how.logger, removed))
          return failed(out, EPERM, "a set under its key is " + why + " and cannot be removed");
        justRemoved = true;
        continue;
      }
    }
    if (how.join && !how.join(id)) {
      const int error = errno;
      // Removed by its last user between our look-up and our join.
      if (!out.created && (error == EIDRM || error == EINVAL)) continue;
      // Root's set, which others may not change.
      if (error == EACCES && how.foreign == ForeignSet::kUsePrivate) return attachPrivate(how, out);
      return failed(out, error, std::string("the set cannot be joined: ") + std::strerror(error));
    }
    tellRemovals(key, removed, how.logger);
    out.id = id;
    return true;
  }
}

NamedSemaphore::NamedSemaphore(int projectIdArg, int maxCountArg, int pathKind, const char* name,
                               int counterIndexArg, AbstractLogger* loggerArg,
                               SetLifetime lifetimeArg)
    : logger(loggerArg),
      lifetime(lifetimeArg),
      projectId(projectIdArg),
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
  if (keyPath.empty() || (counterIndex != 0 && counterIndex != 1))
    return failed(failure, EINVAL, "it has no key");
  const key_t key = platform::ipcKey(keyPath, projectId);
  if (key == -1) return failed(failure, errno, "its key file " + keyPath + " cannot be examined");
  SetAttach how;
  how.semaphores = 2;
  how.logger = logger;
  how.setUp = [this](int id) {
    SemArg arg;
    arg.val = maxCount;
    return semctl(id, counterIndex, SETVAL, arg) == 0;
  };
  // The creator's join is the set's first semop: it marks the set initialised.
  how.join = [this](int id) { return semChange(id, usersIndex, 1, SEM_UNDO); };
  if (!attachSet(key, how, failure)) return false;
  semid = failure.id;
  failure = AttachedSet();
  return true;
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
    if (lifetime == SetLifetime::kWithLastUser && semValue(semid, usersIndex) == 0 &&
        semValue(semid, counterIndex) >= maxCount)
      semctl(semid, 0, IPC_RMID);
  }
  semid = -1;
}

SemaphoreLock::SemaphoreLock(int projectIdArg, AbstractLogger* loggerArg)
    : logger(loggerArg), projectId(projectIdArg), semid(-1), held(false) {}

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
  SetAttach how;
  how.logger = logger;
  // Free (1) and marked initialised by the same semop; not undone when this process ends.
  how.setUp = [](int id) { return semChange(id, 0, 1, 0); };
  AttachedSet set;
  if (!attachSet(key, how, set)) return false;
  semid = set.id;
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
  const key_t key = platform::ipcKey(platform::lockKeyFolder(), projectId);
  return key != -1 && setHeld(key, 1, 0, 1, logger);
}

bool isNamedSemaphoreInUse(int projectId, int maxCount, int pathKind, const char* name,
                           int counterIndex, AbstractLogger* logger) {
  if (counterIndex != 0 && counterIndex != 1) return false;
  const std::string keyPath = namedKeyPath(pathKind, name);
  // No key file: nobody made a set under its key.
  const key_t key = keyPath.empty() ? -1 : platform::ipcKey(keyPath, projectId);
  return key != -1 && setHeld(key, 2, counterIndex, maxCount, logger);
}

bool isSemaphoreLockHeld(int projectId, AbstractLogger* logger) {
  SemaphoreLock probe(projectId, logger);
  return probe.isHeldElsewhere();
}

}  // namespace trell

// Locks that hold across processes, over System V semaphore sets. Acquiring never waits: a
// taken lock is a false result at once. Every holder's change carries SEM_UNDO, so a process
// that dies gives its slots back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "trellutils/logger.h"

namespace trell {

// Anybody can compute a set's key and make the set first, and a creator that dies before its
// first semop leaves a set nobody will ever initialise: neither may decide whether a process
// gets its lock.

// The mode of the sets we create: only their owner may change them, everybody may look.
inline constexpr int kOwnSetMode = 0644;
// How long a set's creator has from the set's creation to its first semop.
inline constexpr std::chrono::seconds kSetInitWait{2};
// How long a process goes on removing sets another user keeps making under its key before it
// gives up: a busy loop of theirs must not make the lock fail after a handful of tries.
inline constexpr std::chrono::seconds kKeyRaceWait{10};

// Whether a counted lock's set goes with the last process attached to it, or stays (as a
// SemaphoreLock's does) so that nobody else can make it first under the key for the next run.
enum class SetLifetime { kWithLastUser, kKept };

enum class SetStanding {
  kUsable,
  // Made or owned by a user other than root and us, or open to changes by others: whoever
  // made it may hold it for ever, or reset it under our feet.
  kForeign,
  // Its creator never made its first semop within kSetInitWait of its creation.
  kUninitialised,
  // Removed meanwhile (or never there): look the key up again.
  kGone,
};

// Judges the set `id`, which should hold `semaphores` semaphores, waiting (at most
// kSetInitWait from its creation) for a creator that is still setting it up. `why` says what
// was found when the set is not usable.
SetStanding judgeSet(int id, int semaphores, std::string& why);

// Removes a set that judgeSet found unusable; false when this process may not (it is neither
// root nor the set's owner or creator).
bool removeSet(int id);

// A counted lock of up to maxCount holders that also counts the objects attached to it in any
// process; the set disappears with the last one, unless it is kept.
class NamedSemaphore {
 public:
  // pathKind 0: the key file is "<tmp>/name"; 1: "<home>/name" (both under the root prefix, the
  // folder itself when the name is empty); any other kind: the name is the key file's path.
  // A set under the key that is not usable is removed, with a line to `logger`.
  NamedSemaphore(int projectId, int maxCount, int pathKind, const char* name, int counterIndex,
                 AbstractLogger* logger = nullptr,
                 SetLifetime lifetime = SetLifetime::kWithLastUser);
  ~NamedSemaphore();
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  bool open();
  bool acquire();
  bool release();
  bool hasHolders();

  const std::string& getKeyPath() const { return keyPath; }

 private:
  AbstractLogger* logger;
  SetLifetime lifetime;
  int projectId;
  int semid;
  int maxCount;
  bool held;
  std::string keyPath;
  int counterIndex;
  int usersIndex;
};

// A single lock keyed by a project id on the temporary folder. Its set is never removed, except
// one that is not usable, which goes with a line to `logger`.
class SemaphoreLock {
 public:
  explicit SemaphoreLock(int projectId, AbstractLogger* logger = nullptr);
  ~SemaphoreLock();
  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;

  bool acquire();
  bool release();
  bool isHeldElsewhere();

 private:
  AbstractLogger* logger;
  int projectId;
  int semid;
  bool held;
};

bool isNamedSemaphoreInUse(int projectId, int maxCount, int pathKind, const char* name,
                           int counterIndex, AbstractLogger* logger = nullptr);
bool isSemaphoreLockHeld(int projectId, AbstractLogger* logger = nullptr);

}  // namespace trell

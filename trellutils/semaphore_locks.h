// Locks that hold across processes, over System V semaphore sets. Acquiring never waits: a
// taken lock is a false result at once. Every holder's change carries SEM_UNDO, so a process
// that dies gives its slots back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// What a set found under the key, that nobody this process trusts made, is taken for.
enum class ForeignSet {
  // The key is ours alone: the set is removed (with a line) and ours made in its place; one this
  // process may not remove fails the attach.
  kTakeBack,
  // Others use the key in their own right (a log file of the user's): this process serialises
  // its own on a private set instead.
  kUsePrivate,
};

struct SetAttach {
  int semaphores = 1;
  ForeignSet foreign = ForeignSet::kTakeBack;
  // Sets up a set this process made; a semop here or in `join` marks it initialised. False:
  // the set goes again.
  std::function<bool(int id)> setUp;
  // This attach's own step on a usable set, one made here included (counting itself a user, say);
  // none: nothing to do. False with errno set.
  std::function<bool(int id)> join;
  AbstractLogger* logger = nullptr;
};

struct AttachedSet {
  int id = -1;
  bool created = false;
  bool privateSet = false;     // a set of this process's own (ForeignSet::kUsePrivate)
  bool foundUnusable = false;  // because the set under the key was found unusable
  int error = 0;               // the failure's errno; see kernelRefusedSet
  std::string why;             // the failure in words, for the caller's line
};

// The one way a lock attaches to its set under `key`: an existing usable one, or a new one of
// ours (mode kOwnSetMode, made exclusively, so two first users never both set it up). A set
// removed by its last user meanwhile is looked up again; another user who makes sets under the
// key as fast as they are removed is outlasted for kKeyRaceWait. False with `out.error` and
// `out.why` set.
bool attachSet(key_t key, const SetAttach& how, AttachedSet& out);

// Whether a failed attach is the kernel's refusal of a new set: its table of sets (shared by
// every user, with no limit per user) or of semaphores is full.
bool kernelRefusedSet(int error);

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
  // Why the last open failed (errno, and in words); 0 while none has.
  int openError() const { return failure.error; }
  const std::string& openFailure() const { return failure.why; }

 private:
  AttachedSet failure;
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

// Whether another process holds the counted lock (fewer free slots than its maximum) or the
// single lock. Each only looks: a key with no set under it, or no key at all, has no holder,
// and nothing is made. A set nobody trusted made is removed first (then it held nothing); one
// that cannot be removed counts as held.
bool isNamedSemaphoreInUse(int projectId, int maxCount, int pathKind, const char* name,
                           int counterIndex, AbstractLogger* logger = nullptr);
bool isSemaphoreLockHeld(int projectId, AbstractLogger* logger = nullptr);

}  // namespace trell

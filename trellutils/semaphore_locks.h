// Locks that hold across processes, over System V semaphore sets. Acquiring never waits: a
// taken lock is a false result at once. Every holder's change carries SEM_UNDO, so a process
// that dies gives its slots back.
#pragma once

#include <string>

namespace trell {

// A counted lock of up to maxCount holders that also counts the objects attached to it in any
// process; the set disappears with the last one.
class NamedSemaphore {
 public:
  // pathKind 0: the key file is "<tmp>/name"; 1: "<home>/name" (both under the root prefix, the
  // folder itself when the name is empty); any other kind: the name is the key file's path.
  NamedSemaphore(int projectId, int maxCount, int pathKind, const char* name, int counterIndex);
  ~NamedSemaphore();
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  bool open();
  bool acquire();
  bool release();
  bool hasHolders();

  const std::string& getKeyPath() const { return keyPath; }

 private:
  int projectId;
  int semid;
  int maxCount;
  bool held;
  std::string keyPath;
  int counterIndex;
  int usersIndex;
};

// A single lock keyed by a project id on the temporary folder. Its set is never removed.
class SemaphoreLock {
 public:
  explicit SemaphoreLock(int projectId);
  ~SemaphoreLock();
  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;

  bool acquire();
  bool release();
  bool isHeldElsewhere();

 private:
  int projectId;
  int semid;
  bool held;
};

bool isNamedSemaphoreInUse(int projectId, int maxCount, int pathKind, const char* name,
                           int counterIndex);
bool isSemaphoreLockHeld(int projectId);

}  // namespace trell

// The System V semaphore set that serialises the writers of one log file across threads and
// processes. Semaphore 0 counts the targets (in any process) that have the file open;
// semaphore 1 is the write lock (1 free, 0 taken).
#pragma once

namespace trell {

class LogFileLock {
 public:
  LogFileLock() = default;
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;
  ~LogFileLock();

  // Attaches to the set keyed on (path, projectId), creating and initialising it when absent.
  bool init(const char* path, int projectId);
  // Takes the write lock; false when it could not be had within the bound.
  bool acquire(int waitMs = kWaitMs);
  bool release();
  // Drops this target's count; the last one out removes the set.
  bool detach();

  int id() const { return semId; }
  // Whether the set under the key was found unusable (made by another user, open to others'
  // changes, or never set up and not ours to remove): this lock then uses a set of its own
  // instead, which serialises only this process's writers.
  bool foundForeignSet() const { return foreign; }

  // How long acquire and the attach/detach steps wait for the lock.
  static constexpr int kWaitMs = 10000;

 private:
  bool attach();
  bool attachPrivate();

  int semId = -1;
  int key = -1;
  bool foreign = false;
  bool privateSet = false;
};

}  // namespace trell

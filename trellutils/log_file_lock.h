// The System V semaphore set that serialises the writers of one log file across threads and
// processes. Semaphore 0 counts the targets (in any process) that have the file open;
// semaphore 1 is the write lock (1 free, 0 taken). Where no set can be had (the kernel's table of
// sets, which any user can fill, is full), the log file itself is locked instead: a log never
// drops its lines for want of a set.
#pragma once

#include <string>

namespace trell {

class LogFileLock {
 public:
  LogFileLock() = default;
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;
  ~LogFileLock();

  // Attaches to the set keyed on (path, projectId), creating and initialising it when absent.
  bool init(const char* path, int projectId);
  // The log file's own descriptor (this lock's to close), locked with flock while no set is
  // attached. One handed over while the lock is held takes over at the release.
  void useFile(int fd);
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
  // What a log line should say once about how this file's writers are serialised; empty while
  // the shared set serves.
  std::string notice() const;

  // How long acquire and the attach/detach steps wait for the lock.
  static constexpr int kWaitMs = 10000;

 private:
  bool attach();

  int semId = -1;
  int key = -1;
  bool foreign = false;
  bool privateSet = false;
  std::string unattached;  // why no set could be had, while none is
  int fileFd = -1;
  int nextFileFd = -1;
  bool fileHeld = false;
};

}  // namespace trell

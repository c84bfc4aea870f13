// A lock root holds for a run on a file of its own, in a folder only root may write (flock): no
// other user can make it first, fill a table it needs, or hold it, and the kernel gives it back
// when the process that holds it ends. For the locks no peer of another kind looks at.
#pragma once

#include <string>

namespace trell {

class FileLock {
 public:
  enum class Result { kTaken, kHeldElsewhere, kNotMade };

  // `name`: the lock's file in root's lock folder.
  explicit FileLock(std::string name);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting; kNotMade, with `why`, when no lock file could be had.
  Result acquire(std::string& why);
  bool release();

 private:
  std::string name;
  int fd = -1;
};

}  // namespace trell

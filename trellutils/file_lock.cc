/*
 * Holds an exclusive flock on a file in root's lock folder. The descriptor in `fd` is the lock: it
 * is stored only after every check and the flock succeed, so `fd >= 0` means held. A second
 * acquire then returns at once, and release, which the destructor also calls, does nothing when
 * nothing is held.
 */
#include "trellutils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/ipc_paths.h"

namespace trell {

FileLock::FileLock(std::string lockName) : name(std::move(lockName)) {}

FileLock::~FileLock() { release(); }

FileLock::Result FileLock::acquire(std::string& why) {
  if (fd >= 0) return Result::kTaken;
  const int folder = platform::openRootLockFolder(why);
  if (folder < 0) return Result::kNotMade;
  // Close-on-exec: a program the run starts must not hold the run's lock after it.
  const int file =
      openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // close may overwrite errno, so the cause is saved first.
  const int openError = errno;
  close(folder);
  if (file < 0) {
    why = "the lock file " + name + " cannot be made: " + std::strerror(openError);
    return Result::kNotMade;
  }
  struct stat st;
  if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    close(file);
    why = "the lock file " + name + " is no file of root's";
    return Result::kNotMade;
  }
  for (;;) {
    if (flock(file, LOCK_EX | LOCK_NB) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    close(file);
    if (error == EWOULDBLOCK) return Result::kHeldElsewhere;
    why = "the lock file " + name + " cannot be locked: " + std::strerror(error);
    return Result::kNotMade;
  }
  fd = file;
  return Result::kTaken;
}

// The file itself stays: were it removed, one process could lock the old inode and another a new
// one.
bool FileLock::release() {
  if (fd < 0) return true;
  const bool unlocked = flock(fd, LOCK_UN) == 0;
  close(fd);
  fd = -1;
  return unlocked;
}

}  // namespace trell

#include "app/launcher_semaphore.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <thread>

#include "app/startup_folders.h"
#include "platform/root_prefix.h"
#include "platform/special_folders.h"
#include "trellutils/deadline.h"
#include "trellutils/guarded_open.h"

std::string qarLauncherSemaphoreName() {
  const std::string& prefix = platform::rootPrefix();
  if (prefix.empty()) return "/F14F3523";
  // One name per root prefix, so tests and demos never meet the real installer's semaphore.
  uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : prefix) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char name[64];
  std::snprintf(name, sizeof name, "/F14F3523.%016" PRIx64, hash);
  return name;
}

namespace {

std::string semaphoreFile(const std::string& name) { return "/dev/shm/sem." + name.substr(1); }

// Who may wake the launcher: only a semaphore file owned by root or by the launcher itself,
// a plain file of one name reached with no link followed.
bool trustedSemaphoreFile(const std::string& name, struct stat& st) {
  std::string why;
  return judgeSemaphoreFile(name, geteuid(), st, why);
}

// The launcher's own semaphore for this run. Whatever sits under the name is removed first, so
// neither a post left by an earlier run nor a name another user made first can wake it; a new
// one is readable by its owner only (root, the poster, opens it anyway). A name that cannot be
// removed is used only when root or this user owns it, and any posts in it are drained.
sem_t* openLauncherSemaphore(const std::string& name, struct stat& st, trell::Logger* log) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (sem_unlink(name.c_str()) != 0 && errno != ENOENT) break;
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem != SEM_FAILED) {
      // Made here and readable by its owner only: trusted whatever the name shows now. Root's
      // poster may already have posted and removed it; then there is nothing to remove later.
      if (!trustedSemaphoreFile(name, st)) st = {};
      return sem;
    }
    if (errno != EEXIST) return SEM_FAILED;
  }
  struct stat before {};
  if (!trustedSemaphoreFile(name, before)) {
    log->error("", "The launcher's semaphore %s belongs to another user; not waiting on it",
               name.c_str());
    errno = EPERM;
    return SEM_FAILED;
  }
  sem_t* sem = sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return SEM_FAILED;
  // Only its owner or root can replace a file in the sticky /dev/shm: the same file still
  // there is the one just opened.
  if (!trustedSemaphoreFile(name, st) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
    sem_close(sem);
    errno = EPERM;
    return SEM_FAILED;
  }
  while (sem_trywait(sem) == 0) {
  }
  return sem;
}

// The launcher's own event when it is not root's: a FIFO in its folder that root's post writes
// one byte to. Whatever an earlier launcher left there goes first, so no post of another run
// wakes this one. A FIFO rather than a semaphore in a mapped file: the user could cut such a
// file short under root's mapping, and root's post would die of it.
struct LauncherEvent {
  int folder = -1;
  int reader = -1;
  // Ours too, so that the FIFO never reads as closed by its writers between posts.
  int writer = -1;
  struct stat file {};

  // 0 once a post arrived; -1 with errno otherwise (ETIMEDOUT after `ms`).
  int wait(long long ms) {
    pollfd p{reader, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min(ms, 3600000LL)));
    if (n < 0) return -1;  // EINTR: the caller waits again
    char byte;
    if (n > 0 && read(reader, &byte, 1) == 1) return 0;
    errno = ETIMEDOUT;
    return -1;
  }
};

bool openUserEvent(LauncherEvent& out, trell::Logger* log) {
  platform::ConsoleUser self;
  if (!platform::lookUpUser(geteuid(), self)) {
    errno = ENOENT;
    return false;
  }
  out.folder = platform::openUserFolder(self, kUserLauncherFolder, 0700, true);
  if (out.folder < 0) return false;
  if (unlinkat(out.folder, kUserLauncherFile, 0) != 0 && errno != ENOENT) return false;
  if (mkfifoat(out.folder, kUserLauncherFile, 0600) != 0) return false;
  out.reader =
      openat(out.folder, kUserLauncherFile, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (out.reader < 0) return false;
  out.writer =
      openat(out.folder, kUserLauncherFile, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  // Still the FIFO made here: the folder is the user's own, and nobody else may write there.
  if (out.writer < 0 || fstat(out.reader, &out.file) != 0 || !S_ISFIFO(out.file.st_mode)) {
    errno = EPERM;
    return false;
  }
  log->info("Waiting on the launcher event in %s of the user's home", kUserLauncherFolder);
  return true;
}

void closeUserEvent(LauncherEvent& event) {
  for (int fd : {event.reader, event.writer})
    if (fd >= 0) ::close(fd);
  struct stat current {};
  // Only the FIFO this launcher made: a later launcher may have made its own meanwhile.
  if (event.folder >= 0 &&
      fstatat(event.folder, kUserLauncherFile, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
      current.st_ino == event.file.st_ino && current.st_dev == event.file.st_dev)
    unlinkat(event.folder, kUserLauncherFile, 0);
  if (event.folder >= 0) ::close(event.folder);
  event = LauncherEvent();
}

// Whether an existing semaphore under the name is one root or this user made, judged on the
// file itself before anything maps it.
bool semaphoreOfOurs(const std::string& name, std::string& why) {
  struct stat st {};
  if (!judgeSemaphoreFile(name, geteuid(), st, why)) return false;
  if ((st.st_mode & 022) != 0) {
    why = "others may write it";
  } else if (st.st_size < static_cast<off_t>(sizeof(sem_t))) {
    why = "it is " + std::to_string(st.st_size) + " bytes long";
  } else {
    return true;
  }
  errno = EPERM;
  return false;
}

long long steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool judgeSemaphoreFile(const std::string& name, uid_t user, struct stat& st, std::string& why) {
  trell::GuardedOpen how;
  how.folderUser = user;
  trell::GuardedFile file;
  // sem_open links the new file in under the name, then removes its temporary name.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!trell::openGuarded(semaphoreFile(name), how, file)) {
    if (file.error != EMLINK || std::chrono::steady_clock::now() > until) {
      why = file.why;
      errno = file.error;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(file.fd);
  st = file.st;
  return true;
}

int waitForTheEventFromQarToLaunchHxa() {
  return waitForTheEventFromQarToLaunchHxa(LauncherWaitSeams{});
}

int waitForTheEventFromQarToLaunchHxa(const LauncherWaitSeams& seams) {
  trell::Logger* log = qarUtilsLogger();
  const bool ownFolder = seams.name.empty() && geteuid() != 0;
  const std::string name = seams.name.empty() ? qarLauncherSemaphoreName() : seams.name;
  struct stat own {};
  LauncherEvent user;
  sem_t* sem = SEM_FAILED;
  bool opened = false;
  if (!ownFolder) {
    sem = openLauncherSemaphore(name, own, log);
    opened = sem != SEM_FAILED;
  } else if (!(opened = openUserEvent(user, log))) {
    const int error = errno;
    closeUserEvent(user);
    errno = error;
  }
  // One wait of at most `ms` on whichever the launcher waits on.
  auto waitFor = [&](long long ms) {
    if (ownFolder) return user.wait(ms);
    const timespec deadline =
        trell::deadlineAfterMs(CLOCK_REALTIME, static_cast<uint64_t>(std::max(ms, 0LL)));
    return sem_timedwait(sem, &deadline);
  };
  if (!opened) {
    log->info("QarasHxaLAuncher: The operation could not be performed without blocking error %d",
              errno);
    return -1;
  }
  auto now = seams.nowMs ? seams.nowMs : steadyNowMs;
  const long long slice = seams.sliceMs > 0 ? seams.sliceMs : 1000;
  const long long start = now();
  // The update that posts may take any time: without a limit the wait lasts until the post.
  int rc;
  for (;;) {
    long long wait = slice;
    const long long elapsed = now() - start;
    if (seams.timeoutMs >= 0) {
      const long long left = seams.timeoutMs - elapsed;
      if (left <= 0) {
        rc = -1;
        errno = ETIMEDOUT;
        break;
      }
      wait = std::min(wait, left);
    }
    rc = waitFor(wait);
    if (rc == 0) break;
    if (errno == EINTR)
      log->info("Interrupteed due to some internal signal");
    else if (errno != ETIMEDOUT)
      break;
  }
  int result = 0;
  if (rc != 0) {
    int error = errno;
    if (error == EINVAL || error == ETIMEDOUT) {
      log->info("waitForTheEventFromQarToLaunchHxa: Erro either timeout or invalid semaphore %d",
                error);
    } else if (error == EAGAIN) {
      log->info("The operation could not be performed without blocking error %d", EAGAIN);
    } else {
      log->info("The operation could not be performed . Semaphore failed with some error %d",
                error);
    }
    // One more short look: a post that raced with the time-out is still taken.
    while (waitFor(100) != 0 && errno == EINTR) {
    }
    result = error == EAGAIN ? 0 : -1;
  }
  log->info("Clsoing the semaphore");
  if (ownFolder) {
    closeUserEvent(user);
    return result;
  }
  sem_close(sem);
  // The poster may already have removed the name, and a later launcher may own it now.
  struct stat current {};
  if (lstat(semaphoreFile(name).c_str(), &current) == 0 && current.st_ino == own.st_ino &&
      current.st_dev == own.st_dev)
    sem_unlink(name.c_str());
  return result;
}

int signalQarAsHxaLauncher(const std::string& name, LauncherPost* post) {
  LauncherPost own;
  LauncherPost& out = post ? *post : own;
  out = LauncherPost();
  const std::string semName = name.empty() ? qarLauncherSemaphoreName() : name;
  if (semName.size() < 2 || semName[0] != '/') return EINVAL;
  sem_t* sem = sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED && errno == EEXIST) {
    if (!semaphoreOfOurs(semName, out.refused)) return errno ? errno : EPERM;
    sem = sem_open(semName.c_str(), 0);
  }
  if (sem == SEM_FAILED) return errno ? errno : EINVAL;
  out.opened = true;
  const int result = sem_post(sem) == 0 ? 0 : errno;
  sem_close(sem);
  // A launcher that waits holds the semaphore open; a post left under the name would wake the
  // next update's launcher before that update has run.
  if (result == 0) sem_unlink(semName.c_str());
  return result;
}

int signalUserLauncher(const platform::ConsoleUser& user) {
  const int folder = platform::openUserFolder(user, kUserLauncherFolder, 0700, false);
  if (folder < 0) return errno ? errno : ENOENT;
  // The user's own launcher FIFO and nothing else: no link, no file or FIFO of anybody else's.
  // No launcher reading it: ENXIO, nobody to tell.
  trell::GuardedOpen how;
  how.access = O_WRONLY;
  how.fifo = true;
  how.folderUser = user.uid;
  trell::GuardedFile event;
  const bool opened = trell::openGuardedAt(folder, kUserLauncherFile, how, event);
  ::close(folder);
  if (!opened) return event.error ? event.error : ENOENT;
  int result = 0;
  const char post = 1;
  if (write(event.fd, &post, 1) != 1) result = errno;
  ::close(event.fd);
  return result;
}

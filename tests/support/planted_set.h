// A System V semaphore set made under a key as another user, or a creator that died early,
// would leave it: for the tests of what root does with the sets it finds.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace trelltest {

// Makes the set (`semaphores` of them, `mode`) in a child running as `uid` and applies `ops`
// (semaphore, change) to it, none with undo, so that what they leave stays after the child;
// no ops leaves the set never initialised. A set already under the key goes first: sets outlive
// their folders, and a scratch folder made again often gets the inode, so the key, of one an
// earlier run used. The set's id, or -1.
inline int plantSemaphoreSet(key_t key, int semaphores, uid_t uid, int mode,
                             const std::vector<std::pair<int, int>>& ops) {
  if (const int left = semget(key, 0, 0); left != -1) semctl(left, 0, IPC_RMID);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
    int id = semget(key, semaphores, IPC_CREAT | IPC_EXCL | mode);
    for (const auto& [semaphore, change] : ops) {
      sembuf op{static_cast<unsigned short>(semaphore), static_cast<short>(change), 0};
      if (id >= 0 && semop(id, &op, 1) != 0) id = -1;
    }
    if (write(fds[1], &id, sizeof id) != sizeof id) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  int id = -1;
  if (pid < 0 || read(fds[0], &id, sizeof id) != sizeof id) id = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return id;
}

}  // namespace trelltest

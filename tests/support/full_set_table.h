// A kernel table of System V semaphore sets that another user has filled: in an IPC namespace of
// the caller's own (the machine's table stays as it is), made small and filled by user 65534.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace trelltest {

// What a machine may lack for it, as the skip says it.
inline constexpr const char* kNoIpcNamespace = "IPC namespaces not permitted here";

// Runs `body` in a child process with an IPC namespace of its own whose table holds at most
// `sets` sets, every one of them made by user 65534. The child's report comes back: empty when
// `body` found nothing wrong, its text otherwise; kNoIpcNamespace when the namespace could not be
// made; a line starting "setup:" when the table could not be filled.
inline std::string inFullSetTable(const std::function<std::string()>& body, int sets = 3,
                                  int timeoutMs = 120000) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "setup: pipe: " + std::string(std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) return "setup: fork: " + std::string(std::strerror(errno));
  if (pid == 0) {
    close(report[0]);
    auto answer = [&](const std::string& text) {
      (void)!write(report[1], text.data(), text.size());
      _exit(0);
    };
    if (unshare(CLONE_NEWIPC) != 0) answer(kNoIpcNamespace);
    const std::string limits = "250 32000 32 " + std::to_string(sets) + "\n";
    const int sem = open("/proc/sys/kernel/sem", O_WRONLY | O_CLOEXEC);
    if (sem < 0 || write(sem, limits.data(), limits.size()) != static_cast<ssize_t>(limits.size()))
      answer("setup: /proc/sys/kernel/sem: " + std::string(std::strerror(errno)));
    close(sem);
    // Another user takes every set the table holds.
    const pid_t filler = fork();
    if (filler == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      while (semget(IPC_PRIVATE, 1, 0600) != -1) {
      }
      _exit(errno == ENOSPC ? 0 : 3);
    }
    int status = 0;
    if (filler < 0 || waitpid(filler, &status, 0) != filler || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      answer("setup: the other user could not fill the table");
    if (semget(IPC_PRIVATE, 1, 0600) != -1 || errno != ENOSPC)
      answer("setup: the table is not full");
    answer(body());
  }
  close(report[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd p{report[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) {
      kill(pid, SIGKILL);
      text += "\n(the child did not end within the bound)";
      break;
    }
    const ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    text += "\n(the child ended with status " + std::to_string(status) + ")";
  return text;
}

}  // namespace trelltest

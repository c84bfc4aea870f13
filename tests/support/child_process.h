// A forked child that runs a function, reports one byte back and then waits for the parent's
// word to go on, so tests can hold a resource in another process for as long as they need.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace trelltest {

class Child {
 public:
  // `body` runs in the child; its return value is the byte sent back. When `hold` is true the
  // child then waits (at most 30 s) for release() before it exits.
  explicit Child(std::function<char()> body, bool hold = true) {
    signal(SIGPIPE, SIG_IGN);  // release() may write to a child that is already gone
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      char answer = body();
      if (write(up[1], &answer, 1) != 1) _exit(3);
      if (hold) {
        pollfd p{down[0], POLLIN, 0};
        poll(&p, 1, 30000);
      }
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    fromChild = up[0];
    toChild = down[1];
  }
  ~Child() {
    release();
    wait();
    if (fromChild >= 0) close(fromChild);
  }

  // The child's byte, or 0 when it did not answer within the bound.
  char answer(int timeoutMs = 20000) {
    pollfd p{fromChild, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, timeoutMs) == 1 && read(fromChild, &c, 1) == 1) return c;
    return 0;
  }
  void release() {
    if (toChild >= 0) {
      // A byte, not just the close: later children inherit this end, so EOF may never come.
      char go = 'g';
      (void)!write(toChild, &go, 1);
      close(toChild);
      toChild = -1;
    }
  }
  void kill() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  int wait() {
    int status = -1;
    if (pid > 0) {
      waitpid(pid, &status, 0);
      pid = -1;
    }
    return status;
  }
  pid_t id() const { return pid; }

 private:
  pid_t pid = -1;
  int fromChild = -1;
  int toChild = -1;
};

// Runs `body` in a forked child that SIGALRM ends after `seconds`: a call that blocks for ever
// fails its case instead of hanging the test binary. The child's exit code, 128 + the number of
// the signal that ended it, or -1.
inline int boundedChild(const std::function<int()>& body, unsigned seconds = 60) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    signal(SIGALRM, SIG_DFL);
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs argv (no shell) as the unprivileged user nobody through setpriv, as a local attacker
// would act; the exit status, or -1 when it could not run.
inline int runAsNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp("setpriv", args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs body in a forked child acting as root for the console user nobody (SUDO_UID=65534);
// true when the child ran to its end.
inline bool runForNobody(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setenv("SUDO_UID", "65534", 1);
    body();
    _exit(0);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace trelltest

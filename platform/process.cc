#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

bool spawnProcess(const std::string& path, const std::vector<std::string>& args, pid_t& pid,
                  int& error) {
  return spawnProcess(path, args, ChildStreams{}, pid, error);
}

namespace {

// The current environment with each NAME=value override in place of the entry it names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  for (char** e = environ; e && *e; ++e) {
    bool replaced = false;
    for (const auto& o : overrides) {
      replaced = replaced || std::strncmp(*e, o.c_str(), o.find('=') + 1) == 0;
    }
    if (!replaced) result.emplace_back(*e);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

// Pointers into `strings` for exec; they stay valid while `strings` is untouched.
std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The program path then its arguments, null-terminated; points into the caller's strings.
std::vector<char*> argumentVector(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

bool checkProgram(const std::string& path, int& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = EACCES;
    return false;
  }
  if (access(path.c_str(), X_OK) != 0) {
    error = errno;
    return false;
  }
  return true;
}

// A close-on-exec pipe for the child's report, then fork. False with `error` set when either
// fails; the caller's child branch runs when `child` is 0.
bool forkWithReportPipe(int report[2], pid_t& child, int& error) {
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return false;
  }
  child = fork();
  if (child < 0) {
    error = errno;
    close(report[0]);
    close(report[1]);
    return false;
  }
  return true;
}

// The parent's end of the report pipe: nothing before it closes means the child's exec went
// through; an errno value means it failed, and the child is reaped.
bool awaitExec(int reportFd, pid_t child, pid_t& pid, int& error) {
  int code = 0;
  ssize_t n;
  do {
    n = read(reportFd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  close(reportFd);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int ignored;
    while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    error = code;
    return false;
  }
  pid = child;
  return true;
}

// In a forked child: default handling for every signal and none blocked, whatever the parent
// ignores (SIGPIPE) or blocks. Async-signal-safe.
void resetSignalsInChild() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a forked child that has just become another user: a new anonymous session keyring in place
// of ours, whose keys that user could otherwise read. 0, or an errno value. A kernel without
// keys, or a filter that refuses the call (as container runtimes do), leaves no keyring within
// the child's reach either. Async-signal-safe.
int joinOwnSessionKeyring() {
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0) return 0;
  return errno == ENOSYS || errno == EPERM ? 0 : errno;
}

// Points descriptor `target` at /dev/null. Async-signal-safe.
bool toNull(int target, int flags) {
  const int fd = open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fd == target ? fcntl(fd, F_SETFD, 0) == 0 : dup2(fd, target) >= 0;
  if (fd != target) close(fd);
  return ok;
}

// posix_spawn cannot change the user: fork, switch ids, exec. Only async-signal-safe calls run
// in the child; an exec or id failure is reported through a close-on-exec pipe.
bool forkAsUser(const std::string& path, std::vector<char*>& argv, const ChildStreams& streams,
                const ChildUser& user, pid_t& pid, int& error) {
  // The environment is built before the fork: the child only execs.
  std::vector<std::string> overrides;
  if (!user.home.empty()) overrides.push_back("HOME=" + user.home);
  if (!user.name.empty()) {
    overrides.push_back("USER=" + user.name);
    overrides.push_back("LOGNAME=" + user.name);
  }
  std::vector<std::string> envText = environmentWith(overrides);
  std::vector<char*> envp = nullTerminated(envText);
  int report[2];
  pid_t child = -1;
  if (!forkWithReportPipe(report, child, error)) return false;
  if (child == 0) {
    close(report[0]);
    int fd = report[1];
    auto fail = [fd](int code) {
      (void)!write(fd, &code, sizeof code);
      _exit(127);
    };
    resetSignalsInChild();
    // Another user's process leads its own session, and a stream of ours it is not given goes
    // to /dev/null: no terminal of ours is within its reach.
    const bool other = user.uid != geteuid();
    if (other && setsid() < 0) fail(errno);
    if ((streams.inputFromNull || other) && !toNull(0, O_RDONLY)) fail(errno);
    if (streams.outputTo >= 0 && dup2(streams.outputTo, 1) < 0) fail(errno);
    if (streams.outputTo < 0 && other && !toNull(1, O_WRONLY)) fail(errno);
    if ((streams.errorsToNull || (other && !streams.errorsToOutput)) && !toNull(2, O_WRONLY))
      fail(errno);
    if (streams.errorsToOutput && dup2(1, 2) < 0) fail(errno);
    // Every descriptor but the three streams and the report pipe (closed by exec) goes.
    if (fd > 3) close_range(3, fd - 1, 0);
    close_range(fd + 1, ~0U, 0);
    if (setgroups(1, &user.gid) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) fail(errno);
    // A process that could regain root must not run the program.
    if (user.uid != 0 && setuid(0) == 0) fail(EPERM);
    if (other) {
      const int keyring = joinOwnSessionKeyring();
      if (keyring != 0) fail(keyring);
    }
    execve(path.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  close(report[1]);
  return awaitExec(report[0], child, pid, error);
}

}  // namespace

bool spawnProcess(const std::string& path, const std::vector<std::string>& args,
                  const ChildStreams& streams, const ChildUser& user, pid_t& pid, int& error) {
  if (!user.drop || (user.uid == geteuid() && user.gid == getegid()))
    return spawnProcess(path, args, streams, pid, error);
  pid = -1;
  error = 0;
  if (!checkProgram(path, error)) return false;
  std::vector<char*> argv = argumentVector(path, args);
  return forkAsUser(path, argv, streams, user, pid, error);
}

bool spawnProcess(const std::string& path, const std::vector<std::string>& args,
                  const ChildStreams& streams, pid_t& pid, int& error) {
  pid = -1;
  error = 0;
  if (!checkProgram(path, error)) return false;
  std::vector<char*> argv = argumentVector(path, args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.inputFromNull)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (streams.outputTo >= 0) posix_spawn_file_actions_adddup2(&actions, streams.outputTo, 1);
  if (streams.errorsToNull) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (streams.errorsToOutput) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Descriptors opened elsewhere without O_CLOEXEC (by libraries) must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever this process ignores (SIGPIPE).
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid = -1;
    error = rc;
    return false;
  }
  return true;
}

namespace {

// Reads exactly n bytes unless the other end closes first; false on EOF or a bound of 30 s.
bool readFully(int fd, void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < n) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void writeFully(int fd, const void* buffer, size_t n) {
  const auto* p = static_cast<const char*>(buffer);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

bool spawnDetachedAsUser(const std::string& path, const std::vector<std::string>& args, uid_t uid,
                         gid_t gid, const std::string& home, const std::string& userName,
                         pid_t& pid, int& error) {
  return spawnDetachedAsUser(
      path, args, uid, gid, home,
      environmentWith({"HOME=" + home, "USER=" + userName, "LOGNAME=" + userName}), pid, error);
}

bool spawnDetachedAsUser(const std::string& path, const std::vector<std::string>& args, uid_t uid,
                         gid_t gid, const std::string& home,
                         const std::vector<std::string>& environment, pid_t& pid, int& error) {
  pid = -1;
  error = 0;
  const bool root = geteuid() == 0;
  if (uid == 0 || (!root && uid != getuid())) {
    error = EPERM;
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    error = EACCES;
    return false;
  }
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<char*> argv = argumentVector(path, args);
  std::vector<std::string> envText = environment;
  std::vector<char*> envp = nullTerminated(envText);
  const char* workDir = home.empty() ? "/" : home.c_str();

  // The grandchild reports its pid, then either nothing (exec closed the pipe) or its errno.
  int report[2];
  pid_t middle = -1;
  if (!forkWithReportPipe(report, middle, error)) return false;
  if (middle == 0) {
    close(report[0]);
    setsid();
    pid_t child = fork();
    if (child != 0) _exit(child < 0 ? 1 : 0);
    pid_t self = getpid();
    writeFully(report[1], &self, sizeof self);
    int failure = 0;
    if (root && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
      failure = errno ? errno : EPERM;
    } else if (getuid() != uid || geteuid() != uid) {
      failure = EPERM;  // still privileged: refuse rather than run as root
    } else if (root && (failure = joinOwnSessionKeyring()) != 0) {
    } else if (!toNull(0, O_RDONLY) || !toNull(1, O_WRONLY) || !toNull(2, O_WRONLY)) {
      // Our standard streams may be a terminal: the program gets none of them.
      failure = errno;
    } else {
      if (chdir(workDir) != 0 && chdir("/") != 0) {
      }
      // Every other descriptor closes at exec (the report pipe already does).
      if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
          if (fd != report[1]) close(fd);
        }
      }
      resetSignalsInChild();
      execve(path.c_str(), argv.data(), envp.data());
      failure = errno;
    }
    writeFully(report[1], &failure, sizeof failure);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = -1;
  bool gotPid = readFully(report[0], &started, sizeof started);
  int failure = 0;
  bool failed = gotPid && readFully(report[0], &failure, sizeof failure);
  close(report[0]);
  if (!gotPid) {
    error = ECHILD;
    return false;
  }
  if (failed) {
    error = failure;
    return false;
  }
  pid = started;
  return true;
}

bool spawnIsolated(const std::string& path, const std::vector<std::string>& args,
                   const IsolatedChild& spec, pid_t& pid, int& error) {
  pid = -1;
  error = 0;
  if (spec.passFd < 0 || spec.passAs < 3) {
    error = EINVAL;
    return false;
  }
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<char*> argv = argumentVector(path, args);
  std::vector<std::string> envText = spec.environment;
  std::vector<char*> envp = nullTerminated(envText);
  const std::vector<gid_t> groups =
      spec.groups.empty() ? std::vector<gid_t>{spec.gid} : spec.groups;
  const char* workDir = spec.workingDirectory.empty() ? "/" : spec.workingDirectory.c_str();
  const pid_t parent = getpid();
  int report[2];
  pid_t child = -1;
  if (!forkWithReportPipe(report, child, error)) return false;
  if (child == 0) {
    close(report[0]);
    int fd = report[1];
    auto fail = [&fd](int code) {
      (void)!write(fd, &code, sizeof code);
      _exit(127);
    };
    resetSignalsInChild();
    // A session of its own: no controlling terminal, and a process group that is its own.
    if (setsid() < 0) fail(errno);
    // What goes to fixed places is first moved above them, so that no dup2 below lands on a
    // descriptor still to be read.
    const int high = spec.passAs + 1;
    if (fd < high) {
      const int moved = fcntl(fd, F_DUPFD_CLOEXEC, high);
      if (moved < 0) fail(errno);
      fd = moved;
    }
    const int pass = fcntl(spec.passFd, F_DUPFD_CLOEXEC, high);
    if (pass < 0) fail(errno);
    int output = -1;
    if (spec.outputTo >= 0) {
      output = fcntl(spec.outputTo, F_DUPFD_CLOEXEC, high);
    } else {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      output = null < 0 ? -1 : fcntl(null, F_DUPFD_CLOEXEC, high);
      if (null >= 0) close(null);
    }
    if (output < 0) fail(errno);
    if (dup2(pass, spec.passAs) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0 ||
        !toNull(0, O_RDONLY))
      fail(errno);
    // Nothing but the streams, the passed descriptor and the report pipe (closed by exec).
    for (int low = 3; low < spec.passAs; ++low) close(low);
    if (fd > high) close_range(high, fd - 1, 0);
    close_range(fd + 1, ~0U, 0);
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(spec.gid) != 0 ||
        setuid(spec.uid) != 0)
      fail(errno);
    // A process that could regain root must not run the program.
    if (spec.uid != 0 && setuid(0) == 0) fail(EPERM);
    const int keyring = joinOwnSessionKeyring();
    if (keyring != 0) fail(keyring);
    // Set after the change of user, which clears it; a parent gone already is caught too.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) fail(ESRCH);
    if (chdir(workDir) != 0 && chdir("/") != 0) fail(errno);
    execve(path.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  close(report[1]);
  return awaitExec(report[0], child, pid, error);
}

bool endChildGroup(pid_t pid, int graceMs, int& exitStatus) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    // Looked at, not reaped: while it is a zombie of ours its id names its group alone.
    siginfo_t info{};
    const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) break;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  return waitForProcess(pid, exitStatus);
}

bool waitForProcess(pid_t pid, int& exitStatus) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r == -1 && errno == EINTR) continue;
    return false;
  }
  if (WIFEXITED(status))
    exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exitStatus = 128 + WTERMSIG(status);
  else
    exitStatus = -1;
  return true;
}

std::string findProgram(const std::string& program, const std::string& folders) {
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    if (end > start) {
      const std::string candidate = folders.substr(start, end - start) + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace platform

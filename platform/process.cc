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
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/special_folders.h"

extern char** environ;

namespace platform {

bool spawnProcess(const std::string& path, const std::vector<std::string>& args, pid_t& pid,
                  int& error) {
  return spawnProcess(path, args, ChildStreams{}, pid, error);
}

namespace {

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

}  // namespace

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

namespace {

// What a program run as a user is given, all made before fork: after it only async-signal-safe
// calls run.
struct UserChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const gid_t* groups;
  size_t groupCount;
  uid_t uid;
  gid_t gid;
  bool changeIds;  // we are root; otherwise the user is ourselves
  const char* workDir;
  int passFd;
  int passAs;
  int outputTo;
  bool dieWithParent;
  pid_t parent;
};

// Closes descriptors first to last (~0U: all from first on); one by one where the kernel has no
// close_range. Async-signal-safe.
void closeRange(unsigned first, unsigned last) {
  if (close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) close(static_cast<int>(fd));
}

// In the forked child: becomes the program UserChild describes, or reports its errno on `report`
// (close-on-exec, so exec closes it) and exits. Async-signal-safe.
[[noreturn]] void becomeUserProgram(const UserChildPlan& plan, int report) {
  auto fail = [&report](int code) {
    writeFully(report, &code, sizeof code);
    _exit(127);
  };
  resetSignalsInChild();
  // A session of its own: no controlling terminal, and a process group that is its own.
  if (setsid() < 0) fail(errno);
  // What goes to fixed places is first moved above them, so that no dup2 below lands on a
  // descriptor still to be read.
  const bool passing = plan.passFd >= 0;
  const int high = passing ? plan.passAs + 1 : 3;
  if (report < high) {
    const int moved = fcntl(report, F_DUPFD_CLOEXEC, high);
    if (moved < 0) fail(errno);
    report = moved;
  }
  const int pass = passing ? fcntl(plan.passFd, F_DUPFD_CLOEXEC, high) : -1;
  if (passing && pass < 0) fail(errno);
  int output = -1;
  if (plan.outputTo >= 0) {
    output = fcntl(plan.outputTo, F_DUPFD_CLOEXEC, high);
  } else {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    output = null < 0 ? -1 : fcntl(null, F_DUPFD_CLOEXEC, high);
    if (null >= 0) close(null);
  }
  if (output < 0) fail(errno);
  if ((passing && dup2(pass, plan.passAs) < 0) || dup2(output, 1) < 0 || dup2(output, 2) < 0 ||
      !toNull(0, O_RDONLY))
    fail(errno);
  // Nothing but the streams, the passed descriptor and the report pipe (closed by exec).
  if (passing && plan.passAs > 3) closeRange(3, plan.passAs - 1);
  if (report > high) closeRange(high, report - 1);
  closeRange(report + 1, ~0U);
  if (plan.changeIds && (setgroups(plan.groupCount, plan.groups) != 0 || setgid(plan.gid) != 0 ||
                         setuid(plan.uid) != 0))
    fail(errno);
  if (getuid() != plan.uid || geteuid() != plan.uid) fail(EPERM);
  // A process that could regain root must not run the program.
  if (plan.uid != 0 && setuid(0) == 0) fail(EPERM);
  const int keyring = joinOwnSessionKeyring();
  if (keyring != 0) fail(keyring);
  // Set after the change of user, which clears it; a parent gone already is caught too.
  if (plan.dieWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.parent))
    fail(ESRCH);
  if (chdir(plan.workDir) != 0 && chdir("/") != 0) fail(errno);
  execve(plan.path, plan.argv, plan.envp);
  fail(errno);
  _exit(127);
}

// The parent's side for a detached program: its first parent, ours, is reaped; then the
// program's pid arrives, then nothing (exec went through) or its errno.
bool awaitDetached(int reportFd, pid_t middle, pid_t& pid, int& error) {
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = -1;
  const bool gotPid = readFully(reportFd, &started, sizeof started);
  int failure = 0;
  const bool failed = gotPid && readFully(reportFd, &failure, sizeof failure);
  close(reportFd);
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

}  // namespace

bool spawnAsUser(const std::string& path, const std::vector<std::string>& args,
                 const UserChild& child, pid_t& pid, int& error) {
  pid = -1;
  error = 0;
  const bool root = geteuid() == 0;
  // Only root starts a program as another user, and nothing left to run on its own is root's.
  if ((!root && child.uid != getuid()) || (child.detached && child.uid == 0)) {
    error = EPERM;
    return false;
  }
  if (child.passFd >= 0 && child.passAs < 3) {
    error = EINVAL;
    return false;
  }
  if (!checkProgram(path, error)) return false;
  std::vector<char*> argv = argumentVector(path, args);
  std::vector<std::string> envText = child.environment;
  std::vector<char*> envp = nullTerminated(envText);
  const std::vector<gid_t> groups =
      child.groups.empty() ? std::vector<gid_t>{child.gid} : child.groups;
  const UserChildPlan plan{path.c_str(),
                           argv.data(),
                           envp.data(),
                           groups.data(),
                           groups.size(),
                           child.uid,
                           child.gid,
                           root,
                           child.workingDirectory.empty() ? "/" : child.workingDirectory.c_str(),
                           child.passFd,
                           child.passAs,
                           child.outputTo,
                           !child.detached,
                           getpid()};
  int report[2];
  pid_t forked = -1;
  if (!forkWithReportPipe(report, forked, error)) return false;
  if (forked == 0) {
    close(report[0]);
    if (child.detached) {
      // The program is the grandchild: its parent ends at once, and whoever reaps orphans reaps
      // it.
      const pid_t program = fork();
      if (program != 0) _exit(program < 0 ? 1 : 0);
      const pid_t self = getpid();
      writeFully(report[1], &self, sizeof self);
    }
    becomeUserProgram(plan, report[1]);
  }
  close(report[1]);
  return child.detached ? awaitDetached(report[0], forked, pid, error)
                        : awaitExec(report[0], forked, pid, error);
}

bool trustedProgram(const std::string& path, std::string& why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  const std::string refused = path + " is not safe to run: ";
  if (!S_ISREG(st.st_mode)) {
    why = refused + "not a regular file";
    return false;
  }
  auto replaceable = [](const struct stat& s) {
    return (s.st_uid != 0 && s.st_uid != geteuid()) || (s.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  };
  if (replaceable(st)) {
    why = refused + "its owner or mode lets others replace it";
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Whoever may rename any folder above it may put another program in its place.
  std::string unsafe;
  if (geteuid() == 0 && !rootOnlyFolderChain(folder, unsafe)) {
    why = refused + "a folder above it lets others replace it (" + unsafe + ")";
    return false;
  }
  if (stat(folder.c_str(), &st) != 0 || replaceable(st)) {
    why = refused + "its folder lets others replace it";
    return false;
  }
  return true;
}

std::string ownExecutable() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  return n > 0 && static_cast<size_t>(n) < sizeof self ? std::string(self, static_cast<size_t>(n))
                                                       : std::string();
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

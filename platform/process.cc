#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {

bool spawnProcess(const std::string& path, const std::vector<std::string>& args, pid_t& pid,
                  int& error) {
  return spawnProcess(path, args, ChildStreams{}, pid, error);
}

bool spawnProcess(const std::string& path, const std::vector<std::string>& args,
                  const ChildStreams& streams, pid_t& pid, int& error) {
  pid = -1;
  error = 0;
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
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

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

}  // namespace platform

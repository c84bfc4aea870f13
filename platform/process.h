// Starting programs: posix_spawn with an argument vector, never a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Where a child's standard streams go; by default it shares the caller's.
struct ChildStreams {
  bool inputFromNull = false;
  int outputTo = -1;  // a descriptor the child writes its standard output to; -1: shared
  bool errorsToNull = false;
  bool errorsToOutput = false;  // standard error joins standard output
};

// Starts `path` with argv = {path, args...} and the caller's environment, as ourselves (our own
// tools; a program run as a user starts through spawnAsUser). The child inherits only standard
// input, output and error. False with `error` (an errno value) when the program cannot be
// started: missing, not a regular file, not executable, or refused by exec.
bool spawnProcess(const std::string& path, const std::vector<std::string>& args, pid_t& pid,
                  int& error);
bool spawnProcess(const std::string& path, const std::vector<std::string>& args,
                  const ChildStreams& streams, pid_t& pid, int& error);

// A program run as a user: the window, the desktop app, the browser the window opens and the
// removal of that user's own file all start through this one set-up, planned before fork. The
// program leads a session of its own (no controlling terminal, a process group of its own), its
// standard input is /dev/null and its standard output and error go to `outputTo` (or
// /dev/null), it keeps no descriptor of ours but `passFd` (at `passAs`), it takes the user's ids
// and `groups` and could not become root again, and after the change of user it joins a new
// session keyring, so no key of ours is within its reach. Its environment is exactly
// `environment`, never ours: userEnvironment (user_environment.h) builds it.
struct UserChild {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;             // empty: its own group alone
  std::vector<std::string> environment;  // NAME=value
  std::string workingDirectory;          // entered as that user; "/" when empty or it cannot be
  int passFd = -1;
  int passAs = 3;
  int outputTo = -1;
  // Left to run on its own (the desktop app, the browser): not our child, never waited for, and
  // never root. Otherwise it is our child (waitForProcess, endChildGroup) and gets SIGKILL should
  // we end without reaping it.
  bool detached = false;
};
// False with `error` (an errno value) when the program is not a regular executable file, exec
// fails, or the user cannot be taken: another user when we are not root, or root for a detached
// program (EPERM). `pid` is the started program's.
bool spawnAsUser(const std::string& path, const std::vector<std::string>& args,
                 const UserChild& child, pid_t& pid, int& error);

// Whether `path` may be started by us, and as another user with what we hand it: a regular
// file, not a link, that only root or we may have put there or may replace, at every folder
// above it too. False with `why`: the error when it cannot be examined, else "PATH is not safe
// to run: " and the reason ("not a regular file", "its owner or mode lets others replace it", "a
// folder above it lets others replace it (F)").
bool trustedProgram(const std::string& path, std::string& why);

// This program's own executable, as the kernel knows it; "" when that cannot be read.
std::string ownExecutable();

// Waits up to `graceMs` for a child of ours that leads its own process group (spawnAsUser's)
// to exit, then kills it (SIGKILL); whatever is left in its group is killed too, before the child
// is reaped (so its id, the group's, cannot have been taken by another process meanwhile).
// `exitStatus` as waitForProcess gives it; false when it was not our child.
bool endChildGroup(pid_t pid, int graceMs, int& exitStatus);

// The first executable `program` in a PATH-style list of folders ("/usr/bin:/bin"); empty
// entries are skipped; "" when none has it. Root's own tools are looked up in
// kSystemProgramFolders, never in a PATH another user could have set.
constexpr const char* kSystemProgramFolders = "/usr/bin:/bin";
std::string findProgram(const std::string& program, const std::string& folders);

// Waits for a child started by spawnProcess. `exitStatus` is its exit code, or 128 plus the
// signal number when a signal ended it.
bool waitForProcess(pid_t pid, int& exitStatus);

}  // namespace platform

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

// Starts `path` with argv = {path, args...} and the caller's environment. The child inherits
// only standard input, output and error. False with `error` (an errno value) when the program
// cannot be started: missing, not a regular file, not executable, or refused by exec.
bool spawnProcess(const std::string& path, const std::vector<std::string>& args, pid_t& pid,
                  int& error);
bool spawnProcess(const std::string& path, const std::vector<std::string>& args,
                  const ChildStreams& streams, pid_t& pid, int& error);

// Who the child runs as. With `drop` set and an identity other than ours, the child takes the
// group and user ids (supplementary groups reduced to that group) before it execs, so a root
// installer can start a program as the console user; without the right to switch, the start
// fails (EPERM) rather than running the program as ourselves.
struct ChildUser {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // When not empty, the child's HOME (and USER, LOGNAME) name that user instead of ours.
  std::string home;
  std::string name;
};
bool spawnProcess(const std::string& path, const std::vector<std::string>& args,
                  const ChildStreams& streams, const ChildUser& user, pid_t& pid, int& error);
// Starts `path` with argv = {path, args...} as the user uid/gid, detached (its own session, not
// our child, never waited for), with HOME, USER and LOGNAME of that user. Never starts anything
// as root: uid 0 is refused (EPERM), and so is another user when we are not root. False with
// `error` (an errno value) when the program is not a regular executable file or exec fails; `pid`
// is the started program's. Its standard streams are /dev/null: nothing of ours reaches it, a
// terminal least of all; started by root, it joins a session keyring of its own.
bool spawnDetachedAsUser(const std::string& path, const std::vector<std::string>& args, uid_t uid,
                         gid_t gid, const std::string& home, const std::string& userName,
                         pid_t& pid, int& error);
// The same with exactly `environment` (NAME=value) in place of ours.
bool spawnDetachedAsUser(const std::string& path, const std::vector<std::string>& args, uid_t uid,
                         gid_t gid, const std::string& home,
                         const std::vector<std::string>& environment, pid_t& pid, int& error);

// A program for another user that takes nothing of ours but what it is given: exactly
// `environment`, standard input from /dev/null, standard output and error to `outputTo` (or
// /dev/null), and `passFd` at descriptor `passAs` (every other descriptor is closed). It leads a
// session of its own, without a controlling terminal, so signals meant for ours are ours to pass
// on and no terminal of ours is within its reach; after the change of user it joins a new
// session keyring, so no key of ours is either. It gets SIGKILL should we end without reaping it,
// and takes `groups` as its supplementary groups.
struct IsolatedChild {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;  // NAME=value
  std::string workingDirectory;          // entered as that user; "/" when it cannot be
  int passFd = -1;
  int passAs = 3;
  int outputTo = -1;  // its standard output and error; -1: /dev/null
};
// False with `error` (an errno value) when the program cannot be started; started, it is our
// child (waitForProcess, endChildGroup).
bool spawnIsolated(const std::string& path, const std::vector<std::string>& args,
                   const IsolatedChild& child, pid_t& pid, int& error);

// Waits up to `graceMs` for a child of ours that leads its own process group (spawnIsolated's)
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

// The console user: the person the installer works for. When we run as root (through sudo or
// pkexec) that is the user who asked for elevation, otherwise the real user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct ConsoleUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;  // resolved under the root prefix
};

// The uid of the console user as decided from the real uid and the elevation variables:
// SUDO_UID, then PKEXEC_UID, count only when the real uid is 0.
uid_t consoleUserUid(uid_t realUid, const char* sudoUid, const char* pkexecUid);

// Looks the user up in the password database; false when there is no such user.
bool lookUpUser(uid_t uid, ConsoleUser& out);

// The console user of this process; false when the password database does not know it.
bool consoleUser(ConsoleUser& out);

// The user's groups as the group database lists them, its own group first.
std::vector<gid_t> userGroups(const ConsoleUser& user);

}  // namespace platform

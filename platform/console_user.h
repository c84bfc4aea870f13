// The console user: the person the installer works for. When we run as root (through sudo or
// pkexec) that is the user who asked for elevation, otherwise the real user.
#pragma once

#include <sys/types.h>

#include <optional>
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

// Whose display a window would open, as root can tell: the owner of the X authority file it is
// opened with, and the users whose processes serve it (asked through their local sockets).
struct DisplayOwnership {
  std::string display;  // DISPLAY, else WAYLAND_DISPLAY; empty: none is named
  std::optional<uid_t> authorityOwner;
  std::vector<uid_t> serverOwners;
};
// From the display values the window gets (empty: unset); the authority file is XAUTHORITY,
// else `home`/.Xauthority, and counts only as a regular file. Only a local X display (":N",
// "unix:N") and a Wayland socket named by its absolute path can be asked who serves them.
DisplayOwnership displayOwnership(const std::string& display, const std::string& xauthority,
                                  const std::string& waylandDisplay, const std::string& home);

// The user the window runs as, decided as a desktop would: not root, ourselves; else the user
// who asked for elevation (SUDO_UID, then PKEXEC_UID); else the owner of the authority file when
// that is another user; else the user whose process serves the display; root only when nothing
// is named, or the display is root's own (served by root, or reached with root's own authority
// file when no server can be asked). False with `why` when whose the display is cannot be told.
bool windowUserUid(uid_t realUid, const char* sudoUid, const char* pkexecUid,
                   const DisplayOwnership& display, uid_t& uid, std::string& why);

}  // namespace platform

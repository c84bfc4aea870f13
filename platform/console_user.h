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

// A DISPLAY value in one of the plain forms root decides on: "[unix]:N[.S]" (display N's local
// sockets) or "localhost:N[.S]", "127.0.0.1:N[.S]" (TCP on the loopback), N and S in decimal
// without sign, space or leading zero. The X client library reads other spellings (":00",
// ": 0", ":+0", "unix/:0", a number past 32 bits) as some display N too, so a decision on
// anything else would be on a display the window does not open.
struct PlainDisplay {
  bool loopbackTcp = false;
  unsigned number = 0;
  unsigned screen = 0;
  // The same display spelt as the window is handed it ("unix:N[.S]", "127.0.0.1:N[.S]"): ":N"
  // would let the client library fall back to TCP where the local sockets are missing.
  std::string value;
};
std::optional<PlainDisplay> plainDisplay(const std::string& display);

// What tells whose the display a window would open is, as root can learn it without trusting
// what another user may make or withhold.
struct DisplayOwnership {
  std::string display;                // DISPLAY as given; empty: none is named
  std::optional<PlainDisplay> plain;  // nothing: not a plain form, and nothing was asked
  std::vector<uid_t> sessionUsers;    // of the login manager's live sessions on that display
  std::optional<uid_t> authorityOwner;
  std::vector<uid_t> listenerOwners;  // of each socket the client library may connect to
  std::string unanswered;             // a socket that is there but did not say who listens
};
// From the display values the window gets (empty: unset); the authority file is XAUTHORITY,
// else `home`/.Xauthority, and counts only as a regular file. `sessionsFolder` holds the login
// manager's session records (systemd-logind's: UID=, DISPLAY=, STATE=). Local displays are
// asked through both their abstract and their file socket, loopback TCP displays through the
// kernel's table of listening sockets.
DisplayOwnership displayOwnership(const std::string& display, const std::string& xauthority,
                                  const std::string& home, const std::string& sessionsFolder);

// The user the window runs as: not root, ourselves; else the user who asked for elevation
// (SUDO_UID, then PKEXEC_UID); else the user that the display's session, its X authority file
// (when it is another user's) and its listening sockets name, all alike. A server or a file of
// root's names nobody: display managers run the desktop user's X server as root, and `su` hands
// root its own copy of that user's cookie. Root only when no display is named, or when root's
// own login session is on it. False with `why` ("cannot tell whose display D is: ...") for
// anything else. `shown` is the DISPLAY value the window is handed: the plain form the decision
// was made on, or the value as given when a user was named.
bool windowUserUid(uid_t realUid, const char* sudoUid, const char* pkexecUid,
                   const DisplayOwnership& display, uid_t& uid, std::string& shown,
                   std::string& why);

// The uid whose server the display was decided on: the one user every socket the client library
// may connect to answered for. Nothing when the display is not in a plain form, a socket did not
// answer, or no server or more than one user answered. A name free at the decision (a display's
// abstract name, its loopback port) may be taken since: the window checks its own connection.
std::optional<uid_t> displayServerUid(const DisplayOwnership& display);

// Who serves the display connection `fd` (a connected socket): the peer's uid on a local socket
// (SO_PEERCRED), the owner of the server's end on the loopback as the kernel's TCP tables show it.
// False with `why` when that cannot be told, or the server is not on this machine.
bool connectionServerUid(int fd, uid_t& uid, std::string& why);

}  // namespace platform

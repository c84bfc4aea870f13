#include "platform/console_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/root_prefix.h"

namespace platform {

namespace {

bool parseUid(const char* text, uid_t& out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > static_cast<uid_t>(-2)) return false;
  out = static_cast<uid_t>(v);
  return true;
}

// The uid of the process listening on a local socket (`abstract`: in the abstract namespace), or
// nothing when none answers at once.
std::optional<uid_t> socketOwner(const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (name.empty() || name.size() + offset >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  // An abstract name's leading NUL, or a path's closing one.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  // Non-blocking: a server with a full backlog is not waited for.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::optional<uid_t> owner;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer)
    owner = peer.uid;
  close(fd);
  return owner;
}

// The display number of a local X display (":N", ":N.S", "unix:N"); empty for any other.
std::string localDisplayNumber(const std::string& display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return "";
  const std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return "";
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return "";
  return number;
}

}  // namespace

uid_t consoleUserUid(uid_t realUid, const char* sudoUid, const char* pkexecUid) {
  if (realUid != 0) return realUid;
  uid_t uid;
  if (parseUid(sudoUid, uid)) return uid;
  if (parseUid(pkexecUid, uid)) return uid;
  return realUid;
}

bool lookUpUser(uid_t uid, ConsoleUser& out) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == ERANGE) {
    if (buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
  if (!result || !pw.pw_dir || !*pw.pw_dir) return false;
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.name = pw.pw_name ? pw.pw_name : "";
  out.home = underRoot(pw.pw_dir);
  while (out.home.size() > 1 && out.home.back() == '/') out.home.pop_back();
  return true;
}

bool consoleUser(ConsoleUser& out) {
  uid_t uid = consoleUserUid(getuid(), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"));
  return lookUpUser(uid, out);
}

std::vector<gid_t> userGroups(const ConsoleUser& user) {
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    // count now holds the number needed.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return {user.gid};
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

}  // namespace platform

namespace platform {

DisplayOwnership displayOwnership(const std::string& display, const std::string& xauthority,
                                  const std::string& waylandDisplay, const std::string& home) {
  DisplayOwnership out;
  out.display = !display.empty() ? display : waylandDisplay;
  const std::string authority =
      !xauthority.empty() ? xauthority : (home.empty() ? std::string() : home + "/.Xauthority");
  struct stat st;
  // Looked at, never opened: the name is the caller's.
  if (!authority.empty() && stat(authority.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    out.authorityOwner = st.st_uid;
  auto add = [&out](std::optional<uid_t> owner) {
    if (owner) out.serverOwners.push_back(*owner);
  };
  const std::string number = localDisplayNumber(display);
  if (!number.empty()) {
    // As Xlib connects: the abstract name first, then the file.
    const std::string socket = "/tmp/.X11-unix/X" + number;
    std::optional<uid_t> owner = socketOwner(socket, true);
    add(owner ? owner : socketOwner(socket, false));
  }
  if (!waylandDisplay.empty() && waylandDisplay[0] == '/') add(socketOwner(waylandDisplay, false));
  return out;
}

bool windowUserUid(uid_t realUid, const char* sudoUid, const char* pkexecUid,
                   const DisplayOwnership& display, uid_t& uid, std::string& why) {
  uid = consoleUserUid(realUid, sudoUid, pkexecUid);
  if (uid != 0) return true;
  if (display.authorityOwner && *display.authorityOwner != 0) {
    uid = *display.authorityOwner;
    return true;
  }
  std::optional<uid_t> user;
  bool served = false;
  for (uid_t owner : display.serverOwners) {
    served = true;
    if (owner == 0) continue;
    if (user && *user != owner) {
      why = "the servers of display " + display.display + " belong to different users";
      return false;
    }
    user = owner;
  }
  if (user) {
    uid = *user;
    return true;
  }
  uid = 0;
  if (display.display.empty() || served) return true;
  if (display.authorityOwner) return true;
  why = "cannot tell whose display " + display.display +
        " is: no X authority file, and no local server to ask; run the installer through sudo "
        "or pkexec from the account that owns the display";
  return false;
}

}  // namespace platform

#include "platform/console_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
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

namespace {

// A decimal number in its plain spelling (digits only, no leading zero), at most `limit`.
bool plainNumber(const std::string& text, unsigned long limit, unsigned& out) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text[0] == '0'))
    return false;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > limit) return false;
  out = static_cast<unsigned>(value);
  return true;
}

// X servers take TCP connections on this port plus the display number.
constexpr unsigned kXTcpPort = 6000;

// What asking one socket who listens on it learnt.
enum class Answer { kNobody, kOwner, kSilent };

// Asks the local socket `name` (`abstract`: in the abstract namespace). Nobody: the name is free
// or refuses, and the client library then moves on; silent: it is there but does not answer at
// once (a full listen queue) or its answer cannot be read.
Answer localListener(const std::string& name, bool abstract, uid_t& owner) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (name.size() + offset >= sizeof address.sun_path) return Answer::kSilent;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  // An abstract name's leading NUL, or a path's closing one.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  // Non-blocking: a server with a full backlog is not waited for.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Answer::kSilent;
  Answer answer = Answer::kSilent;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer) {
      owner = peer.uid;
      answer = Answer::kOwner;
    }
  } else if (errno == ENOENT || errno == ECONNREFUSED || (!abstract && errno == ENOTDIR)) {
    answer = Answer::kNobody;
  }
  close(fd);
  return answer;
}

// Owners of the TCP sockets listening where a connection to 127.0.0.1:`port` lands, from the
// kernel's tables: those bound to 127.0.0.1 or to every IPv4 address; when there are none, those
// bound to every IPv6 address (they take IPv4 too unless they are IPv6-only, which the table
// does not show). False when the table cannot be read.
bool loopbackListeners(unsigned port, std::vector<uid_t>& owners) {
  std::vector<uid_t> ipv4, ipv6;
  for (const bool six : {false, true}) {
    std::ifstream in(six ? "/proc/net/tcp6" : "/proc/net/tcp");
    // Without IPv6 there is no second table.
    if (!in && !six) return false;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        continue;
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos ||
          std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
        continue;
      // The address as 32-bit words, each in the kernel's own byte order.
      const std::string hex = local.substr(0, colon);
      if (hex.size() != 8 && hex.size() != 32) continue;
      unsigned char bytes[16] = {};
      for (size_t word = 0; word < hex.size() / 8; ++word) {
        const uint32_t value =
            static_cast<uint32_t>(std::strtoul(hex.substr(word * 8, 8).c_str(), nullptr, 16));
        std::memcpy(bytes + word * 4, &value, 4);
      }
      static const unsigned char kLoopback[4] = {127, 0, 0, 1};
      static const unsigned char kAny[4] = {0, 0, 0, 0};
      static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      const unsigned char* ipv4Part = nullptr;
      if (hex.size() == 8)
        ipv4Part = bytes;
      else if (std::memcmp(bytes, kMapped, 12) == 0)
        ipv4Part = bytes + 12;
      if (ipv4Part) {
        if (std::memcmp(ipv4Part, kLoopback, 4) == 0 || std::memcmp(ipv4Part, kAny, 4) == 0)
          ipv4.push_back(static_cast<uid_t>(uid));
      } else if (std::all_of(bytes, bytes + 16, [](unsigned char b) { return b == 0; })) {
        ipv6.push_back(static_cast<uid_t>(uid));
      }
    }
  }
  owners = !ipv4.empty() ? ipv4 : ipv6;
  return true;
}

// The users of the login manager's live sessions on `display`, from its records in `folder`
// (one file per session, KEY=value lines). Only a folder and records of root's that nobody else
// may write count.
std::vector<uid_t> sessionUsers(const std::string& folder, const PlainDisplay& display) {
  std::vector<uid_t> users;
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return users;
  struct stat st;
  DIR* listing = nullptr;
  if (fstat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0 ||
      !(listing = fdopendir(dir))) {
    close(dir);
    return users;
  }
  while (const dirent* entry = readdir(listing)) {
    // Records are named by session id; beside them lie the sessions' FIFOs ("ID.ref").
    const std::string name = entry->d_name;
    if (name.empty() || name.find('.') != std::string::npos) continue;
    const int fd =
        openat(dirfd(listing), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
        st.st_size <= 65536) {
      char buffer[4096];
      ssize_t n;
      while (text.size() <= 65536 && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    std::istringstream lines(text);
    std::string line, uidText, displayText, state;
    while (std::getline(lines, line)) {
      if (line.compare(0, 4, "UID=") == 0) uidText = line.substr(4);
      if (line.compare(0, 8, "DISPLAY=") == 0) displayText = line.substr(8);
      if (line.compare(0, 6, "STATE=") == 0) state = line.substr(6);
    }
    uid_t uid;
    const std::optional<PlainDisplay> on = plainDisplay(displayText);
    if (parseUid(uidText.c_str(), uid) && on && on->loopbackTcp == display.loopbackTcp &&
        on->number == display.number && state != "closing")
      users.push_back(uid);
  }
  closedir(listing);
  return users;
}

bool allAlike(const std::vector<uid_t>& uids) {
  return std::adjacent_find(uids.begin(), uids.end(), std::not_equal_to<>()) == uids.end();
}

}  // namespace

std::optional<PlainDisplay> plainDisplay(const std::string& display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = display.substr(0, colon);
  const std::string rest = display.substr(colon + 1);
  PlainDisplay out;
  out.loopbackTcp = host == "localhost" || host == "127.0.0.1";
  if (!out.loopbackTcp && !host.empty() && host != "unix") return std::nullopt;
  // The client library keeps the display and screen numbers in an int, and a TCP display's port
  // in 16 bits.
  const unsigned long limit = out.loopbackTcp ? 65535 - kXTcpPort : INT_MAX;
  const size_t dot = rest.find('.');
  if (!plainNumber(rest.substr(0, dot), limit, out.number)) return std::nullopt;
  if (dot != std::string::npos && !plainNumber(rest.substr(dot + 1), INT_MAX, out.screen))
    return std::nullopt;
  out.value = (out.loopbackTcp ? "127.0.0.1:" : "unix:") + std::to_string(out.number);
  if (dot != std::string::npos) out.value += "." + std::to_string(out.screen);
  return out;
}

DisplayOwnership displayOwnership(const std::string& display, const std::string& xauthority,
                                  const std::string& home, const std::string& sessionsFolder) {
  DisplayOwnership out;
  out.display = display;
  const std::string authority =
      !xauthority.empty() ? xauthority : (home.empty() ? std::string() : home + "/.Xauthority");
  struct stat st;
  // Looked at, never opened: the name is the caller's.
  if (!authority.empty() && stat(authority.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    out.authorityOwner = st.st_uid;
  out.plain = plainDisplay(display);
  if (!out.plain) return out;
  out.sessionUsers = sessionUsers(sessionsFolder, *out.plain);
  if (out.plain->loopbackTcp) {
    if (!loopbackListeners(kXTcpPort + out.plain->number, out.listenerOwners))
      out.unanswered = "/proc/net/tcp";
    return out;
  }
  // The client library tries the abstract name, then the file when that name is free. Both are
  // asked: a display served on its file alone leaves the abstract name to anyone.
  const std::string socketName = "/tmp/.X11-unix/X" + std::to_string(out.plain->number);
  for (const bool abstract : {true, false}) {
    uid_t owner = 0;
    const Answer answer = localListener(socketName, abstract, owner);
    if (answer == Answer::kOwner) out.listenerOwners.push_back(owner);
    if (answer == Answer::kSilent && out.unanswered.empty())
      out.unanswered = (abstract ? "@" : "") + socketName;
  }
  return out;
}

bool windowUserUid(uid_t realUid, const char* sudoUid, const char* pkexecUid,
                   const DisplayOwnership& display, uid_t& uid, std::string& shown,
                   std::string& why) {
  shown = display.display;
  uid = consoleUserUid(realUid, sudoUid, pkexecUid);
  if (uid != 0) return true;
  // No display: the window opens none, and says so.
  if (display.display.empty()) return true;
  auto cannotTell = [&](const std::string& reason) {
    why = "cannot tell whose display " + display.display + " is: " + reason;
    return false;
  };
  if (!display.plain)
    return cannotTell("only a local display or one on the loopback, in its plain form, is asked");
  if (!display.unanswered.empty()) return cannotTell(display.unanswered + " does not answer");
  if (display.listenerOwners.empty()) return cannotTell("no server listens on it");
  if (!allAlike(display.listenerOwners))
    return cannotTell("the sockets it is reached through belong to different users");
  if (!allAlike(display.sessionUsers)) return cannotTell("sessions of different users are on it");
  // A server or an authority file of root's names nobody: a display manager runs the desktop
  // user's server as root, and su hands root its own copy of that user's cookie.
  std::vector<uid_t> named;
  if (!display.sessionUsers.empty()) named.push_back(display.sessionUsers.front());
  if (display.authorityOwner && *display.authorityOwner != 0)
    named.push_back(*display.authorityOwner);
  if (display.listenerOwners.front() != 0) named.push_back(display.listenerOwners.front());
  if (named.empty())
    return cannotTell(
        "no session, X authority file or server of a user's is on it; run the installer through "
        "sudo or pkexec from the account that owns the display");
  if (!allAlike(named))
    return cannotTell("its session, its X authority file and its server name different users");
  uid = named.front();
  shown = display.plain->value;
  return true;
}

}  // namespace platform

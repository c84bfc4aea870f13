#include "platform/console_user.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// One socket of the kernel's TCP tables: its local and remote address as the table spells them
// ("0100007F:1770": the address as 32-bit words, each in the kernel's own byte order, and the
// port), its state and its owner.
struct TcpRow {
  std::string local, remote, state;
  uid_t uid = 0;
};

// The rows of /proc/net/tcp (`six`: /proc/net/tcp6). False when the table cannot be read.
bool readTcpTable(bool six, std::vector<TcpRow>& rows) {
  std::ifstream in(six ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits;
    TcpRow row;
    unsigned long uid = 0;
    if (fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >>
        uid) {
      row.uid = static_cast<uid_t>(uid);
      rows.push_back(std::move(row));
    }
  }
  return true;
}

// One end of a TCP socket: its address in the IPv6 form (an IPv4 address as its mapped form, so
// that both tables' rows compare alike) and its port.
struct Endpoint {
  std::array<unsigned char, 16> address{};
  unsigned port = 0;
  bool operator==(const Endpoint&) const = default;
  bool ipv4() const {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address.data(), kMapped, 12) == 0;
  }
};

Endpoint mappedEndpoint(const unsigned char* ipv4, unsigned port) {
  Endpoint out;
  out.address[10] = out.address[11] = 0xFF;
  std::memcpy(out.address.data() + 12, ipv4, 4);
  out.port = port;
  return out;
}

// A row's address as the table spells it (32-bit words, each in the kernel's own byte order, a
// colon and the port in hex); false when it is not one.
bool rowEndpoint(const std::string& spelt, Endpoint& out) {
  const size_t colon = spelt.find(':');
  if (colon != 8 && colon != 32) return false;
  unsigned char bytes[16] = {};
  for (size_t word = 0; word < colon / 8; ++word) {
    const uint32_t value =
        static_cast<uint32_t>(std::strtoul(spelt.substr(word * 8, 8).c_str(), nullptr, 16));
    std::memcpy(bytes + word * 4, &value, 4);
  }
  const unsigned port = static_cast<unsigned>(std::strtoul(spelt.c_str() + colon + 1, nullptr, 16));
  if (colon == 8) {
    out = mappedEndpoint(bytes, port);
  } else {
    std::memcpy(out.address.data(), bytes, 16);
    out.port = port;
  }
  return true;
}

Endpoint socketEndpoint(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return mappedEndpoint(reinterpret_cast<const unsigned char*>(&v4.sin_addr), ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  Endpoint out;
  std::memcpy(out.address.data(), &v6.sin6_addr, 16);
  out.port = ntohs(v6.sin6_port);
  return out;
}

// Owners of the TCP sockets listening where a connection to 127.0.0.1:`port` lands, from the
// kernel's tables: those bound to 127.0.0.1 or to every IPv4 address; when there are none, those
// bound to every IPv6 address (they take IPv4 too unless they are IPv6-only, which the table
// does not show). False when the table cannot be read.
bool loopbackListeners(unsigned port, std::vector<uid_t>& owners) {
  std::vector<uid_t> ipv4, ipv6;
  for (const bool six : {false, true}) {
    std::vector<TcpRow> rows;
    // Without IPv6 there is no second table.
    if (!readTcpTable(six, rows) && !six) return false;
    for (const TcpRow& row : rows) {
      Endpoint local;
      if (row.state != "0A" || !rowEndpoint(row.local, local) || local.port != port) continue;
      static const unsigned char kLoopback[4] = {127, 0, 0, 1};
      static const unsigned char kAny[4] = {0, 0, 0, 0};
      const unsigned char* ipv4Part = local.address.data() + 12;
      if (local.ipv4()) {
        if (std::memcmp(ipv4Part, kLoopback, 4) == 0 || std::memcmp(ipv4Part, kAny, 4) == 0)
          ipv4.push_back(row.uid);
      } else if (std::all_of(local.address.begin(), local.address.end(),
                             [](unsigned char b) { return b == 0; })) {
        ipv6.push_back(row.uid);
      }
    }
  }
  owners = !ipv4.empty() ? ipv4 : ipv6;
  return true;
}

// Whether a TCP end is on this machine's loopback (127.0.0.0/8, ::1).
bool onLoopback(const Endpoint& end) {
  static const unsigned char kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return end.ipv4() ? end.address[12] == 127
                    : std::memcmp(end.address.data(), kIpv6Loopback, 16) == 0;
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

std::optional<uid_t> displayServerUid(const DisplayOwnership& display) {
  if (!display.plain || !display.unanswered.empty() || display.listenerOwners.empty() ||
      !allAlike(display.listenerOwners))
    return std::nullopt;
  return display.listenerOwners.front();
}

bool connectionServerUid(int fd, uid_t& uid, std::string& why) {
  sockaddr_storage mine{}, peer{};
  socklen_t mineSize = sizeof mine, peerSize = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineSize) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
    why = std::string("its connection is not a connected socket: ") + std::strerror(errno);
    return false;
  }
  if (mine.ss_family == AF_UNIX) {
    ucred server{};
    socklen_t size = sizeof server;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &size) != 0 || size != sizeof server) {
      why = "its connection does not say who serves it";
      return false;
    }
    uid = server.uid;
    return true;
  }
  if (mine.ss_family != AF_INET && mine.ss_family != AF_INET6) {
    why = "its connection is neither a local socket nor TCP";
    return false;
  }
  const Endpoint client = socketEndpoint(mine), server = socketEndpoint(peer);
  if (!onLoopback(server)) {
    why = "its server is not on this machine";
    return false;
  }
  // The server's end of this very connection: its local end is our peer, its remote end us. An
  // accepted socket belongs to whoever made the listening one.
  for (const bool six : {false, true}) {
    std::vector<TcpRow> rows;
    readTcpTable(six, rows);
    for (const TcpRow& row : rows) {
      Endpoint local, remote;
      if (rowEndpoint(row.local, local) && rowEndpoint(row.remote, remote) && local == server &&
          remote == client) {
        uid = row.uid;
        return true;
      }
    }
  }
  why = "the kernel's TCP tables do not show its server's end";
  return false;
}

}  // namespace platform

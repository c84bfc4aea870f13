// Who runs the window of a root run: whose display it is, as root can tell, on the display the
// window opens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_user.h"
#include "tests/support/x_server.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Catches: a user other than the one the elevation names, on a display nothing else tells about
// or on one whose session, X authority file and server are a third user's (the elevation's user
// first), and a display value not handed over as given then.
TEST(WindowUser, TheUserWhoAskedForElevationFirst) {
  const struct {
    const char* name;
    uid_t real;
    const char* sudo;
    const char* pkexec;
    uid_t expected;
  } cases[] = {
      {"not root: ourselves", 1000, "2000", nullptr, 1000},
      {"sudo names the user", 0, "1000", "1001", 1000},
      {"pkexec names the user", 0, nullptr, "1001", 1001},
      {"a sudo that is no number: pkexec's", 0, "10x", "1001", 1001},
  };
  // Root's server and cookie on a display nothing else tells about.
  platform::DisplayOwnership roots;
  roots.display = "remote.example:0";
  roots.authorityOwner = 0;
  roots.listenerOwners = {0};
  platform::DisplayOwnership thirdUsers;
  thirdUsers.display = ":0";
  thirdUsers.plain = platform::plainDisplay(":0");
  thirdUsers.sessionUsers = {3000};
  thirdUsers.authorityOwner = 3000;
  thirdUsers.listenerOwners = {3000, 3000};
  for (const platform::DisplayOwnership* display : {&roots, &thirdUsers}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + display->display);
      uid_t uid = 12345;
      std::string shown, why;
      EXPECT_TRUE(platform::windowUserUid(c.real, c.sudo, c.pkexec, *display, uid, shown, why));
      EXPECT_EQ(uid, c.expected);
      EXPECT_EQ(shown, display->display);
    }
  }
}

constexpr std::optional<uid_t> kRefused = std::nullopt;
constexpr std::optional<uid_t> kNoFile = std::nullopt;

// Catches: root, with no user named, running the window as root on a display that is another
// user's (uid 0 loading that user's settings and modules): on a root server or with root's copy
// of the cookie, on a display not in a plain form, one whose sockets belong to different users
// or do not answer; and a window handed another spelling than the display decided on.
TEST(WindowUser, WithNoUserNamedTheDisplayDecides) {
  const struct {
    const char* name;
    const char* display;
    std::vector<uid_t> sessions;
    std::optional<uid_t> authority;
    std::vector<uid_t> listeners;
    std::optional<uid_t> expected;
    const char* unanswered = "";
  } cases[] = {
      {"su from the desktop: its authority file", ":0", {}, 1000, {0, 0}, 1000},
      {"a user's server, root's copy of the cookie", ":0.1", {}, 0, {1000, 1000}, 1000},
      {"a user's server on the loopback", "localhost:10.0", {}, 0, {1000}, 1000},
      {"root's own login session", ":0", {0}, 0, {0, 0}, 0},
      {"the user's session on root's server", "unix:0", {1000}, 0, {0, 0}, 1000},
      {"no display named", "", {}, kNoFile, {}, 0},
      {"root's server and cookie, no session", ":1", {}, 0, {0, 0}, kRefused},
      {"root's server, no authority file", ":1", {}, kNoFile, {0}, kRefused},
      {"root's server on the loopback", "localhost:10.0", {}, 0, {0}, kRefused},
      {"a loopback display nobody listens on", "localhost:10.0", {}, 0, {}, kRefused},
      {"a remote display", "remote.example:0", {}, 1000, {}, kRefused},
      {"a spelling that is not plain", ":00", {}, 1000, {1000}, kRefused},
      {"a local display nobody listens on", ":77", {}, kNoFile, {}, kRefused},
      {"a socket that does not answer", ":0", {}, 0, {1000}, kRefused, "@/tmp/.X11-unix/X0"},
      {"a third user on the free abstract name", ":0", {}, kNoFile, {1001, 1000}, kRefused},
      {"root's server on one socket, a user's on the other", ":0", {}, 0, {0, 1000}, kRefused},
      {"root's session, a user's server", ":0", {0}, 0, {1000, 1000}, kRefused},
      {"sessions of two users", ":0", {1000, 1001}, kNoFile, {0}, kRefused},
      {"a session and a file of different users", ":0", {1000}, 1001, {0}, kRefused},
      {"a file and a server of different users", ":0", {}, 1001, {1000}, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::DisplayOwnership display;
    display.display = c.display;
    display.plain = platform::plainDisplay(c.display);
    display.sessionUsers = c.sessions;
    display.authorityOwner = c.authority;
    display.listenerOwners = c.listeners;
    display.unanswered = c.unanswered;
    // Root itself through sudo names nobody either.
    for (const char* sudo : {static_cast<const char*>(nullptr), "0"}) {
      uid_t uid = 12345;
      std::string shown, why;
      const bool decided = platform::windowUserUid(0, sudo, nullptr, display, uid, shown, why);
      EXPECT_EQ(decided, c.expected.has_value()) << why;
      if (c.expected && decided) {
        EXPECT_EQ(uid, *c.expected);
        EXPECT_EQ(shown, display.plain ? display.plain->value : "");
      }
      if (!c.expected) {
        EXPECT_EQ(why.rfind(std::string("cannot tell whose display ") + c.display + " is: ", 0), 0u)
            << why;
      }
    }
  }
}

// What the X client library makes of `value`: false when it refuses it.
bool clientReads(const std::string& value, std::string& host, int& number, int& screen) {
  char* parsedHost = nullptr;
  if (!xcb_parse_display(value.c_str(), &parsedHost, &number, &screen)) return false;
  host = parsedHost;
  std::free(parsedHost);
  return true;
}

// Catches: a spelling the client library reads as some display N (":00", ": 0", ":+0", "unix/:0",
// a number past 32 bits) taken for another display or none, and a plain form handed to the
// window that the library reads as another display, screen or transport.
TEST(PlainDisplay, OnlyThePlainFormsEachReadAsTheClientLibraryReadsIt) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {":0", "unix:0"},
      {"unix:7.1", "unix:7.1"},
      {":12.0", "unix:12.0"},
      {":2147483647", "unix:2147483647"},
      {"localhost:10.0", "127.0.0.1:10.0"},
      {"127.0.0.1:59535", "127.0.0.1:59535"},
      {":00", nullptr},
      {":03", nullptr},
      {": 0", nullptr},
      {":+0", nullptr},
      {":-0", nullptr},
      {"unix/:0", nullptr},
      {"tcp/localhost:0", nullptr},
      {":4294967296", nullptr},
      {":2147483648", nullptr},
      {"127.0.0.1:59536", nullptr},  // its port would wrap past 16 bits
      {":0.", nullptr},
      {":0.01", nullptr},
      {":0.+1", nullptr},
      {":0x1", nullptr},
      {"::1:0", nullptr},
      {"[::1]:0", nullptr},
      {"127.0.0.2:0", nullptr},
      {"remote.example:0", nullptr},
      {"/tmp/.X11-unix/X0", nullptr},
      {"", nullptr},
      {":", nullptr},
      {"unix:", nullptr},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    const std::optional<platform::PlainDisplay> plain = platform::plainDisplay(value);
    ASSERT_EQ(plain.has_value(), expected != nullptr);
    if (!plain) continue;
    EXPECT_EQ(plain->value, expected);
    // The value as given and the value handed over name the same display and screen.
    for (const std::string& spelling : {value, plain->value}) {
      std::string host;
      int number = -1, screen = -1;
      ASSERT_TRUE(clientReads(spelling, host, number, screen)) << spelling;
      EXPECT_EQ(static_cast<unsigned>(number), plain->number) << spelling;
      EXPECT_EQ(static_cast<unsigned>(screen), plain->screen) << spelling;
      EXPECT_EQ(host == "localhost" || host == "127.0.0.1", plain->loopbackTcp) << spelling;
    }
  }
}

// Where a test server listens.
enum class Where { kAbstract, kFile, kLoopback, kAnyIpv6 };

// A server for the tests below: `uid` listens at `where` until it is ended. A connection whose
// first byte arrives (an X client's opening; root's question sends none) is reported as `id` on
// `report`. One that never accepts keeps a queue of one.
class Listener {
 public:
  Listener(uid_t uid, Where where, const std::string& name, unsigned port, char id, int report,
           bool accepts = true)
      : where_(where), name_(name) {
    if (where == Where::kFile) ::unlink(name.c_str());
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
      const int fd = bound(where, name, port);
      if (fd < 0 || listen(fd, accepts ? 8 : 0) != 0) {
        const char failed = errno == EAFNOSUPPORT ? 'a' : 'f';
        (void)!write(ready[1], &failed, 1);
        _exit(125);
      }
      (void)!write(ready[1], "x", 1);
      for (;;) {
        if (!accepts) {
          pause();
          continue;
        }
        const int client = accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        pollfd p{client, POLLIN, 0};
        char first;
        if (poll(&p, 1, 5000) > 0 && read(client, &first, 1) == 1) (void)!write(report, &id, 1);
        close(client);
      }
    }
    close(ready[1]);
    char c = 0;
    if (pid_ > 0 && read(ready[0], &c, 1) == 1) {
      up_ = c == 'x';
      noFamily_ = c == 'a';
    }
    close(ready[0]);
  }
  ~Listener() {
    if (filler_ >= 0) close(filler_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (where_ == Where::kFile) ::unlink(name_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool up() const { return up_; }
  bool noFamily() const { return noFamily_; }
  // A connection nobody accepts fills the queue of a server that never accepts.
  bool fillQueue() {
    sockaddr_un address{};
    const socklen_t length = localAddress(where_, name_, address);
    filler_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return filler_ >= 0 && connect(filler_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }

  static socklen_t localAddress(Where where, const std::string& name, sockaddr_un& address) {
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (where == Where::kAbstract ? 1 : 0), name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  }

 private:
  static int bound(Where where, const std::string& name, unsigned port) {
    if (where == Where::kAbstract || where == Where::kFile) {
      sockaddr_un address{};
      const socklen_t length = localAddress(where, name, address);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? fd : -1;
    }
    const int on = 1, off = 0;
    if (where == Where::kLoopback) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                 ? fd
                 : -1;
    }
    // Every IPv6 address, and IPv4 too.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_any;
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    return fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                   setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                   bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
               ? fd
               : -1;
  }

  Where where_;
  std::string name_;
  pid_t pid_ = -1;
  int filler_ = -1;
  bool up_ = false;
  bool noFamily_ = false;
};

// The id of the test server the X client library reaches for `value`, as the window would open
// it; 0 when it reaches none of them.
char clientReaches(const std::string& value, int report) {
  char stale;
  while (read(report, &stale, 1) == 1) {
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XAUTHORITY", "/nonexistent", 1);
    xcb_disconnect(xcb_connect(value.c_str(), nullptr));
    _exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A server reports before it closes, and the client returns only once it has closed.
  char id = 0;
  if (read(report, &id, 1) != 1) id = 0;
  return id;
}

using trelltest::freeDisplayNumber;

// A scratch folder outside the (possibly private) test root: the servers' users must reach it.
struct Scratch {
  Scratch() {
    char made[] = "/tmp/window-user-XXXXXX";
    if (mkdtemp(made)) dir = made;
  }
  ~Scratch() {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string dir;
};

// Catches: root deciding on another display than the one the X client library opens (":0N",
// ": N", ":+N", "unix/:N", a number past 32 bits: none asked, or "XON" asked), a loopback TCP
// display whose listener is never asked, a root server taken for root's own display, and a
// third user on the free abstract name while the display's server listens on its file. Root
// runs with no user named and XAUTHORITY=/etc/passwd, a regular file of root's: each decision is
// checked against the server the client library reaches with the value the window is handed,
// and none is uid 0.
TEST(DisplayOwnership, DecidedOnTheServerTheClientLibraryReaches) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as other users";
  const passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const uid_t console = kNobody, third = daemon->pw_uid;
  ASSERT_NE(third, 0u);
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const std::string sessions = scratch.dir + "/sessions";  // no login manager here
  fs::create_directories("/tmp/.X11-unix");
  const unsigned n = freeDisplayNumber();
  ASSERT_NE(n, 0u) << "no free display number";
  const std::string number = std::to_string(n);
  const std::string socketName = "/tmp/.X11-unix/X" + number;
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);

  struct Spelling {
    std::string value;
    bool plain;
    bool tcp;
    bool askClient;  // the client library reaches display N's server with it
  };
  const std::vector<Spelling> spellings = {
      {":" + number, true, false, true},
      {"unix:" + number, true, false, true},
      {":0" + number, false, false, true},
      {": " + number, false, false, true},
      {":+" + number, false, false, true},
      {"unix/:" + number, false, false, true},
      {":" + std::to_string(n + 4294967296ull), false, false, true},
      {"127.0.0.1:" + number, true, true, true},
      {"localhost:" + number + ".1", true, true, true},
      // Read by newer client libraries as the file socket, refused by older ones.
      {socketName, false, false, false},
      {"192.0.2.1:" + number, false, true, false},
  };
  struct Owners {
    const char* name;
    bool tcp;
    std::optional<uid_t> abstract, file, loopback, anyIpv6;
    std::optional<uid_t> expected;  // for a plain spelling; nothing: refused
  };
  const std::vector<Owners> owners = {
      {"root's server", false, 0, 0, {}, {}, std::nullopt},
      {"the console user's server", false, console, console, {}, {}, console},
      {"a third user's server", false, third, third, {}, {}, third},
      {"a third user on the free abstract name", false, third, console, {}, {}, std::nullopt},
      {"a server on its file alone", false, {}, console, {}, {}, console},
      {"root's server on the loopback", true, {}, {}, 0, {}, std::nullopt},
      {"the console user's on the loopback", true, {}, {}, console, {}, console},
      {"a third user's on the loopback", true, {}, {}, third, {}, third},
      {"a third user's on every IPv6 and IPv4 address", true, {}, {}, {}, third, third},
  };
  bool ipv6Missing = false;
  for (const Owners& o : owners) {
    for (const Spelling& s : spellings) {
      if (s.tcp != o.tcp) continue;
      SCOPED_TRACE(std::string(o.name) + ", DISPLAY=" + s.value);
      std::map<char, uid_t> ids;
      std::vector<std::unique_ptr<Listener>> servers;
      auto serve = [&](std::optional<uid_t> uid, Where where, char id) {
        if (!uid) return true;
        servers.push_back(
            std::make_unique<Listener>(*uid, where, socketName, 6000 + n, id, report[1]));
        ids[id] = *uid;
        ipv6Missing = ipv6Missing || servers.back()->noFamily();
        return servers.back()->up();
      };
      if (!serve(o.abstract, Where::kAbstract, 'a') || !serve(o.file, Where::kFile, 'f') ||
          !serve(o.loopback, Where::kLoopback, 'l') || !serve(o.anyIpv6, Where::kAnyIpv6, 's')) {
        ASSERT_TRUE(ipv6Missing) << "a server did not start";
        continue;
      }
      const platform::DisplayOwnership d =
          platform::displayOwnership(s.value, "/etc/passwd", "", sessions);
      uid_t uid = 12345;
      std::string shown, why;
      const bool decided = platform::windowUserUid(0, nullptr, nullptr, d, uid, shown, why);
      const std::optional<uid_t> expected = s.plain ? o.expected : std::nullopt;
      EXPECT_EQ(decided, expected.has_value()) << why;
      if (decided) {
        EXPECT_NE(uid, 0u);
        if (expected) {
          EXPECT_EQ(uid, *expected);
        }
        // The window, handed `shown`, reaches a server of the user it runs as, and the uid it
        // is handed to check its connection against is that server's.
        const char reached = clientReaches(shown, report[0]);
        EXPECT_NE(reached, 0) << "the client library reached no server with " << shown;
        if (reached != 0) {
          EXPECT_EQ(ids[reached], uid) << "the window reaches server " << reached;
          EXPECT_EQ(platform::displayServerUid(d), std::optional<uid_t>(ids[reached]));
        }
      } else {
        EXPECT_NE(why.find("cannot tell whose display " + s.value + " is"), std::string::npos)
            << why;
      }
      // The spelling is live: the window would have reached one of these servers with it.
      if (s.askClient) {
        EXPECT_NE(clientReaches(s.value, report[0]), 0);
      }
    }
  }
  close(report[0]);
  close(report[1]);
  if (ipv6Missing) GTEST_SKIP() << "no IPv6 here: the dual-stack listener's case was not run";
}

// A client's connection to a test server, as the X client library makes it; -1 when it fails.
int connectTo(Where where, const std::string& name, unsigned port, bool overIpv6) {
  if (where == Where::kAbstract || where == Where::kFile) {
    sockaddr_un address{};
    const socklen_t length = Listener::localAddress(where, name, address);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (overIpv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Catches: the window's check of its own display connection naming another than the server it
// reached: a local socket's listener (SO_PEERCRED), a loopback TCP server's end in the kernel's
// tables (IPv4, and a dual-stack server reached over IPv4 or IPv6), and anything that is not a
// connected socket taken for some server.
TEST(ConnectionServer, TheUserWhoseServerTheConnectionReached) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as other users";
  const passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const uid_t third = daemon->pw_uid;
  fs::create_directories("/tmp/.X11-unix");
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  struct Case {
    const char* what;
    uid_t server;
    Where where;
    bool overIpv6;
  } cases[] = {
      {"a third user on the abstract name", third, Where::kAbstract, false},
      {"the console user on the file", kNobody, Where::kFile, false},
      {"root on the file", 0, Where::kFile, false},
      {"a third user on the loopback", third, Where::kLoopback, false},
      {"the console user on every address, reached over IPv4", kNobody, Where::kAnyIpv6, false},
      {"the console user on every address, reached over IPv6", kNobody, Where::kAnyIpv6, true},
  };
  bool ipv6Missing = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned n = freeDisplayNumber();
    ASSERT_NE(n, 0u) << "no free display number";
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    Listener server(c.server, c.where, name, 6000 + n, 's', report[1]);
    if (server.noFamily()) {
      ipv6Missing = true;
      continue;
    }
    ASSERT_TRUE(server.up());
    const int fd = connectTo(c.where, name, 6000 + n, c.overIpv6);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    uid_t uid = 12345;
    std::string why;
    EXPECT_TRUE(platform::connectionServerUid(fd, uid, why)) << why;
    EXPECT_EQ(uid, c.server);
    close(fd);
  }
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  uid_t uid = 12345;
  std::string why;
  EXPECT_FALSE(platform::connectionServerUid(pipeEnds[0], uid, why));
  EXPECT_NE(why.find("its connection is not a connected socket"), std::string::npos) << why;
  EXPECT_EQ(uid, 12345u);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  close(report[0]);
  close(report[1]);
  if (ipv6Missing) GTEST_SKIP() << "no IPv6 here: the dual-stack server's cases were not run";
}

// Catches: a socket that is there but does not answer at once (its queue full) taken for no
// server, so that root's own authority file made the display root's.
TEST(DisplayOwnership, ASocketThatDoesNotAnswerIsNotNoServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  fs::create_directories("/tmp/.X11-unix");
  const unsigned n = freeDisplayNumber();
  ASSERT_NE(n, 0u) << "no free display number";
  const std::string socketName = "/tmp/.X11-unix/X" + std::to_string(n);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  {
    Listener silent(kNobody, Where::kAbstract, socketName, 0, 'a', report[1], false);
    ASSERT_TRUE(silent.up());
    ASSERT_TRUE(silent.fillQueue());
    Scratch scratch;
    const platform::DisplayOwnership d = platform::displayOwnership(
        ":" + std::to_string(n), "/etc/passwd", "", scratch.dir + "/sessions");
    EXPECT_EQ(d.unanswered, "@" + socketName);
    uid_t uid = 12345;
    std::string shown, why;
    EXPECT_FALSE(platform::windowUserUid(0, nullptr, nullptr, d, uid, shown, why)) << uid;
    EXPECT_NE(why.find("@" + socketName + " does not answer"), std::string::npos) << why;
  }
  close(report[0]);
  close(report[1]);
}

// Catches: a login manager's record read when another user may write it or put it there (a
// link, a record of theirs, a folder others may write), a FIFO among the records waited on, a
// closing session or another display's taken for the display's, and a record that spells the
// display otherwise not matched.
TEST(DisplayOwnership, TheLoginManagersSessionsOnTheDisplay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the records";
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  auto record = [](const std::string& uid, const std::string& display, const char* state) {
    return "# This is private data. Do not parse.\nUID=" + uid + "\nUSER=someone\nACTIVE=1\n" +
           "STATE=" + state + "\nTYPE=x11\nDISPLAY=" + display + "\nSEAT=seat0\n";
  };
  struct File {
    std::string name, text;
    uid_t owner = 0;
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::others_read;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<uid_t> expected;
    fs::perms folderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    const char* linkTo = nullptr;  // a record "9" that is a link to this file
    bool fifo = false;             // a FIFO "8" (and "8.ref") among the records
  };
  const std::string other = std::to_string(kNobody);
  const std::vector<Case> cases = {
      {"a session on the display", {{"2", record(other, ":41", "active")}}, {kNobody}},
      {"root's own session", {{"c1", record("0", ":41", "online")}}, {0}},
      {"the display spelt otherwise", {{"2", record(other, "unix:41.0", "active")}}, {kNobody}},
      {"two users' sessions",
       {{"2", record(other, ":41", "active")}, {"3", record("1", ":41", "online")}},
       {kNobody, 1}},
      {"another display's session", {{"2", record(other, ":42", "active")}}, {}},
      {"a closing session", {{"2", record(other, ":41", "closing")}}, {}},
      {"a record of another user's", {{"2", record("0", ":41", "active"), kNobody}}, {}},
      {"a record others may write",
       {{"2", record("0", ":41", "active"), 0, fs::perms::owner_read | fs::perms::others_write}},
       {}},
      {"a folder others may write", {{"2", record("0", ":41", "active")}}, {}, fs::perms::all},
      {"a link to a record", {}, {}, fs::perms::owner_all, "/REC"},
      {"a FIFO among the records",
       {{"2", record(other, ":41", "active")}},
       {kNobody},
       fs::perms::owner_all,
       nullptr,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = scratch.dir + "/sessions";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const File& f : c.files) {
      std::ofstream(folder + "/" + f.name) << f.text;
      ASSERT_EQ(chown((folder + "/" + f.name).c_str(), f.owner, f.owner), 0);
      fs::permissions(folder + "/" + f.name, f.mode);
    }
    if (c.linkTo) {
      std::ofstream(scratch.dir + "/REC") << record("0", ":41", "active");
      fs::create_symlink(scratch.dir + "/REC", folder + "/9");
    }
    if (c.fifo) {
      ASSERT_EQ(mkfifo((folder + "/8").c_str(), 0644), 0);
      ASSERT_EQ(mkfifo((folder + "/8.ref").c_str(), 0644), 0);
    }
    fs::permissions(folder, c.folderMode);
    platform::DisplayOwnership d = platform::displayOwnership(":41", "", "", folder);
    std::sort(d.sessionUsers.begin(), d.sessionUsers.end());
    std::vector<uid_t> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(d.sessionUsers, expected);
  }
}

// Catches: an authority file's owner not read, or read through something that is not one.
TEST(DisplayOwnership, TheAuthorityFilesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const std::string userFile = scratch.dir + "/user.Xauthority";
  const std::string fifo = scratch.dir + "/fifo";
  std::ofstream(userFile) << "cookie";
  ASSERT_EQ(chown(userFile.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string home = scratch.dir + "/home";
  fs::create_directories(home);
  std::ofstream(home + "/.Xauthority") << "cookie";
  struct Case {
    const char* name;
    std::string xauthority, home;
    std::optional<uid_t> owner;
  };
  const std::vector<Case> cases = {
      {"the user's authority file", userFile, home, kNobody},
      {"the home's authority file", "", home, 0},
      {"a FIFO is no authority file", fifo, home, std::nullopt},
      {"a missing one neither", scratch.dir + "/missing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::DisplayOwnership d =
        platform::displayOwnership(":41", c.xauthority, c.home, scratch.dir + "/sessions");
    EXPECT_EQ(d.authorityOwner, c.owner);
  }
}

}  // namespace

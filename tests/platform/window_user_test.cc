// Who runs the window of a root run: whose display it is, as root can tell.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_user.h"

namespace {

constexpr uid_t kNobody = 65534;

struct DecisionCase {
  const char* name;
  uid_t real;
  const char* sudo;
  const char* pkexec;
  const char* display;
  std::optional<uid_t> authorityOwner;
  std::vector<uid_t> servers;
  std::optional<uid_t> expected;  // nothing: refused
};

// Catches: the window run as root on a display that is another user's (the fault: uid 0 loading
// that user's settings and modules), a display root cannot place run as root anyway, or a user
// chosen when the elevation names one.
TEST(WindowUser, DecidedAsADesktopWould) {
  const std::vector<DecisionCase> cases = {
      {"not root: ourselves", 1000, "2000", nullptr, ":0", 0, {0}, 1000},
      {"sudo names the user", 0, "1000", nullptr, ":0", 0, {0}, 1000},
      {"pkexec names the user", 0, nullptr, "1001", ":0", std::nullopt, {}, 1001},
      {"su from the desktop: its authority file", 0, nullptr, nullptr, ":0", 1000, {0}, 1000},
      {"sudo from root itself: the display decides", 0, "0", nullptr, ":0", kNobody, {0}, kNobody},
      {"a user's server, root's copy of the cookie", 0, nullptr, nullptr, ":0", 0, {1000}, 1000},
      {"a user's server, no authority file", 0, nullptr, nullptr, ":1", std::nullopt, {1000}, 1000},
      {"root's own server", 0, nullptr, nullptr, ":1", std::nullopt, {0}, 0},
      {"root's own server and cookie", 0, nullptr, nullptr, ":1", 0, {0, 0}, 0},
      {"no display named", 0, nullptr, nullptr, "", std::nullopt, {}, 0},
      {"a remote display with root's own cookie", 0, nullptr, nullptr, "localhost:10.0", 0, {}, 0},
      {"a remote display without a cookie",
       0,
       nullptr,
       nullptr,
       "localhost:10.0",
       std::nullopt,
       {},
       std::nullopt},
      {"a local display nobody answers on",
       0,
       nullptr,
       nullptr,
       ":77",
       std::nullopt,
       {},
       std::nullopt},
      {"servers of two users", 0, nullptr, nullptr, ":0", std::nullopt, {1000, 1001}, std::nullopt},
      {"root's X beside a user's Wayland",
       0,
       nullptr,
       nullptr,
       ":0",
       std::nullopt,
       {0, 1000},
       1000},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::DisplayOwnership display;
    display.display = c.display;
    display.authorityOwner = c.authorityOwner;
    display.serverOwners = c.servers;
    uid_t uid = 12345;
    std::string why;
    const bool decided = platform::windowUserUid(c.real, c.sudo, c.pkexec, display, uid, why);
    EXPECT_EQ(decided, c.expected.has_value()) << why;
    if (c.expected && decided) {
      EXPECT_EQ(uid, *c.expected);
    }
    if (!c.expected) {
      EXPECT_NE(why.find(c.display), std::string::npos) << why;
    }
  }
}

// A server for the tests below: `uid` listens on a local socket (a path, or an abstract name)
// until it is ended.
class SocketServer {
 public:
  SocketServer(uid_t uid, const std::string& name, bool abstract) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 ||
          bind(fd, reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1)) != 0 ||
          listen(fd, 8) != 0)
        _exit(125);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    up_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~SocketServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }

 private:
  pid_t pid_ = -1;
  bool up_ = false;
};

// Catches: an authority file's owner not read (or read through a file that is not one), a local
// X display or a Wayland socket whose server is not asked, or a remote display taken for local.
TEST(DisplayOwnership, TheAuthorityFileAndTheServersOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  // Outside the (possibly private) test root: the servers' user must reach it.
  char made[] = "/tmp/window-user-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  chmod(dir.c_str(), 0777);
  const std::string userFile = dir + "/user.Xauthority";
  const std::string fifo = dir + "/fifo";
  std::ofstream(userFile) << "cookie";
  ASSERT_EQ(chown(userFile.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string home = dir + "/home";
  std::filesystem::create_directories(home);
  std::ofstream(home + "/.Xauthority") << "cookie";

  // A display number no real server uses, served in the abstract namespace as Xlib looks first.
  const std::string number = std::to_string(40000 + getpid() % 20000);
  SocketServer x(kNobody, "/tmp/.X11-unix/X" + number, true);
  const std::string wayland = dir + "/wayland-test";
  SocketServer w(kNobody, wayland, false);
  ASSERT_TRUE(x.up() && w.up());

  struct Case {
    const char* name;
    std::string display, xauthority, waylandDisplay, home;
    std::optional<uid_t> authorityOwner;
    std::vector<uid_t> servers;
  };
  const std::vector<Case> cases = {
      {"the user's authority file", ":" + number, userFile, "", "", kNobody, {kNobody}},
      {"a screen of a local display", "unix:" + number + ".0", "", "", "", std::nullopt, {kNobody}},
      {"the home's authority file", ":" + number, "", "", home, 0, {kNobody}},
      {"a FIFO is no authority file", ":" + number, fifo, "", home, std::nullopt, {kNobody}},
      {"a missing one neither", "", dir + "/missing", "", "", std::nullopt, {}},
      {"a remote display is not asked", "localhost:" + number, "", "", "", std::nullopt, {}},
      {"a Wayland socket by its path", "", "", wayland, "", std::nullopt, {kNobody}},
      {"a Wayland name is not asked", "", "", "wayland-0", "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::DisplayOwnership d =
        platform::displayOwnership(c.display, c.xauthority, c.waylandDisplay, c.home);
    EXPECT_EQ(d.display, c.display.empty() ? c.waylandDisplay : c.display);
    EXPECT_EQ(d.authorityOwner, c.authorityOwner);
    EXPECT_EQ(d.serverOwners, c.servers);
  }
}

}  // namespace

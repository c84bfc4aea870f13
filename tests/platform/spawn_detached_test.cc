// Starting a program detached as another user: who it runs as, what it gets, what is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/user_environment.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// A folder any user can write, outside the (possibly private) test root.
struct OpenBox {
  std::string dir;
  OpenBox() {
    char name[] = "/tmp/spawn-detached-XXXXXX";
    if (mkdtemp(name)) {
      dir = name;
      chmod(name, 0777);
    }
  }
  ~OpenBox() {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string script(const std::string& name, const std::string& body) const {
    std::string path = dir + "/" + name;
    std::ofstream(path) << body;
    chmod(path.c_str(), 0755);
    return path;
  }
};

// Left to run on its own as `uid`, with what a program of that user's gets.
platform::UserChild detached(uid_t uid, const std::string& home, const std::string& name) {
  platform::ConsoleUser user;
  user.uid = user.gid = uid;
  user.home = home;
  user.name = name;
  platform::UserChild child = platform::userChild(user, {});
  child.detached = true;
  return child;
}

bool waitForFile(const std::string& path) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fs::exists(path);
}

}  // namespace

// The program runs as the user with its own session, the user's environment names and the
// argument vector as given (no shell sees it); it is nobody's child of ours.
TEST(SpawnDetached, RunsAsTheUserInItsOwnSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  OpenBox box;
  ASSERT_FALSE(box.dir.empty());
  const std::string out = box.dir + "/out";
  const std::string app =
      box.script("app",
                 "#!/bin/sh\n{ id -u; id -g; id -G; echo \"$HOME\"; echo \"$USER/$LOGNAME\";"
                 " ps -o sid= -p $$ | tr -d ' '; ps -o ppid= -p $$ | tr -d ' ';"
                 " for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
                     out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n");
  pid_t pid = -1;
  int error = 0;
  ASSERT_TRUE(platform::spawnAsUser(app, {"a b", "$(id)", ""},
                                    detached(kNobody, "/home/none", "nobody"), pid, error))
      << error;
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(waitForFile(out));
  std::string text = trelltest::readAll(out);
  std::istringstream lines(text);
  std::string uid, gid, groups, home, names, sid, ppid;
  std::getline(lines, uid);
  std::getline(lines, gid);
  std::getline(lines, groups);
  std::getline(lines, home);
  std::getline(lines, names);
  std::getline(lines, sid);
  std::getline(lines, ppid);
  EXPECT_EQ(uid, "65534");
  EXPECT_EQ(gid, "65534");
  EXPECT_EQ(groups, "65534");  // none of root's groups
  EXPECT_EQ(home, "/home/none");
  EXPECT_EQ(names, "nobody/nobody");
  // Its own session, and not our child: its parent is whoever reaps orphans.
  EXPECT_NE(sid, std::to_string(getsid(0)));
  EXPECT_NE(ppid, std::to_string(getpid()));
  std::string rest(std::istreambuf_iterator<char>(lines), {});
  EXPECT_EQ(rest, "[a b]\n[$(id)]\n[]\n");
}

// Root is never the target, and a program that cannot run is reported with its reason.
TEST(SpawnDetached, Refusals) {
  OpenBox box;
  ASSERT_FALSE(box.dir.empty());
  const std::string plain = box.dir + "/plain";
  std::ofstream(plain) << "not a program";
  chmod(plain.c_str(), 0644);
  const std::string badInterpreter = box.script("bad", "#!/nonexistent/shell\n");
  const uid_t other = geteuid() == 0 ? kNobody : getuid();
  struct Case {
    const char* what;
    std::string path;
    uid_t uid;
    int error;
  } cases[] = {
      {"root", "/bin/true", 0, EPERM},
      {"missing", box.dir + "/missing", other, ENOENT},
      {"not executable", plain, other, EACCES},
      {"a folder", box.dir, other, EACCES},
      {"exec fails in the child", badInterpreter, other, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = 123;
    int error = 0;
    EXPECT_FALSE(platform::spawnAsUser(c.path, {}, detached(c.uid, "/", "x"), pid, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(pid, -1);
  }
  if (geteuid() != 0) {
    pid_t pid = -1;
    int error = 0;
    EXPECT_FALSE(
        platform::spawnAsUser("/bin/true", {}, detached(getuid() + 1, "/", "x"), pid, error));
    EXPECT_EQ(error, EPERM);
  }
}

// Our descriptors stay ours: the program sees only its three standard streams.
TEST(SpawnDetached, NoDescriptorLeaks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  OpenBox box;
  ASSERT_FALSE(box.dir.empty());
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  const std::string out = box.dir + "/fds";
  const std::string app = box.script("app", "#!/bin/sh\nls /proc/$$/fd > '" + out +
                                                ".tmp' && mv '" + out + ".tmp' '" + out + "'\n");
  pid_t pid = -1;
  int error = 0;
  ASSERT_TRUE(platform::spawnAsUser(app, {}, detached(kNobody, "/", "nobody"), pid, error));
  ASSERT_TRUE(waitForFile(out));
  close(leaked);
  // The shell's own descriptors: 0, 1, 2 and the one it redirects into (plus the script it
  // reads, which some shells keep open at 10 or above).
  std::istringstream fds(trelltest::readAll(out));
  for (std::string fd; fds >> fd;) {
    EXPECT_NE(std::stoi(fd), leaked) << trelltest::readAll(out);
  }
}

// Catches: a program started for the user that takes root's environment (whatever a caller set
// for root), root's standard streams (a terminal it could write to or push input into), or root's
// session keyring with the keys root holds in it.
TEST(SpawnDetached, TakesNothingOfRootsButWhatItIsGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  OpenBox box;
  ASSERT_FALSE(box.dir.empty());
  // A key of root's, in a session keyring of the test's own.
  ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "trell-detached-test"), 0);
  const std::string keyName = "trell-detached-key-" + std::to_string(getpid());
  const long key =
      syscall(SYS_add_key, "user", keyName.c_str(), "secret", 6, KEY_SPEC_SESSION_KEYRING);
  ASSERT_GT(key, 0) << std::strerror(errno);
  setenv("TRELL_DETACHED_ROOTS_OWN", "1", 1);
  const std::string out = box.dir + "/out";
  const std::string app =
      box.script("app",
                 "#!/bin/sh\nstreams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                 "{ env | grep -v ^streams= | sort; echo \"$streams\"; cat /proc/keys; } > '" +
                     out + ".tmp' 2>&1; mv '" + out + ".tmp' '" + out + "'\n");
  pid_t pid = -1;
  int error = 0;
  platform::UserChild child = detached(kNobody, "/", "nobody");
  child.environment = {"HOME=/home/none", "PATH=/usr/bin:/bin", "USER=nobody"};
  const bool started = platform::spawnAsUser(app, {}, child, pid, error);
  unsetenv("TRELL_DETACHED_ROOTS_OWN");
  syscall(SYS_keyctl, KEYCTL_UNLINK, key, KEY_SPEC_SESSION_KEYRING);
  ASSERT_TRUE(started) << error;
  ASSERT_TRUE(waitForFile(out));
  const std::string text = trelltest::readAll(out);
  EXPECT_EQ(text.find("TRELL_DETACHED_ROOTS_OWN"), std::string::npos) << text;
  EXPECT_NE(text.find("HOME=/home/none\nPATH=/usr/bin:/bin\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/dev/null\n/dev/null\n/dev/null\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(keyName), std::string::npos) << text;
}

#include "platform/root_prefix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/ipc_paths.h"

TEST(RootPrefix, ComesFromTheEnvironmentAndPrefixesSystemPaths) {
  // ctest gives every test its own root; a test run outside ctest must not see "/".
  const char* env = std::getenv("TRELL_ROOT");
  ASSERT_NE(env, nullptr) << "tests run under ctest with TRELL_ROOT set";
  std::string root = platform::rootPrefix();
  EXPECT_FALSE(root.empty());
  EXPECT_NE(root.back(), '/');
  EXPECT_EQ(platform::underRoot("/tmp"), root + "/tmp");
  EXPECT_EQ(platform::underRoot("var/log"), root + "/var/log");
}

// Catches: a prefix the user owns (or one below a folder the user owns) honoured, which hands
// that user every system folder a root run uses.
TEST(RootPrefix, OnlyARootOnlyPrefixIsHonoured) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the prefixes";
  const std::string base = platform::rootPrefix() + "/prefixes";
  std::filesystem::create_directories(base + "/users/inner");
  std::filesystem::create_directories(base + "/roots");
  std::filesystem::create_directories(base + "/sticky/inner");
  ASSERT_EQ(chown((base + "/users").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((base + "/sticky").c_str(), 01777), 0);
  struct Case {
    std::string prefix;
    bool honoured;
  } cases[] = {{base + "/roots", true},
               {base + "/sticky/inner", true},
               {base + "/users", false},
               {base + "/users/inner", false}};
  for (const Case& c : cases) {
    std::string why;
    const std::string used = platform::usablePrefix((c.prefix + "/").c_str(), why);
    EXPECT_EQ(used, c.honoured ? c.prefix : "") << c.prefix << ": " << why;
  }
}

// Catches: a prefix that reaches its folder through a link honoured because the folder it
// resolves to is root's: /proc/<pid>/fd/N of a process in a private mount namespace reads as a
// system folder to the check, while every later path lands in that namespace's folder.
TEST(RootPrefix, OnlyAPlainPrefixIsHonoured) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the prefixes";
  const std::string base = platform::rootPrefix() + "/plain";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/roots/inner");
  std::filesystem::create_directory_symlink(base + "/roots", base + "/link");
  const int fd = open((base + "/roots").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closer{fd};
  const std::string self = std::to_string(getpid());
  struct Case {
    std::string prefix;
    bool honoured;
  } cases[] = {
      {base + "/roots", true},
      {base + "/roots/inner", true},
      {base + "/roots/missing/more", true},
      {"/proc/self/fd/" + std::to_string(fd), false},
      {"/proc/" + self + "/fd/" + std::to_string(fd), false},
      {"/proc/" + self + "/root" + base + "/roots", false},
      {"/proc/" + self + "/cwd", false},
      {base + "/link", false},
      {base + "/link/inner", false},
      {base + "/link/missing", false},
      {base + "/roots/../roots", false},
      {base + "/roots/./inner", false},
      {base + "//roots", false},
      {base + "/roots/missing/../inner", false},
      {"relative/prefix", false},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::string used = platform::usablePrefix(c.prefix.c_str(), why);
    EXPECT_EQ(used, c.honoured ? c.prefix : "") << c.prefix << ": " << why;
    if (!c.honoured) {
      EXPECT_FALSE(why.empty()) << c.prefix;
    }
  }
}

// Catches: a refused prefix that only prints that it is not used and goes on without one, so a
// run meant for a test root makes its folders, stores and homes on the real system.
TEST(RootPrefix, ARefusedPrefixEndsTheProgramBeforeAnythingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the prefixes";
  const char* binaries = std::getenv("TRELL_BINARY_DIR");
  ASSERT_NE(binaries, nullptr);
  const std::string probe = std::string(binaries) + "/tests/platform/root_prefix_probe";
  const std::string base = platform::rootPrefix() + "/refused";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/users");
  std::filesystem::create_directories(base + "/roots");
  std::filesystem::create_directory_symlink(base + "/roots", base + "/link");
  ASSERT_EQ(chown((base + "/users").c_str(), 65534, 65534), 0);
  struct Case {
    std::string value;
    bool refused;
  } cases[] = {{base + "/users", true},  {base + "/link", true},   {"relative/prefix", true},
               {"/proc/self/cwd", true}, {base + "/roots", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string out = base + "/probe.out", err = base + "/probe.err";
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
      setenv("TRELL_ROOT", c.value.c_str(), 1);
      execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream outText(out), errText(err);
    const std::string said((std::istreambuf_iterator<char>(outText)), {});
    const std::string complained((std::istreambuf_iterator<char>(errText)), {});
    if (c.refused) {
      EXPECT_EQ(WEXITSTATUS(status), platform::kRefusedPrefixExit);
      EXPECT_EQ(said, "") << "the program went on";
      EXPECT_EQ(complained.rfind("TRELL_ROOT " + c.value + " is not used: ", 0), 0u) << complained;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << complained;
      EXPECT_EQ(said, "went on with the prefix \"" + c.value + "\"\n");
    }
  }
}

// Catches: lock keys of two roots that ftok maps to one key (it keeps 16 bits of the inode), so
// that an installer in one test root finds the lock of another root's installer taken.
TEST(RootPrefix, LockKeysOfFilesThatFtokConfusesDiffer) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string mountPoint = platform::rootPrefix() + "/keys";
  std::filesystem::create_directories(mountPoint);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
    GTEST_SKIP() << "tmpfs mount not permitted: " << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  // A tmpfs numbers its inodes one after another: made and removed 65536 times over, a later
  // file has the first one's inode plus 65536, which ftok does not tell apart.
  auto inodeOf = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  };
  const std::string first = mountPoint + "/first";
  std::ofstream(first).close();
  const uint64_t firstInode = inodeOf(first);
  ASSERT_NE(firstInode, 0u);
  const std::string later = mountPoint + "/later";
  uint64_t laterInode = 0;
  for (int i = 0; i < 200000 && laterInode < firstInode + 65536; ++i) {
    std::filesystem::remove(later);
    std::ofstream(later).close();
    laterInode = inodeOf(later);
  }
  ASSERT_EQ(laterInode, firstInode + 65536) << "inodes of this tmpfs are not handed out in turn";
  constexpr int kProject = 0xA8;
  ASSERT_EQ(ftok(first.c_str(), kProject), ftok(later.c_str(), kProject));
  EXPECT_NE(platform::ipcKey(first, kProject), platform::ipcKey(later, kProject));
  // The project id's low byte stays where ftok puts it; a missing file has no key.
  EXPECT_EQ(static_cast<uint32_t>(platform::ipcKey(first, kProject)) >> 24, 0xA8u);
  EXPECT_EQ(platform::ipcKey(mountPoint + "/missing", kProject), -1);
}

#include "platform/special_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/console_user.h"
#include "platform/guid.h"
#include "platform/root_prefix.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

TEST(ConsoleUserTest, UidTable) {
  struct Case {
    uid_t real;
    const char* sudo;
    const char* pkexec;
    uid_t expected;
  } cases[] = {
      {1000, "5", "6", 1000},  // not elevated: the variables do not count
      {0, "1000", nullptr, 1000}, {0, nullptr, "1001", 1001},    {0, "1000", "1001", 1000},
      {0, "abc", "1001", 1001},   {0, "-1", nullptr, 0},         {0, "", nullptr, 0},
      {0, "12x", nullptr, 0},     {0, "4294967295", nullptr, 0}, {0, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::consoleUserUid(c.real, c.sudo, c.pkexec), c.expected)
        << c.real << " " << (c.sudo ? c.sudo : "-") << " " << (c.pkexec ? c.pkexec : "-");
  }
}

TEST(ConsoleUserTest, HomeIsUnderTheRoot) {
  platform::ConsoleUser u;
  ASSERT_TRUE(platform::lookUpUser(0, u));
  EXPECT_EQ(u.home, platform::underRoot("/root"));
  EXPECT_EQ(u.name, "root");
  EXPECT_FALSE(platform::lookUpUser(3999999, u));
}

namespace {
using trelltest::isGuidText;

std::string fresh(const std::string& name) {
  std::string dir = platform::underRoot("/sf/" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
}  // namespace

TEST(SpecialFoldersTest, UserFoldersGoToTheUserAndLinksAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  std::string home = fresh("home");
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  platform::ConsoleUser nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  nobody.home = home;
  std::string out;
  ASSERT_TRUE(platform::findFolder(platform::FolderDomain::User, platform::FolderKind::Logs, nobody,
                                   true, out));
  EXPECT_EQ(out, home + "/.local/state/log");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The user planted a link where a folder of ours goes: root must not follow it.
  std::string elsewhere = fresh("elsewhere");
  fs::remove_all(home + "/.local");
  ASSERT_EQ(symlink(elsewhere.c_str(), (home + "/.local").c_str()), 0);
  EXPECT_FALSE(platform::findFolder(platform::FolderDomain::User,
                                    platform::FolderKind::ApplicationSupport, nobody, true, out));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(SpecialFoldersTest, WithoutCreateAMissingFolderIsNotFound) {
  platform::ConsoleUser u;
  u.uid = geteuid();
  u.home = fresh("nocreate");
  std::string out = "kept";
  EXPECT_FALSE(platform::findFolder(platform::FolderDomain::User, platform::FolderKind::Documents,
                                    u, false, out));
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(platform::findFolder(platform::FolderDomain::Local, platform::FolderKind::Documents,
                                    u, true, out));
  EXPECT_FALSE(fs::exists(u.home + "/Documents"));
}

TEST(SpecialFoldersTest, FolderChainRefusesClimbingOut) {
  std::string base = fresh("chain");
  EXPECT_FALSE(platform::makeFolderChain(base, "a/../../escape", 0700, false, 0, 0));
  EXPECT_FALSE(fs::exists(fs::path(base).parent_path() / "escape"));
  EXPECT_TRUE(platform::makeFolderChain(base, "a/b", 0700, false, 0, 0));
  EXPECT_TRUE(fs::is_directory(base + "/a/b"));
}

TEST(GuidTest, Form) {
  std::string a = platform::newGuidText();
  EXPECT_TRUE(isGuidText(a)) << a;
  EXPECT_NE(a, platform::newGuidText());
}

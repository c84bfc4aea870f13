/*
 * Checks which user a root run acts for, where that user's folders lie, and which folders root may
 * make or install into. The folder tests work on real directories below the test's root prefix:
 * they lay out owners, modes and links, call the platform function, then look at the disk as well
 * as at the result, since a refused call must leave nothing behind. Tests that need another owner
 * use uid 65534 and are skipped without root.
 */
#include "platform/special_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/console_user.h"
#include "platform/guid.h"
#include "platform/root_prefix.h"
#include "tests/support/test_files.h"
#include "trellutils/log_target.h"

namespace fs = std::filesystem;

// The variables count only for real uid 0, sudo's before pkexec's, and a value that is not wholly
// a usable number is passed over: "abc" with "1001" gives 1001, while "12x" alone leaves 0.
// 4294967295 is uid_t's -1, which chown reads as "leave the owner alone", so it must not pass for
// a user.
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

// The home from the password database gets the root prefix, so a test run stays out of the real
// /root. The last check relies on uid 3999999 having no account.
TEST(ConsoleUserTest, HomeIsUnderTheRoot) {
  platform::ConsoleUser u;
  ASSERT_TRUE(platform::lookUpUser(0, u));
  EXPECT_EQ(u.home, platform::underRoot("/root"));
  EXPECT_EQ(u.name, "root");
  EXPECT_FALSE(platform::lookUpUser(3999999, u));
}

namespace {
using trelltest::isGuidText;

// Removes what an earlier run left, so a test starts from an empty folder. The folder belongs to
// whoever runs the test; a test acting for another user has to chown it.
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
  // A log folder made for the user is closed to everybody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The user planted a link where a folder of ours goes: root must not follow it.
  std::string elsewhere = fresh("elsewhere");
  // The first half made a real .local here; symlink() would fail with EEXIST while it stands.
  fs::remove_all(home + "/.local");
  ASSERT_EQ(symlink(elsewhere.c_str(), (home + "/.local").c_str()), 0);
  EXPECT_FALSE(platform::findFolder(platform::FolderDomain::User,
                                    platform::FolderKind::ApplicationSupport, nobody, true, out));
  // The false result alone would not show that nothing was made through the link before the
  // refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Catches: root making the missing home of the user it acts for (a system account's absent
// home becomes a folder that account owns), by whichever way its logs and settings ask for it.
TEST(SpecialFoldersTest, AnotherUsersMissingHomeIsNeverMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  // As the password database names it for user 65534, under this test's prefix.
  const std::string home = platform::underRoot("/nonexistent");
  // Each entry asks for a folder with leave to create it, by a different route, so no route may
  // bring the home into being on its way down.
  struct Case {
    const char* what;
    std::function<bool()> ask;
  } cases[] = {
      {"its logs folder",
       [] {
         platform::ConsoleUser user;
         std::string out;
         return platform::consoleUser(user) &&
                platform::findFolder(platform::FolderDomain::User, platform::FolderKind::Logs, user,
                                     true, out);
       }},
      {"its settings folder",
       [] {
         platform::ConsoleUser user;
         std::string out;
         return platform::consoleUser(user) &&
                platform::findFolder(platform::FolderDomain::User,
                                     platform::FolderKind::ApplicationSupport, user, true, out);
       }},
      {"the default log folder",
       [] {
         std::string out;
         return trell::getDefaultLogFolder(out);
       }},
      {"a log file in a folder below the home",
       [home] {
         trell::LogTargetDefault target("home");
         return target.setLogFile("Hxa.log", (home + "/.local/state/log/Nimbrel/Hxa").c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A home made by one case must not be there for the next. SUDO_UID is set just around the
    // call, and cleared before the checks, so that later tests in this process do not act for
    // 65534.
    fs::remove_all(home);
    setenv("SUDO_UID", "65534", 1);
    const bool found = c.ask();
    unsetenv("SUDO_UID");
    EXPECT_FALSE(found);
    EXPECT_FALSE(fs::exists(home)) << "the home was made";
  }
}

TEST(SpecialFoldersTest, WithoutCreateAMissingFolderIsNotFound) {
  platform::ConsoleUser u;
  u.uid = geteuid();
  u.home = fresh("nocreate");
  // A marker value: a failed search must leave the caller's string as it was.
  std::string out = "kept";
  EXPECT_FALSE(platform::findFolder(platform::FolderDomain::User, platform::FolderKind::Documents,
                                    u, false, out));
  EXPECT_EQ(out, "kept");
  // Documents has no place in the Local domain, so even with create set nothing is found.
  EXPECT_FALSE(platform::findFolder(platform::FolderDomain::Local, platform::FolderKind::Documents,
                                    u, true, out));
  EXPECT_FALSE(fs::exists(u.home + "/Documents"));
}

TEST(SpecialFoldersTest, FolderChainRefusesClimbingOut) {
  std::string base = fresh("chain");
  // "a/.." leads back to the base and the second ".." to its parent, so "escape" would land beside
  // the base; that is where the next line looks.
  EXPECT_FALSE(platform::makeFolderChain(base, "a/../../escape", 0700, false, 0, 0));
  EXPECT_FALSE(fs::exists(fs::path(base).parent_path() / "escape"));
  EXPECT_TRUE(platform::makeFolderChain(base, "a/b", 0700, false, 0, 0));
  EXPECT_TRUE(fs::is_directory(base + "/a/b"));
}

// Catches: a link the user planted at any component below the home followed (root then makes
// user-owned folders in a folder of root's), and folders made for the user left to root.
TEST(SpecialFoldersTest, UserFolderFollowsNoLinkBelowTheHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  platform::ConsoleUser u;
  u.uid = 65534;
  u.gid = 65534;
  u.home = fresh("linkhome");
  const std::string target = fresh("linktarget");
  ASSERT_EQ(chown(u.home.c_str(), u.uid, u.gid), 0);
  fs::create_directories(u.home + "/.local/state");
  fs::create_symlink(target, u.home + "/.local/share");
  fs::create_symlink(target, u.home + "/.local/state/log");
  // The link is the last component in the first path and a middle one in the other two; both
  // positions must be refused.
  for (const char* relative :
       {".local/share", ".local/share/Tovin/Trell", ".local/state/log/Nimbrel/Hxa"}) {
    EXPECT_LT(platform::openUserFolder(u, relative, 0755, true), 0) << relative;
  }
  EXPECT_TRUE(fs::is_empty(target));

  // On success the caller owns the returned descriptor and has to close it.
  const int fd = platform::openUserFolder(u, "Documents/a/b", 0755, true);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat((u.home + "/Documents/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, u.uid);
  EXPECT_LT(platform::openUserFolder(u, "Documents/../..", 0755, true), 0);
  // Without create, a missing folder is an error and stays missing.
  EXPECT_LT(platform::openUserFolder(u, "Missing", 0755, false), 0);
  EXPECT_FALSE(fs::exists(u.home + "/Missing"));
}

// Catches: a folder root installs into accepted although some folder above it (or a link on
// the way) may be changed by another user.
TEST(SpecialFoldersTest, RootOnlyFolderChain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the folders";
  const std::string base = fresh("chainowner");
  // Each case starts from a sound chain of 0755 folders, and spoil changes one thing in it. The
  // sticky bit is fine on a middle folder, where it keeps others from renaming or removing root's
  // entries, but not on the target, where anyone could put a "Core" of their own first.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    bool safe;
  };
  const Case cases[] = {
      {"AllRoots", [](const std::string&) {}, true},
      {"MiddleOwnedByUser", [](const std::string& b) { chown((b + "/a").c_str(), 65534, 65534); },
       false},
      {"TargetGroupWritable", [](const std::string& b) { chmod((b + "/a/b").c_str(), 0775); },
       false},
      {"TargetSticky", [](const std::string& b) { chmod((b + "/a/b").c_str(), 01777); }, false},
      {"MiddleStickyTemp", [](const std::string& b) { chmod((b + "/a").c_str(), 01777); }, true},
      {"MiddleWritableNotSticky", [](const std::string& b) { chmod((b + "/a").c_str(), 0777); },
       false},
      {"LinkToUsersFolder",
       [](const std::string& b) {
         // The link itself is root's; the folder it leads to is the user's, and that is enough to
         // refuse.
         fs::remove_all(b + "/a/b");
         fs::create_directories(b + "/mine");
         chown((b + "/mine").c_str(), 65534, 65534);
         fs::create_symlink(b + "/mine", b + "/a/b");
       },
       false},
      {"LinkOwnedByUser",
       [](const std::string& b) {
         fs::rename(b + "/a/b", b + "/real");
         fs::create_symlink(b + "/real", b + "/a/b");
         // lchown changes the link and not the folder behind it. The folder stays root's, but the
         // link's owner could replace the link where the parent's mode allowed it, so a user's
         // link is refused.
         lchown((b + "/a/b").c_str(), 65534, 65534);
       },
       false},
  };
  for (const Case& c : cases) {
    const std::string b = base + "/" + c.name;
    fs::create_directories(b + "/a/b");
    // create_directories is subject to the umask; with 002 the folders would be group-writable and
    // the sound case would fail.
    chmod(b.c_str(), 0755);
    chmod((b + "/a").c_str(), 0755);
    chmod((b + "/a/b").c_str(), 0755);
    c.spoil(b);
    std::string why;
    // "Core/more" does not exist: the answer has to come from the folders that do, as for a first
    // install.
    EXPECT_EQ(platform::rootOnlyFolderChain(b + "/a/b/Core/more", why), c.safe)
        << c.name << ": " << why;
  }
}

TEST(GuidTest, Form) {
  std::string a = platform::newGuidText();
  EXPECT_TRUE(isGuidText(a)) << a;
  // Two calls in a row must not give the same text.
  EXPECT_NE(a, platform::newGuidText());
}

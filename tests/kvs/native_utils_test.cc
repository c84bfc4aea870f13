// Native utilities: Base64, file deletion, folder creation (modes, ownership, planted links),
// default file attributes and path helpers.
#include "kvs/native_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kvs_test_util.h"

namespace {

namespace fs = std::filesystem;
using kvstest::scratchDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// lstat reports on a link itself, not on its target. The mask keeps the set-id and sticky bits, so
// a stray one would break a comparison. A path that cannot be read gives 0, which matches none of
// the modes expected below.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t ownerOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The result is added after what the string already holds, hence the ">" in front;
// kvs::base64Encode, by contrast, replaces its output. Null data and zero length are refused with
// the output untouched.
TEST(NativeUtilsTest, Base64Appends) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    std::string out = ">";
    EXPECT_TRUE(kvs::utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(c.in),
                                            strlen(c.in), out));
    EXPECT_EQ(out, std::string(">") + c.out);
  }
  std::string out = "keep";
  EXPECT_FALSE(kvs::utilEncodeDataInBase64(nullptr, 3, out));
  EXPECT_FALSE(kvs::utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>("a"), 0, out));
  EXPECT_EQ(out, "keep");
}

// True means that no error occurred, not that something was deleted: a missing path and a folder
// both give true. Callers that need a folder gone cannot rely on this call.
TEST(NativeUtilsTest, DeleteFileIfExists) {
  std::string dir = scratchDir("delete");
  std::string file = dir + "/f", folder = dir + "/d", target = dir + "/t", link = dir + "/l";
  kvstest::writeFile(file, "x");
  kvstest::writeFile(target, "x");
  fs::create_directories(folder);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(kvs::utilDeleteFileIfExitsAtPath((dir + "/missing").c_str()));
  EXPECT_TRUE(kvs::utilDeleteFileIfExitsAtPath(folder.c_str()));
  EXPECT_TRUE(fs::is_directory(folder)) << "a folder is left alone";
  EXPECT_TRUE(kvs::utilDeleteFileIfExitsAtPath(file.c_str()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(kvs::utilDeleteFileIfExitsAtPath(link.c_str()));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target)) << "the link goes, not what it points to";
}

TEST(NativeUtilsTest, CreateDirectoryPathModes) {
  std::string dir = scratchDir("mkdir");
  // The umask is fixed so that the expected modes do not depend on who runs the test. Under 022 a
  // plain mkdir asking for 0775 would leave 0755, so the checks also show that the group's write
  // bit survives the umask.
  mode_t old = umask(022);
  std::string deep = dir + "/a/b/c";
  EXPECT_TRUE(kvs::utilCreateDirectoryPath(deep.c_str()));
  for (const std::string& p : {dir + "/a", dir + "/a/b", deep}) EXPECT_EQ(modeOf(p), 0775u) << p;
  EXPECT_TRUE(kvs::utilCreateDirectoryPath(deep.c_str())) << "existing folder";
  std::string open = dir + "/open/x";
  EXPECT_TRUE(kvs::utilCreateDirectoryPath(open.c_str(), static_cast<uid_t>(-1),
                                           static_cast<gid_t>(-1), 0777));
  EXPECT_EQ(modeOf(open), 0775u) << "never world-writable";
  EXPECT_EQ(modeOf(dir + "/open"), 0775u);
  // The umask belongs to the whole process, so it is put back before other tests create files.
  // Only EXPECT checks stand in between, and these do not leave the function early.
  umask(old);
  kvstest::writeFile(dir + "/file", "x");
  EXPECT_FALSE(kvs::utilCreateDirectoryPath((dir + "/file").c_str())) << "a file is no folder";
  EXPECT_FALSE(kvs::utilCreateDirectoryPath(nullptr));
}

// As root in another user's tree: folders are handed to that user, and a link that user
// planted is never followed.
TEST(NativeUtilsTest, CreateDirectoryPathForAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create folders for another user";
  std::string dir = scratchDir("owner");
  std::string home = dir + "/home";
  fs::create_directories(home);
  // Root made this folder, so it has to be handed over before it can stand for another user's
  // tree.
  ASSERT_EQ(chown(home.c_str(), kNobody, kNogroup), 0);

  std::string logs = home + "/Library/Logs";
  EXPECT_TRUE(kvs::utilCreateDirectoryPath(logs.c_str(), kNobody, kNogroup, 0700));
  // Both levels were missing, and both must get the owner and the mode, not just the last one. A
  // parent left to root with mode 0700 would lock the user out of the folder below it.
  for (const std::string& p : {home + "/Library", logs}) {
    EXPECT_EQ(ownerOf(p), kNobody) << p;
    EXPECT_EQ(modeOf(p), 0700u) << p;
  }

  std::string outside = dir + "/outside";
  fs::create_directories(outside);
  struct Case {
    const char* what;
    std::string link;
    std::string asked;
  } cases[] = {
      {"link as the folder itself", home + "/Planted", home + "/Planted"},
      {"link as a parent", home + "/Up", home + "/Up/Logs"},
  };
  for (const auto& c : cases) {
    // Root creates the link, so lchown has to give it to nobody; chown would follow it and change
    // the owner of the outside folder instead. The link's owner is what separates these refused
    // cases from the accepted one after the loop.
    ASSERT_EQ(symlink(outside.c_str(), c.link.c_str()), 0);
    ASSERT_EQ(lchown(c.link.c_str(), kNobody, kNogroup), 0);
    EXPECT_FALSE(kvs::utilCreateDirectoryPath(c.asked.c_str(), kNobody, kNogroup, 0700)) << c.what;
    // A false result alone would not be enough: the folder behind the link must not have been
    // handed to the user or filled before the call gave up.
    EXPECT_EQ(ownerOf(outside), 0u) << c.what;
    EXPECT_TRUE(fs::is_empty(outside)) << c.what;
  }
  // A link we own ourselves is ours to follow.
  std::string own = home + "/Own";
  // This part must stay after the loop, because it puts a folder into outside, which the loop
  // expects to be empty.
  ASSERT_EQ(symlink(outside.c_str(), own.c_str()), 0);
  EXPECT_TRUE(kvs::utilCreateDirectoryPath((own + "/sub").c_str()));
  EXPECT_TRUE(fs::is_directory(outside + "/sub"));
}

TEST(NativeUtilsTest, ConsoleUserLogsFolderAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for a console user";
  std::string home;
  // Selects nobody as the console user although the process runs as root.
  setenv("SUDO_UID", "65534", 1);
  ASSERT_TRUE(kvs::utilGetConsoleUserHomeFolder(home));
  EXPECT_EQ(home.rfind(platform::rootPrefix(), 0), 0u) << "resolved under the root prefix";
  fs::remove_all(home);
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNogroup), 0);
  EXPECT_TRUE(kvs::utilCreateConsoleUserLogsFolder());
  std::string logs;
  ASSERT_TRUE(trell::getDefaultLogFolder(logs));
  EXPECT_EQ(logs.rfind(home + "/", 0), 0u) << "the log target's folder, in the console home";
  // Climbs from the log folder to the home, so each folder in between is checked and the home
  // itself is not. It relies on the logs path lying below the home.
  for (std::string p = logs; p != home; p = fs::path(p).parent_path().string()) {
    EXPECT_EQ(ownerOf(p), kNobody) << p;
    EXPECT_EQ(modeOf(p), 0700u) << p;
  }
  // The user swaps a folder for a link to a place of root's: nothing is created there.
  std::string first =
      home + "/" + logs.substr(home.size() + 1, logs.find('/', home.size() + 1) - home.size() - 1);
  std::string target = scratchDir("rootonly");
  // Here first is the topmost folder between home and logs. With home "/h" and logs
  // "/h/Library/Logs", the name starts at index 3 and the next slash is at 10, so 10 - 2 - 1 = 7
  // characters are taken: "Library". With a single level no slash is found, and substr simply
  // stops at the end of the text.
  fs::remove_all(first);
  ASSERT_EQ(symlink(target.c_str(), first.c_str()), 0);
  ASSERT_EQ(lchown(first.c_str(), kNobody, kNogroup), 0);
  EXPECT_FALSE(kvs::utilCreateConsoleUserLogsFolder());
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(ownerOf(target), 0u);
  unsetenv("SUDO_UID");
  uid_t uid;
  gid_t gid;
  // With the variable gone, the answer falls back to the user the process runs as.
  ASSERT_TRUE(kvs::utilGetConsoleUserIds(uid, gid));
  EXPECT_EQ(uid, getuid());
}

TEST(NativeUtilsTest, DefaultAttributes) {
  std::string dir = scratchDir("attrs");
  std::string file = dir + "/kvs.db", target = dir + "/target", link = dir + "/link";
  kvstest::writeFile(file, "x");
  kvstest::writeFile(target, "x");
  // Both files start at an explicit 0644, so the later checks can tell a changed mode from an
  // untouched one whatever the umask was.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(kvs::setFileAttributesToDefault(""), -1);
  EXPECT_EQ(kvs::setFileAttributesToDefault(nullptr), -1);
  // A store that does not exist yet counts as success; only a null or empty path gives -1. A link
  // also gives 0 although its target is left as it was.
  EXPECT_EQ(kvs::setFileAttributesToDefault((dir + "/missing").c_str()), 0);
  EXPECT_EQ(kvs::setFileAttributesToDefault(file.c_str()), 0);
  EXPECT_EQ(modeOf(file), 0600u) << "the store holds encrypted credentials";
  EXPECT_EQ(kvs::setFileAttributesToDefault(link.c_str()), 0);
  EXPECT_EQ(modeOf(target), 0644u) << "a link's target keeps its mode";
}

// Removing the last component of "/a" leaves the root folder "/". A text without a slash and "/"
// itself have nothing to remove: the call returns false and leaves them unchanged.
TEST(NativeUtilsTest, PathAndTextHelpers) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"/a/b/kvs.db", true, "/a/b"}, {"/a", true, "/"}, {"a", false, "a"}, {"/", false, "/"}};
  for (const auto& c : cases) {
    std::string p = c.in;
    EXPECT_EQ(kvs::utilRemoveLastPathComponent(p), c.ok) << c.in;
    EXPECT_EQ(p, c.out) << c.in;
  }
  std::string s;
  EXPECT_TRUE(kvs::utilIntToString(-42, s));
  EXPECT_EQ(s, "-42");
  EXPECT_FALSE(kvs::utilStringToNativeString(nullptr, s));
  EXPECT_TRUE(kvs::utilStringToNativeString("x", s));
  std::string back;
  EXPECT_TRUE(kvs::utilNativeStringToString(s, back));
  EXPECT_EQ(back, "x");
}

}  // namespace

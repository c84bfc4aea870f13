/*
 * Checks the trell helpers for special folders, path text, files, strings and shared libraries,
 * mostly against real files and folders. A disk test takes its own emptied folder below the root
 * prefix, fills it with put, calls the helper, then looks at the result through std::filesystem or
 * readAll rather than through the helper alone. Log text is caught in two ways: a Recorder handed
 * to the call, or a global hook for NativeLibrary, whose Load takes no logger. SUDO_UID and that
 * hook are process-wide, so a test that sets one clears it again before it ends.
 */
#include "trellutils/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/root_prefix.h"
#include "tests/support/test_files.h"
#include "trellutils/logger.h"
#include "trellutils/native_library.h"
#include "trellutils/string_utils.h"

namespace fs = std::filesystem;
using namespace trell;

namespace {

// Keeps what a TrellUtils operation logs through the logger it was given.
class Recorder : public Logger {
 public:
  Recorder() : Logger("recorder") {}
  // Joins level, subcategory and formatted text into one string, such as "50 FileUtils: ...", so a
  // test can compare all three at once. The category is dropped, and vsnprintf cuts a message that
  // does not fit the buffer.
  void logV(int level, const char*, const char* subCategory, const char* format,
            va_list args) override {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), format, args);
    lines.push_back(std::to_string(level) + " " + subCategory + ": " + buf);
  }
  std::vector<std::string> lines;
};

// Removes what an earlier run left before making the folder, so tests can rely on its exact
// contents. Give each test its own name, because a second call with the same name wipes the first
// one's files.
std::string freshFolder(const std::string& name) {
  std::string dir = platform::underRoot("/work/" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using trelltest::readAll;

// Makes the parent folders first, so a nested name needs no preparation. The stream is a temporary
// that closes at the end of the statement, so the content is written out before the next step
// reads it; binary mode keeps the bytes as given.
void put(const std::string& p, const std::string& content) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

const std::string& root() { return platform::rootPrefix(); }

using trelltest::isGuidText;

}  // namespace

// These ids are the gaps between the ones the next two tests cover, plus values on either side of
// the range. The preset text shows that a failed look-up does not clear the caller's string.
TEST(SpecialFolders, IdsWithoutAFolderLeaveTheOutputAlone) {
  for (int id : {1, 4, 5, 6, 7, 8, 11, 14, 33, 100, -1}) {
    std::string out = "untouched";
    EXPECT_FALSE(FileUtils::GetSpecialFolderPath(id, out)) << id;
    EXPECT_EQ(out, "untouched") << id;
  }
}

TEST(SpecialFolders, TableUnderTheRootPrefix) {
  // Stops the test here because the look-ups create folders: with an empty prefix the expected
  // paths would be those of the running system.
  ASSERT_FALSE(root().empty()) << "runs under ctest with its own root";
  ASSERT_EQ(getuid(), 0u) << "the table below is the one of root's home";
  // The home folder depends on who counts as the console user, and a value inherited from sudo
  // could name somebody other than root.
  unsetenv("SUDO_UID");
  unsetenv("PKEXEC_UID");
  std::string home = root() + "/root";
  struct Case {
    int id;
    std::string path;
  } cases[] = {
      {0, root() + "/opt"},
      {2, root() + "/var/lib"},
      {3, root() + "/var/lib"},
      {9, home},
      {10, home + "/Documents"},
      {12, home + "/.local/share"},
      {13, root() + "/var/local"},
      {15, root() + "/tmp"},
      {18, root() + "/var/lib/Tovin"},
      {19, home + "/.local/share/Tovin"},
      {20, root() + "/var/local/Tovin"},
      {21, root() + "/var/lib/Tovin/Trell"},
      {22, home + "/.local/share/Tovin/Trell"},
      {23, root() + "/var/local/Tovin/Trell"},
      {24, root() + "/opt/Utilities/Tovin Larkspan/"},
      {25, root() + "/var/lib/Tovin/Trell/Marlo"},
      {26, home + "/.local/share/Tovin/Trell/Marlo"},
      {27, root() + "/var/lib/Tovin/TovinLarkspan/KivRefs"},
      {28, root() + "/var/lib/Tovin/VqoRefs"},
      {29, root() + "/var/lib/Tovin/Tovin Desktop Common"},
      {30, root() + "/opt/Utilities/Tovin Nimbrel/"},
      {31, root() + "/etc"},
      {32, home + "/.local/state/log"},
  };
  // The texts are compared exactly, so the closing slash of ids 24 and 30 belongs to the result.
  // Ids 2 and 3 share one folder on purpose of the table, so a path does not lead back to a single
  // id.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(FileUtils::GetSpecialFolderPath(c.id, out)) << c.id;
    EXPECT_EQ(out, c.path) << c.id;
  }
  std::string out;
  EXPECT_TRUE(FileUtils::GetSpecialFolderPath(SpecialFolderId::Temp, out));
  EXPECT_EQ(out, platform::underRoot("/tmp"));
  EXPECT_TRUE(fs::is_directory(out));
  // The folders that the look-ups find are made when missing.
  EXPECT_TRUE(fs::is_directory(root() + "/var/lib"));
  EXPECT_TRUE(fs::is_directory(home + "/.local/state/log"));
}

// With no bundle around the test program, id 16 yields the executable itself and id 17 the folder
// that holds it.
TEST(SpecialFolders, BundlePathsOfABareExecutable) {
  std::string exe = platform::ownExecutable();
  std::string out;
  ASSERT_TRUE(FileUtils::GetSpecialFolderPath(16, out));
  EXPECT_EQ(out, exe);
  ASSERT_TRUE(FileUtils::GetSpecialFolderPath(17, out));
  EXPECT_EQ(out, fs::path(exe).parent_path().string());
}

TEST(SpecialFolders, FailedConsoleUserLookUpsSaySo) {
  // A console user the password database does not know: nothing can be found for it.
  setenv("SUDO_UID", "3999999", 1);
  // All of these ids resolve to paths below the user's home in the table above, so they depend on
  // the user look-up. Only EXPECT checks are used from here on: an ASSERT would leave the test
  // before unsetenv and pass the unknown user on to later tests.
  for (int id : {10, 12, 19, 22, 26, 32}) {
    std::string out = "stale";
    EXPECT_FALSE(FileUtils::GetSpecialFolderPath(id, out)) << id;
    EXPECT_EQ(out, "stale") << id;
  }
  std::string out = "stale";
  EXPECT_FALSE(FileUtils::GetConsoleUserTovinFolder(out));
  EXPECT_EQ(out, "stale");
  unsetenv("SUDO_UID");
}

TEST(SpecialFolders, FindFolderCodes) {
  std::string out;
  EXPECT_TRUE(FileUtils::FindFolder(FileUtils::kLocalDomain, FileUtils::fourCharCode("pref"), out));
  EXPECT_EQ(out, root() + "/etc");
  EXPECT_TRUE(FileUtils::FindFolder(FileUtils::kUserDomain, FileUtils::kHomeFolderType, out));
  EXPECT_EQ(out, root() + "/root");
  // One preset serves the three failures that follow: an unknown type, a type that the local
  // domain does not offer, and an unknown domain. None of them may write to the output.
  out = "kept";
  EXPECT_FALSE(
      FileUtils::FindFolder(FileUtils::kLocalDomain, FileUtils::fourCharCode("zzzz"), out));
  EXPECT_FALSE(
      FileUtils::FindFolder(FileUtils::kLocalDomain, FileUtils::kDocumentsFolderType, out));
  EXPECT_FALSE(FileUtils::FindFolder(12345, FileUtils::kApplicationSupportFolderType, out));
  EXPECT_EQ(out, "kept");
}

// Only empty input is a failure. A path made of slashes alone succeeds and becomes empty, so a
// caller that passes the root folder must be ready for an empty result.
TEST(Paths, RemoveTrailingSlashes) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {{"a//", true, "a"}, {"///", true, ""}, {"", false, ""}, {"/a/b", true, "/a/b"}};
  for (const Case& c : cases) {
    std::string p = c.in;
    EXPECT_EQ(FileUtils::RemoveTrailingSlashes(p), c.ok) << c.in;
    EXPECT_EQ(p, c.out) << c.in;
  }
}

// A trailing slash does not count as a component of its own: "/a/b/" loses "b" and gives "/a". A
// bare name gives "." and the root stays the root, so repeated calls never reach an empty string
// but settle on one of these two.
TEST(Paths, RemoveLastPathComponent) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {{"/a/b", true, "/a"},
               {"a", true, "."},
               {"/", true, "/"},
               {"/a/b/", true, "/a"},
               {"", false, ""}};
  for (const Case& c : cases) {
    std::string p = c.in;
    EXPECT_EQ(FileUtils::RemoveLastPathComponent(p), c.ok) << c.in;
    EXPECT_EQ(p, c.out) << c.in;
  }
}

// Exactly one slash ends up at the seam, however many the two sides bring: "/x/" and "//y" give
// "/x/y". Slashes inside the component stay. If either side is empty, the call fails and the path
// is left as it was.
TEST(Paths, AppendPathComponent) {
  struct Case {
    const char* path;
    const char* component;
    bool ok;
    const char* out;
  } cases[] = {{"/x/", "//y", true, "/x/y"},
               {"/x", "y", true, "/x/y"},
               {"/x", "y/z", true, "/x/y/z"},
               {"", "y", false, ""},
               {"/x", "", false, "/x"}};
  for (const Case& c : cases) {
    std::string p = c.path;
    EXPECT_EQ(FileUtils::AppendPathComponent(p, c.component), c.ok) << c.path << "+" << c.component;
    EXPECT_EQ(p, c.out);
  }
}

// True does not mean that the output was written: without a slash in the path it keeps its old
// value, so callers must preset it. A path that ends in a slash gives an empty component, unlike
// RemoveLastPathComponent, which looks past that slash.
TEST(Paths, GetLastPathComponent) {
  std::string out = "kept";
  EXPECT_TRUE(FileUtils::GetLastPathComponent("noslash", out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(FileUtils::GetLastPathComponent("a/b/", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(FileUtils::GetLastPathComponent("/a/b.txt", out));
  EXPECT_EQ(out, "b.txt");
}

// The text from the last dot on is replaced, so "b.tar.gz" keeps ".tar". The new extension is
// attached as given, with no dot supplied: "Hxa.log" with "debug" becomes "Hxadebug".
TEST(Paths, ChangeFileExtensionTouchesOnlyTheLastComponent) {
  struct Case {
    const char* path;
    const char* ext;
    const char* out;
  } cases[] = {
      {"dir.d/file", ".zip", "dir.d/file.zip"},  // a dot in a folder name is not an extension
      {"a/b.tar.gz", ".zip", "a/b.tar.zip"},
      {"Hxa.log", ".trace", "Hxa.trace"},
      {"/logs/Hxa.log", "debug", "/logs/Hxadebug"},
      {"noext", ".x", "noext.x"},
      {"", ".x", ".x"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    changeFileExtension(out, c.path, c.ext);
    EXPECT_EQ(out, c.out) << c.path;
  }
}

TEST(Files, ExistenceAndReadWrite) {
  std::string dir = freshFolder("files");
  // Starts as true so that the check on the missing path proves the flag is written even when the
  // call returns false.
  bool isFolder = true;
  EXPECT_FALSE(FileUtils::FileExists(dir + "/none"));
  EXPECT_FALSE(FileUtils::FileExistsIsFolder(dir + "/none", isFolder));
  EXPECT_FALSE(isFolder);
  EXPECT_TRUE(FileUtils::FileExistsIsFolder(dir, isFolder));
  EXPECT_TRUE(isFolder);

  std::string file = dir + "/a.txt";
  EXPECT_FALSE(FileUtils::WriteFile("", "x"));
  EXPECT_TRUE(FileUtils::WriteFile(file, "first"));
  EXPECT_TRUE(FileUtils::WriteFile(file, "second"));
  EXPECT_TRUE(FileUtils::FileExistsIsFolder(file, isFolder));
  EXPECT_FALSE(isFolder);
  std::string text;
  EXPECT_TRUE(FileUtils::ReadFile(file, text));
  EXPECT_EQ(text, "second");
  EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "a.txt") << "no temporary left";

  EXPECT_TRUE(FileUtils::DeleteFile(file));
  EXPECT_FALSE(FileUtils::FileExists(file));
  // A file that is already gone counts as deleted, whereas DeleteDirectory reports a missing
  // folder as a failure.
  EXPECT_TRUE(FileUtils::DeleteFile(file));  // nothing there
}

TEST(Files, WriteFileReplacesALinkInsteadOfWritingThroughIt) {
  std::string dir = freshFolder("writelink");
  put(dir + "/victim", "precious");
  ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/out").c_str()), 0);
  EXPECT_TRUE(FileUtils::WriteFile(dir + "/out", "new"));
  // Reading "out" alone would not tell the two outcomes apart, since opening a link opens its
  // target. The unchanged victim and the missing link show that a new file took the link's place.
  EXPECT_EQ(readAll(dir + "/victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir + "/out"));
  EXPECT_EQ(readAll(dir + "/out"), "new");
}

TEST(Files, ReadFileEncodings) {
  std::string dir = freshFolder("encodings");
  // Byte strings with embedded zeros are built with an explicit length, because a plain literal
  // would end at the first zero. In the case without a mark, the units D83D and DE00 form a
  // surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes four bytes in UTF-8. In
  // the failing pair, 0041 is not a low surrogate.
  struct Case {
    std::string bytes;
    bool ok;
    std::string text;
  } cases[] = {
      {"plain \xC3\xA9t\xC3\xA9", true, "plain \xC3\xA9t\xC3\xA9"},
      {"\xEF\xBB\xBFwith mark", true, "with mark"},
      {std::string("\xFF\xFEh\0i\0", 6), true, "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), true, "hi"},
      {std::string("\xD8\x3D\xDE\x00", 4), true,
       "\xF0\x9F\x98\x80"},  // UTF-16 without a mark: big-endian
      {"\xFF", false, ""},
      {std::string("\xD8\x3D\x00\x41", 4), false, ""},  // a lone high surrogate
      {"", true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string p = dir + "/f" + std::to_string(n++);
    put(p, c.bytes);
    std::string out = "stale";
    EXPECT_EQ(FileUtils::ReadFile(p, out), c.ok) << n;
    // After a failed read the test demands nothing of the output, so callers should not rely on
    // its content then.
    if (c.ok) {
      EXPECT_EQ(out, c.text) << n;
    }
  }
  std::string out;
  EXPECT_FALSE(FileUtils::ReadFile(dir + "/missing", out));
  EXPECT_FALSE(FileUtils::ReadFile(dir, out));
}

TEST(Files, FindFiles) {
  std::string dir = freshFolder("find");
  for (const char* f :
       {"a.xml", ".xml", "b.txt", "sub/c.xml", "sub/deeper/d.xml", "sub.xml/e.xml", "c.xmlx"}) {
    put(dir + "/" + f, "x");
  }
  // The extension may be given with or without its dot. ".xml" is a name without an extension and
  // "c.xmlx" has a longer one, so neither matches. The folder "sub.xml" is reported by the
  // recursive search but not by the flat one, although it lies directly in the searched folder.
  for (const char* ext : {"xml", ".xml"}) {
    std::vector<std::string> flat;
    EXPECT_TRUE(FileUtils::FindFiles(dir, ext, flat, false));
    EXPECT_EQ(flat, std::vector<std::string>{dir + "/a.xml"}) << ext;
    std::vector<std::string> deep;
    EXPECT_TRUE(FileUtils::FindFiles(dir, ext, deep, true));
    std::vector<std::string> expected = {dir + "/a.xml", dir + "/sub/c.xml",
                                         dir + "/sub/deeper/d.xml", dir + "/sub.xml",
                                         dir + "/sub.xml/e.xml"};
    // Directory listings come in no fixed order, so both sides are sorted before they are
    // compared.
    std::sort(deep.begin(), deep.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(deep, expected) << ext;
  }
}

TEST(Folders, CreateDirectory) {
  std::string dir = freshFolder("mkdir");
  Recorder log;
  EXPECT_TRUE(FileUtils::CreateDirectory(dir + "/a/b/c", false, &log));
  EXPECT_TRUE(fs::is_directory(dir + "/a/b/c"));
  EXPECT_TRUE(FileUtils::CreateDirectory(dir + "/a/b/c", false, &log));  // already there
  EXPECT_TRUE(log.lines.empty());
  // A plain file in the place of a parent folder makes creation fail for root as well, which a
  // permission-based failure would not. The space at the end of the logged line is part of the
  // message.
  put(dir + "/file", "x");
  EXPECT_FALSE(FileUtils::CreateDirectory(dir + "/file/sub", false, &log));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "50 FileUtils: Failed to create directory at path ex " + dir + "/file/sub ");
  EXPECT_FALSE(FileUtils::CreateDirectory("", false, nullptr));
}

TEST(Folders, CreateDirectoryTakesOverTheParentsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another owner";
  std::string dir = freshFolder("mkdirowner");
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  Recorder log;
  EXPECT_TRUE(FileUtils::CreateDirectoryEx(dir + "/x/y", &log, true));
  // Both new levels must take over the owner and get mode 0775, not just the last one. The log
  // still holds only two lines for the two folders: the nearest existing parent, then its owner
  // and group.
  for (const std::string& p : {dir + "/x", dir + "/x/y"}) {
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
    EXPECT_EQ(st.st_mode & 0777, 0775u) << p;
  }
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            "30 FileUtils:  shouldSetPermission is true, parent folder found  =  " + dir + " ");
  EXPECT_EQ(log.lines[1], "30 FileUtils: shouldSetPermission is true,owner =65534,group =65534");
}

// A path that exists is its own answer; otherwise the search climbs, here three levels from "z" to
// the test folder. Empty input clears the output instead of leaving the stale text.
TEST(Folders, FindExistingParent) {
  std::string dir = freshFolder("parent");
  std::string out = "stale";
  FileUtils::FindExistingParent(out, dir + "/x/y/z");
  EXPECT_EQ(out, dir);
  FileUtils::FindExistingParent(out, dir);
  EXPECT_EQ(out, dir);
  FileUtils::FindExistingParent(out, "");
  EXPECT_EQ(out, "");
}

TEST(Folders, DeleteDirectory) {
  std::string dir = freshFolder("rmdir");
  put(dir + "/full/f", "x");
  Recorder log;
  // Without the recursive flag a folder with content is refused, its files stay, and nothing is
  // logged even though the last argument is true.
  EXPECT_FALSE(FileUtils::DeleteDirectory(dir + "/full", false, false, &log, true));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(fs::exists(dir + "/full/f"));

  fs::create_directory(dir + "/empty");
  EXPECT_TRUE(FileUtils::DeleteDirectory(dir + "/empty", false, false, &log, false));
  EXPECT_FALSE(fs::exists(dir + "/empty"));
  EXPECT_TRUE(log.lines.empty());

  // A link inside the tree goes, what it points to stays.
  put(dir + "/outside/keep", "keep");
  ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + "/full/link").c_str()), 0);
  std::string errorText = "untouched";
  // This overload also takes an error text, which a successful call leaves alone.
  EXPECT_TRUE(FileUtils::DeleteDirectory(dir + "/full", errorText, true, false, &log, true));
  EXPECT_FALSE(fs::exists(dir + "/full"));
  EXPECT_EQ(readAll(dir + "/outside/keep"), "keep");
  EXPECT_EQ(errorText, "untouched");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "30 FileUtils: Successfully deleted directory from path: " + dir +
                              "/full. Recursive: 1");

  // Emptied so that the count below covers the failing call only.
  log.lines.clear();
  EXPECT_FALSE(FileUtils::DeleteDirectory(dir + "/missing", true, false, &log, true));
  ASSERT_EQ(log.lines.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the line is the error's own text, which
  // is not pinned here.
  EXPECT_EQ(log.lines[0].rfind("40 FileUtils: Failed to remove file. Error: ", 0), 0u)
      << log.lines[0];
  EXPECT_FALSE(FileUtils::DeleteDirectory("", true, false, &log, true));
}

TEST(Folders, CopyFile) {
  std::string dir = freshFolder("copy");
  put(dir + "/src", "source");
  Recorder log;
  // Missing parent folders of the destination are created on the way. The third argument decides
  // whether an existing destination may be replaced; the next copy is refused without it and
  // leaves the old content whole.
  EXPECT_TRUE(FileUtils::CopyFile(dir + "/src", dir + "/new/sub/dst", false, 0, 0, &log));
  EXPECT_EQ(readAll(dir + "/new/sub/dst"), "source");

  put(dir + "/dst", "old");
  EXPECT_FALSE(FileUtils::CopyFile(dir + "/src", dir + "/dst", false, 0, 0, &log));
  EXPECT_EQ(readAll(dir + "/dst"), "old");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "50 FileUtils: Error Failed to copy src file '" + dir +
                              "/src' to dst file '" + dir + "/dst'.");
  EXPECT_TRUE(FileUtils::CopyFile(dir + "/src", dir + "/dst", true, 0, 0, &log));
  EXPECT_EQ(readAll(dir + "/dst"), "source");

  // A tree, with a link copied as a link.
  put(dir + "/tree/a/f", "f");
  // The link is relative, and its text must be copied unchanged: "a/f" then resolves inside the
  // new tree, not back into the source.
  ASSERT_EQ(symlink("a/f", (dir + "/tree/l").c_str()), 0);
  EXPECT_TRUE(FileUtils::CopyFile(dir + "/tree", dir + "/tree2", false, 0, 0, &log));
  EXPECT_EQ(readAll(dir + "/tree2/a/f"), "f");
  EXPECT_TRUE(fs::is_symlink(dir + "/tree2/l"));
  EXPECT_EQ(fs::read_symlink(dir + "/tree2/l"), "a/f");

  EXPECT_FALSE(FileUtils::CopyFile(dir + "/missing", dir + "/x", true, 0, 0, nullptr));
}

TEST(StringUtilsTest, Conversions) {
  std::string out;
  EXPECT_TRUE(StringUtils::IntToString(-17, out));
  EXPECT_EQ(out, "-17");
  // The lowest value has no positive counterpart in 64 bits, so a conversion that negates first
  // would overflow.
  EXPECT_TRUE(StringUtils::Int64ToString(INT64_MIN, out));
  EXPECT_EQ(out, "-9223372036854775808");
  EXPECT_TRUE(StringUtils::Assign("copy", out));
  EXPECT_EQ(out, "copy");
  // Parsing stops at the first character that is not a digit. Text without a number gives 0, which
  // a caller cannot tell from a real "0".
  EXPECT_EQ(StringUtils::StringToInt("12abc"), 12);
  EXPECT_EQ(StringUtils::StringToInt("x"), 0);
}

TEST(StringUtilsTest, ErrorText) {
  std::string out;
  StringUtils::GetErrorText(out, 2);
  EXPECT_EQ(out, std::string("Error 2 ") + strerror(ENOENT));
  // The overload without a code reads errno, so it is set right before the call; another library
  // call in between could change it.
  errno = EACCES;
  StringUtils::GetErrorText(out);
  EXPECT_EQ(out, "Error " + std::to_string(EACCES) + " " + strerror(EACCES));
}

TEST(StringUtilsTest, UUIDText) {
  std::string a, b;
  ASSERT_TRUE(StringUtils::CreateUUIDString(a));
  ASSERT_TRUE(StringUtils::CreateUUIDString(b));
  EXPECT_TRUE(isGuidText(a)) << a;
  EXPECT_NE(a, b);
}

namespace {
// The callback is a plain function and cannot capture a test's local state, so its lines go into a
// global that a test must clear before use.
std::vector<std::string> g_hook;
void hook(int level, const char* module, const char* component, const char*, const char*,
          const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buf[1024];
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  g_hook.push_back(std::to_string(level) + " " + module + " " + component + ": " + buf);
}
}  // namespace

TEST(NativeLibraryTest, LoadSymbolUnload) {
  NativeLibrary lib;
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_EQ(lib.GetSymbol("cos"), nullptr);
  EXPECT_FALSE(lib.Unload());
  ASSERT_TRUE(lib.Load("libm.so.6"));
  EXPECT_NE(lib.GetSymbol("cos"), nullptr);
  // Already loaded: the new path is not loaded.
  EXPECT_TRUE(lib.Load("libz.so.1"));
  // libm does not offer zlibVersion, so a null result shows that the first library is still the
  // one in use although Load returned true. Loading another one takes an Unload first.
  EXPECT_EQ(lib.GetSymbol("zlibVersion"), nullptr);
  EXPECT_TRUE(lib.Unload());
  EXPECT_FALSE(lib.IsLoaded());
}

TEST(NativeLibraryTest, FailureGoesThroughTheHookOnly) {
  NativeLibrary lib;
  EXPECT_FALSE(lib.Load("/nonexistent/libnothing.so"));  // the hook is unset: dropped
  g_hook.clear();
  g_trellUtilsLogCallback = hook;
  EXPECT_FALSE(lib.Load("/nonexistent/libnothing.so"));
  // Reset before the ASSERT, which returns from the test on failure and would otherwise leave the
  // hook installed for later tests.
  g_trellUtilsLogCallback = nullptr;
  ASSERT_EQ(g_hook.size(), 1u);
  EXPECT_EQ(g_hook[0].rfind("40 TrellUtils NativeLibrary: Unable to load library at path: "
                            "/nonexistent/libnothing.so. Error: ",
                            0),
            0u)
      << g_hook[0];
}

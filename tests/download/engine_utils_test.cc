/*
 * Exercises the engine's helpers against the real operating system: the mutex wrapper, number
 * parsing, file and folder operations, disk space queries, hand-over of the log folders and reuse
 * of segment buffers. The file tests work in a TempDir of their own and read an outcome from up to
 * three places: the boolean result, the code left in `error`, and the lines a LogCapture
 * collected. Steps that end a process or limit it run in a child process, so the test runner
 * survives them. The ownership tests need root and skip themselves otherwise.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <vector>

#include "download/dle_records.h"
#include "download/download_global_data.h"
#include "download/engine_logger.h"
#include "download/engine_mutex.h"
#include "download/file_utils.h"
#include "platform/root_prefix.h"
#include "tests/download/test_support.h"
#include "tests/support/environment.h"

using namespace dle;
using dletest::LogCapture;
using dletest::TempDir;
namespace fs = std::filesystem;

namespace {

// EXPECT_EXIT runs its block in a child process. A parent sees only the low eight bits of an exit
// status, so -24 arrives as 256 - 24 = 232, which is what the cast yields.
TEST(EngineMutex, LockUnlockAndFatalDestroy) {
  Mutex m;
  m.init();
  m.lock();
  m.unlock();
  { MutexLock guard(m); }
  // This destroy passes only because the guard's scope has ended and given the lock back.
  m.destroy();
  // destroying a held mutex is a platform failure: the process ends with -24
  EXPECT_EXIT(
      {
        Mutex held;
        held.init();
        held.lock();
        held.destroy();
      },
      testing::ExitedWithCode(static_cast<uint8_t>(-24)), "");
}

TEST(FileUtils, ParseUnsigned64) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"12a", false, 0},
      {"0042", true, 42},
      {"", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      // one past the largest value must not wrap into a small, plausible number
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {" 1", false, 0},
      {"-1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from 123 shows that a refusal writes the output too: "12a" must leave 0, neither
    // the old 123 nor the 12 read so far.
    uint64_t value = 123;
    EXPECT_EQ(parseUnsigned64(c.text, strlen(c.text), value), c.ok);
    EXPECT_EQ(value, c.value);
  }
  uint64_t value = 9;
  // the length bounds the parse: a digit text inside a larger buffer
  EXPECT_TRUE(parseUnsigned64("123xyz", 3, value));
  EXPECT_EQ(value, 123u);
  std::string text;
  formatUnsigned64(UINT64_MAX, text);
  EXPECT_EQ(text, "18446744073709551615");
  // parseInt is laxer than parseUnsigned64: it stops at the first non-digit and keeps what it has,
  // where "12a" above is refused outright.
  int n = 0;
  parseInt("42abc", n);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(textLength("abc"), 3u);
  std::string dest;
  EXPECT_TRUE(copyText(std::string("src"), dest));
  EXPECT_EQ(dest, "src");
}

TEST(FileUtils, CreateDeleteAndExistence) {
  TempDir dir;
  LogCapture log;
  int error = 0;
  std::string path = dir.file("a.bin");
  ASSERT_TRUE(createLocalFile(path, error));
  EXPECT_TRUE(fileExists(path));
  ASSERT_TRUE(deleteFile(path, error));
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(log.contains("TRACE File does not exist at"));
  // a missing file counts as deleted
  log.clear();
  EXPECT_TRUE(deleteFile(path, error));
  EXPECT_TRUE(log.contains("TRACE File does not exist!"));
  EXPECT_TRUE(log.contains("TRACE deleteFile : going to delete filePath - " + path));
  // An empty path is an error with a code of its own, unlike a missing file, which counts as
  // success.
  EXPECT_FALSE(deleteFile("", error));
  EXPECT_EQ(error, ERROR_BAD_PATH_NAME);
  EXPECT_TRUE(log.contains("WARN deleteFile : invalid filePath to delete"));

  // Missing parent folders are not created for a file. ENOENT is 2 on Linux, the number in the log
  // line expected below.
  EXPECT_FALSE(createLocalFile(dir.file("no/such/folder/f"), error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(log.contains("ERROR Error creating local file. Error code: 2 - message:"));

  // None of x, x/y and x/y/z exists yet, so one call has to create all three levels.
  std::string folder = dir.file("x/y/z");
  ASSERT_TRUE(createDirectory(folder, error));
  EXPECT_TRUE(directoryExists(folder));
  EXPECT_FALSE(directoryExists(dir.file("nope")));
  EXPECT_TRUE(log.contains("TRACE Unable to detect directory existence for"));
  // A file at the deepest level makes the removal of x prove that it is recursive; a plain rmdir
  // would fail on a folder that is not empty.
  ASSERT_TRUE(createLocalFile(folder + "/f", error));
  ASSERT_TRUE(removeDirectory(dir.file("x"), error));
  EXPECT_FALSE(fs::exists(dir.file("x")));
  // a file in the way of a folder
  ASSERT_TRUE(createLocalFile(dir.file("plain"), error));
  EXPECT_FALSE(createDirectory(dir.file("plain/sub"), error));
  EXPECT_NE(error, 0);
}

TEST(FileUtils, CreateLocalFileDoesNotFollowLinks) {
  TempDir dir;
  int error = 0;
  std::string victim = dir.file("victim");
  dletest::writeWholeFile(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), dir.file("link").c_str()), 0);
  // The call has to fail on the link itself. Opening through it would reach the victim, whose
  // content is checked next.
  EXPECT_FALSE(createLocalFile(dir.file("link"), error));
  EXPECT_EQ(trelltest::readAll(victim), "keep");
}

TEST(FileUtils, ExtendFile) {
  TempDir dir;
  int error = 0;
  std::string path = dir.file("grow");
  ASSERT_TRUE(createLocalFile(path, error));
  ASSERT_TRUE(extendFile(path, error, 1 << 20));
  EXPECT_EQ(fs::file_size(path), 1u << 20);
  // Only an existing file is extended; a missing one is reported and not created.
  EXPECT_FALSE(extendFile(dir.file("missing"), error, 10));
  EXPECT_EQ(error, ENOENT);
}

// A size the process may not reach fails, reports a code and leaves no half-made file.
TEST(FileUtils, ExtendFileFailureDeletesTheFile) {
  TempDir dir;
  std::string path = dir.file("big");
  int error = 0;
  ASSERT_TRUE(createLocalFile(path, error));
  // The size limit holds for a whole process, so it is set in a child and the remaining tests keep
  // their own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills a process that exceeds its file size limit. Once it is ignored, the
    // system call fails with an error that extendFile can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    // The child reports through its exit status: 1 if the extension went through, 2 for an
    // unexpected code, 0 for either accepted one. _exit ends it at once, without running the
    // destructors and exit handlers it shares with the parent.
    if (extendFile(path, code, 1 << 20)) _exit(1);
    _exit(code == 10030 || code == 10020 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The file was created before the fork, so its absence shows that the failed call in the child
  // deleted it.
  EXPECT_FALSE(fs::exists(path));
}

TEST(FileUtils, RenameFile) {
  TempDir dir;
  LogCapture log;
  int error = 0;
  dletest::writeWholeFile(dir.file("from"), "data");
  EXPECT_FALSE(renameFile("", dir.file("from"), error));
  EXPECT_TRUE(log.contains("WARN invalid params for renameFile"));
  // The target comes first and the source second, the reverse of rename(2).
  ASSERT_TRUE(renameFile(dir.file("to"), dir.file("from"), error));
  EXPECT_EQ(trelltest::readAll(dir.file("to")), "data");
  // an existing target is not replaced
  dletest::writeWholeFile(dir.file("from2"), "other");
  // A plain rename(2) would silently replace the target, so the refusal has to come from
  // renameFile.
  EXPECT_FALSE(renameFile(dir.file("to"), dir.file("from2"), error));
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(trelltest::readAll(dir.file("to")), "data");
  EXPECT_TRUE(log.contains("ERROR Failed to rename the file from"));
  EXPECT_FALSE(renameFile(dir.file("t3"), dir.file("absent"), error));
  EXPECT_EQ(error, ENOENT);
}

TEST(FileUtils, WriteDataToFileReplacesWhole) {
  TempDir dir;
  std::string path = dir.file("v.xml");
  dletest::writeWholeFile(path, "old old old old");
  // The new text is shorter than the old, so leftovers of an overwrite in place would show up
  // behind it.
  ASSERT_TRUE(writeDataToFile(path, "new"));
  EXPECT_EQ(trelltest::readAll(path), "new");
  EXPECT_FALSE(writeDataToFile("", "x"));
  EXPECT_FALSE(writeDataToFile(dir.file("missing/v.xml"), "x"));
  // no temporary file is left behind
  int entries = 0;
  // Only v.xml may be counted. A `missing` folder created by the refused write above would be a
  // second entry and fail this too.
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileUtils, DiskSpace) {
  TempDir dir;
  uint64_t available = 77;
  if (geteuid() == 0) {
    // the superuser has no quota, without asking
    EXPECT_EQ(getQuotaSize(dir.path(), available), 0);
  }
  bool enough = false;
  EXPECT_TRUE(hasEnoughDiskSpace(dir.path(), 1, enough));
  EXPECT_TRUE(enough);
  EXPECT_FALSE(hasEnoughDiskSpace(dir.path(), UINT64_MAX, enough));
  // The previous successful query left true here, so the refusal must have written false itself.
  EXPECT_FALSE(enough);
  EXPECT_FALSE(hasEnoughDiskSpace(dir.file("missing/folder"), 1, enough));
}

TEST(ConsoleUser, HomeFolderIsUnderTheRootPrefix) {
  std::string home;
  ASSERT_TRUE(consoleUserHomeFolder(home));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(home.rfind(platform::rootPrefix(), 0), 0u);
  if (geteuid() == 0) {
    // For root, SUDO_UID selects the user, whose home from the password database is then expected
    // below the root prefix.
    trelltest::ScopedEnvironment sudo("SUDO_UID", "65534");
    struct passwd* pw = getpwuid(65534);
    if (!pw) GTEST_SKIP() << "no user 65534 here";
    ASSERT_TRUE(consoleUserHomeFolder(home));
    EXPECT_EQ(home, platform::underRoot(pw->pw_dir));
  }
}

TEST(EngineLogFolder, Path) {
  EXPECT_EQ(engineLogFolder("/home/u"), "/home/u/.local/state/log/Nimbrel/Hxa/TovinDownload");
}

struct Owner {
  uid_t uid;
  mode_t mode;
};
// lstat describes a link itself, not its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits.
Owner ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// Gives each test a home folder made by root and an owner other than root, so that every change of
// hands is visible in the uid.
class LogFolderAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "handing folders over needs root";
    home = dir.file("home");
    fs::create_directories(home);
    owner.known = true;
    owner.uid = 65534;
    owner.gid = 65534;
  }
  TempDir dir;
  std::string home;
  LogFolderOwner owner;
};

TEST_F(LogFolderAsRoot, NewFoldersGoToTheConsoleUserWithoutWorldWrite) {
  ASSERT_TRUE(prepareEngineLogFolder(home, owner));
  std::string path = home;
  // The path grows by one part per round, so each of the six new levels is checked, not just the
  // last.
  for (const char* part : {".local", "state", "log", "Nimbrel", "Hxa", "TovinDownload"}) {
    path += std::string("/") + part;
    Owner o = ownerOf(path);
    EXPECT_EQ(o.uid, 65534u) << path;
    // 0002 is the write bit for others; 0755, for example, passes and 0777 does not.
    EXPECT_EQ(o.mode & 0002, 0u) << path;
  }
  EXPECT_TRUE(fs::is_directory(engineLogFolder(home)));
}

// A user who plants a link in the log path must not get root to hand over its target.
TEST_F(LogFolderAsRoot, LinkInThePathIsNotFollowed) {
  std::string outside = dir.file("outside");
  fs::create_directories(outside);
  // 0700 differs from the 0755 that a handed-over folder gets in the next test, so a changed mode
  // would be noticed as well as a changed owner.
  chmod(outside.c_str(), 0700);
  fs::create_directories(home + "/.local/state/log");
  ASSERT_EQ(symlink(outside.c_str(), (home + "/.local/state/log/Nimbrel").c_str()), 0);
  EXPECT_FALSE(prepareEngineLogFolder(home, owner));
  Owner o = ownerOf(outside);
  EXPECT_EQ(o.uid, 0u);
  EXPECT_EQ(o.mode, 0700u);
  EXPECT_FALSE(fs::exists(outside + "/Hxa"));
}

TEST_F(LogFolderAsRoot, ExistingFolders) {
  // a product folder left by an earlier root run is handed over; a stranger's is left alone
  fs::create_directories(home + "/.local/state/log/Nimbrel/Hxa");
  // Hxa belongs to root and starts at 0700, so the later 65534 and 0755 can only come from the
  // call.
  chmod((home + "/.local/state/log/Nimbrel/Hxa").c_str(), 0700);
  // 1234 is neither root nor the console user. This folder lies above Hxa, so the walk must pass
  // through it unchanged and still hand over what is below.
  ASSERT_EQ(chown((home + "/.local/state/log/Nimbrel").c_str(), 1234, 1234), 0);
  ASSERT_EQ(chown((home + "/.local").c_str(), 1234, 1234), 0);
  ASSERT_TRUE(prepareEngineLogFolder(home, owner));
  EXPECT_EQ(ownerOf(home + "/.local/state/log/Nimbrel/Hxa").uid, 65534u);
  EXPECT_EQ(ownerOf(home + "/.local/state/log/Nimbrel/Hxa").mode, 0755u);
  EXPECT_EQ(ownerOf(home + "/.local/state/log/Nimbrel").uid, 1234u);
  EXPECT_EQ(ownerOf(home + "/.local").uid, 1234u);
  // The logs folder existed already and belongs to root: the user's own folder is not taken over
  EXPECT_EQ(ownerOf(home + "/.local/state/log").uid, 0u);
}

TEST_F(LogFolderAsRoot, WithoutConsoleUserNothingChangesHands) {
  LogFolderOwner none;
  // Without a known owner the folders are still created and the call succeeds; they simply stay
  // with root.
  ASSERT_TRUE(prepareEngineLogFolder(home, none));
  EXPECT_EQ(ownerOf(engineLogFolder(home)).uid, 0u);
}

// Catches: segment buffers unmapped on release and mapped (and faulted in) afresh for the next
// segment once more readers run than the cache keeps.
TEST(SegmentBuffers, EveryReadersBlockIsReusedNotRemapped) {
  for (uint32_t readers : {1u, 8u, 12u}) {
    DownloadGlobalData g;
    g.settings.segmentSize = 65536;
    // The cache is told the number of readers up front; the loop's larger counts check that it
    // keeps that many blocks.
    g.keepSegmentBuffersFor(readers);
    {
      std::vector<SegmentBuffer> held;
      // All buffers are held at the same time, so each reader needs a block of its own. They are
      // released together at the end of the scope.
      for (uint32_t i = 0; i < readers; ++i) held.push_back(g.allocateSegmentBuffer(65536));
      for (const SegmentBuffer& b : held) {
        ASSERT_TRUE(b);
        // Marks the first and the last byte of the 65536, so both ends of the block can be
        // recognised later.
        b[0] = b[65535] = 0x5a;
      }
    }
    // A fresh mapping is all zeros; a kept block still holds its last use's bytes.
    std::vector<SegmentBuffer> again;
    for (uint32_t i = 0; i < readers; ++i) again.push_back(g.allocateSegmentBuffer(65536));
    for (const SegmentBuffer& b : again) {
      ASSERT_TRUE(b);
      EXPECT_EQ(b[0], 0x5a) << readers << " readers";
      EXPECT_EQ(b[65535], 0x5a) << readers << " readers";
    }
  }
}

}  // namespace

// The one tree copy: the package's folder copy and FileUtils::CopyFile differ only in its options.
#include "trellutils/tree_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary) << text;
  ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// src/ file (setuid, 04754), sub/ (0775) with deep (0640), a link, lost+found/ and a FIFO.
fs::path sourceTree(const fs::path& dir, bool withFifo) {
  const fs::path src = dir / "src";
  fs::create_directories(src / "sub");
  fs::create_directories(src / "lost+found");
  put(src / "file", std::string(100000, 'f'), 04754);
  put(src / "sub/deep", "deep", 0640);
  put(src / "lost+found/x", "x", 0600);
  chmod((src / "sub").c_str(), 0775);
  fs::create_symlink("../file", src / "sub/link");
  if (withFifo) {
    EXPECT_EQ(mkfifo((src / "sub/fifo").c_str(), 0600), 0);
  }
  return src;
}

// The setuid source never outlives the test: the build tree is checked for such files.
struct Scratch {
  fs::path dir;
  explicit Scratch(const char* name) : dir(trelltest::freshScratch("/tmp", name)) {}
  ~Scratch() { fs::remove_all(dir); }
};

bool copy(const fs::path& from, const fs::path& to, const trell::TreeCopy& how) {
  const int f = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int t = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = trell::copyTreeAt(f, t, how);
  close(f);
  close(t);
  return ok;
}

}  // namespace

// Catches: a special file copied, waited on or taken for success where the caller wants it to
// fail; a left-out name copied; a failure inside a folder not told for the folder; modes that
// follow the umask where they must be exact, or ignore it where they must follow it; a setuid
// bit kept.
TEST(TreeCopy, OptionsDecideSpecialFilesSkippedNamesAndModes) {
  struct Case {
    const char* name;
    bool skipSpecial;
    bool exactModes;
    bool ok;
    std::vector<std::string> told;  // skipped: "name"; failed: "name errno"
    mode_t fileMode, subMode;       // 0: not there
  };
  const std::string einval = " " + std::to_string(EINVAL);
  const Case cases[] = {
      {"the package's copy", true, true, true, {"skipped fifo"}, 0754, 0775},
      {"a special file fails",
       false,
       true,
       false,
       {"failed fifo" + einval, "failed sub" + einval},
       0,
       0},
      // umask 027 below.
      {"modes as made", true, false, true, {"skipped fifo"}, 0750, 0750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scratch scratch("tree_copy/options");
    const fs::path& dir = scratch.dir;
    const fs::path src = sourceTree(dir, true);
    fs::create_directories(dir / "dst");
    std::vector<std::string> told;
    trell::TreeCopy how;
    how.skipNames = {"lost+found"};
    how.skipSpecialFiles = c.skipSpecial;
    how.exactModes = c.exactModes;
    how.skipped = [&](const char* name) { told.push_back(std::string("skipped ") + name); };
    how.failed = [&](const char* name, int error) {
      told.push_back(std::string("failed ") + name + " " + std::to_string(error));
    };
    const mode_t mask = umask(027);
    const bool ok = copy(src, dir / "dst", how);
    umask(mask);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(told, c.told);
    EXPECT_FALSE(trelltest::exists((dir / "dst/lost+found").string()));
    EXPECT_FALSE(trelltest::exists((dir / "dst/sub/fifo").string()));
    if (!c.ok) continue;
    EXPECT_EQ(modeOf(dir / "dst/file"), c.fileMode);
    EXPECT_EQ(modeOf(dir / "dst/sub"), c.subMode);
    EXPECT_EQ(trelltest::readAll(dir / "dst/file"), std::string(100000, 'f'));
    EXPECT_EQ(trelltest::readAll(dir / "dst/sub/deep"), "deep");
    EXPECT_EQ(fs::read_symlink(dir / "dst/sub/link"), "../file");
  }
}

// Catches: an item copy that follows a link at its source, writes into what is already at the
// destination, or cannot take a folder named with a trailing slash.
TEST(TreeCopy, OneItemAtAPath) {
  const Scratch scratch("tree_copy/item");
  const fs::path& dir = scratch.dir;
  const fs::path src = sourceTree(dir, false);
  fs::create_symlink(src / "file", dir / "link");
  const trell::TreeCopy how;
  ASSERT_TRUE(trell::copyItem((dir / "link").string(), (dir / "copied-link").string(), how));
  EXPECT_EQ(fs::read_symlink(dir / "copied-link"), src / "file");
  ASSERT_TRUE(trell::copyItem(src.string() + "/", (dir / "copy").string(), how));
  EXPECT_EQ(trelltest::readAll(dir / "copy/sub/deep"), "deep");
  EXPECT_EQ(trelltest::readAll(dir / "copy/lost+found/x"), "x");

  put(dir / "taken", "mine", 0600);
  errno = 0;
  EXPECT_FALSE(trell::copyItem((src / "file").string(), (dir / "taken").string(), how));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(trelltest::readAll(dir / "taken"), "mine");
  errno = 0;
  EXPECT_FALSE(trell::copyItem((dir / "none").string(), (dir / "x").string(), how));
  EXPECT_EQ(errno, ENOENT);
}

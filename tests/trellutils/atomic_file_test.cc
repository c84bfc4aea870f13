// A file replaced whole or not at all: whatever step fails, the old file stays as it was and no
// temporary is left beside it.
#include "trellutils/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

// Catches: a temporary left behind, or the old file cut or replaced, when a write, the rename or
// the opening fails, or when the file is never committed.
TEST(AtomicFileWriter, AFailedStepLeavesTheOldFileAndNoTemporary) {
  const std::string data = trelltest::randomBytes(50000, 5);
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;  // beside the target "t" holding "old"
    std::function<bool(trell::AtomicFileWriter& w, const fs::path& dir)> steps;
    int error;
  };
  const Case cases[] = {
      {"a write fails", nullptr,
       [&](trell::AtomicFileWriter& w, const fs::path& dir) {
         if (!w.open((dir / "t").string())) return true;
         // Past the limit a write fails with EFBIG rather than raising SIGXFSZ.
         struct rlimit previous;
         getrlimit(RLIMIT_FSIZE, &previous);
         struct rlimit limit = previous;
         limit.rlim_cur = 1000;
         auto handler = signal(SIGXFSZ, SIG_IGN);
         setrlimit(RLIMIT_FSIZE, &limit);
         const bool wrote = w.write(data.data(), data.size());
         setrlimit(RLIMIT_FSIZE, &previous);
         signal(SIGXFSZ, handler);
         return wrote && w.commit();
       },
       EFBIG},
      {"the rename fails", [](const fs::path& dir) { fs::create_directories(dir / "t2/inside"); },
       [&](trell::AtomicFileWriter& w, const fs::path& dir) {
         // A folder that is not empty cannot be replaced by a file.
         return w.open((dir / "t2").string()) && w.write(data.data(), data.size()) && w.commit();
       },
       EISDIR},
      {"the folder is missing", nullptr,
       [&](trell::AtomicFileWriter& w, const fs::path& dir) {
         return w.open((dir / "none/t").string());
       },
       ENOENT},
      {"the name is not a plain one", nullptr,
       [&](trell::AtomicFileWriter& w, const fs::path& dir) {
         const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         const bool ok = w.openAt(folder, "sub/t", 0644);
         close(folder);
         return ok;
       },
       EINVAL},
      {"never committed", nullptr,
       [&](trell::AtomicFileWriter& w, const fs::path& dir) {
         return !(w.open((dir / "t").string()) && w.write(data.data(), data.size()));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = trelltest::freshScratch("/tmp", "atomic_file/fails");
    put(dir / "t", "old");
    if (c.prepare) c.prepare(dir);
    const std::set<std::string> before = namesIn(dir);
    {
      trell::AtomicFileWriter writer;
      EXPECT_FALSE(c.steps(writer, dir));
      EXPECT_EQ(writer.error(), c.error);
    }
    EXPECT_EQ(namesIn(dir), before);
    EXPECT_EQ(trelltest::readAll(dir / "t"), "old");
  }
}

// Catches: a file whose mode follows the umask, a reader that could see it half written (the
// target is replaced by a rename, so a descriptor open on the old file keeps the old bytes), and
// a file made for another user that stays root's.
TEST(AtomicFileWriter, ReplacesTheFileWholeWithItsModeAndOwner) {
  const fs::path dir = trelltest::freshScratch("/tmp", "atomic_file/replaces");
  put(dir / "t", "old");
  const int old = open((dir / "t").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  const mode_t mask = umask(077);
  const bool written = trell::writeFileAtomically((dir / "t").string(), "new text");
  umask(mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(trelltest::readAll(dir / "t"), "new text");
  char buffer[8] = {};
  EXPECT_EQ(read(old, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer), "old");
  close(old);
  struct stat st;
  ASSERT_EQ(stat((dir / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"t"});

  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  trell::AtomicFileWriter writer;
  ASSERT_TRUE(writer.openAt(folder, "u", 0600, std::make_pair(uid_t(65534), gid_t(65534))));
  ASSERT_TRUE(writer.write("id", 2));
  ASSERT_TRUE(writer.commit());
  close(folder);
  ASSERT_EQ(stat((dir / "u").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(trelltest::readAll(dir / "u"), "id");
}

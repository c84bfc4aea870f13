// The installer program on a full volume: whichever step meets it (the library's download, its
// unpacking, its copy for the signature check, the install) the run ends with the disk-full
// status and the system's error in its log, and a rerun once room is made completes.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/small_volume.h"

namespace {

using e2e::Installation;
using e2e::pki;
using e2e::SmallVolume;
namespace fs = std::filesystem;

struct DiskCase {
  const char* name;
  // Where the small volume goes, in the run's prefix.
  std::function<std::string(Installation&)> where;
  size_t volumeBytes;
  size_t freeBytes;
  bool shared;     // the volume is the temporary folder
  size_t padding;  // of the library's package
  bool libraryBesideBundle;
  // A line the log must hold: the system's error text of the failed write.
  const char* logged;
};

class DiskFull : public ::testing::TestWithParam<DiskCase> {};

// Catches: a full disk reported as a download failure (201), as a failed extraction, as an
// unsigned library (42) or as a successful install; a log that does not say the disk was full;
// and a rerun that does not complete once there is room.
TEST_P(DiskFull, EndsWith208AndARerunWithRoomCompletes) {
  ASSERT_TRUE(pki().ok);
  const DiskCase& c = GetParam();
  Installation::Options options;
  options.slowPackagePadding = c.padding;
  Installation run(trelltest::freshScratch("/tmp", std::string("disk/") + c.name).string(), pki(),
                   options);
  ASSERT_TRUE(run.prepare()) << run.error;
  if (c.libraryBesideBundle) {
    const std::string beside = fs::path(run.bundle()).parent_path() / "TovinJex.dylib";
    ASSERT_TRUE(e2e::copyFile(Installation::standin("v2"), beside));
    ASSERT_TRUE(pki().sign(beside, "maker"));
  }
  // The temporary folder stays sticky and open to all, a folder root installs into does not.
  SmallVolume volume(c.where(run), c.volumeBytes, c.shared ? "1777" : "0755");
  if (!volume.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.why;
  ASSERT_TRUE(volume.leave(c.freeBytes));

  const e2e::RunResult full = run.run({"--mode=silent"});
  std::string log;
  for (const std::string& file : e2e::logFilesUnder(run.root)) log += trelltest::readAll(file);
  // The install manager keeps its own record.
  log += trelltest::readAll(run.libraryRecord());
  EXPECT_EQ(full.exitCode, 208) << full.stderrText << log;
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";

  volume.makeRoom();
  const e2e::RunResult again = run.run({"--mode=silent"});
  EXPECT_EQ(again.exitCode, 0) << again.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_TRUE(trelltest::readAll(run.installedLibrary()) ==
              trelltest::readAll(Installation::standin("v2")));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: a disk that fills while the package comes logged in codes alone ("errotType = -30
// extendedErrorCode = 28", "the fileS job (N) failed to execute"), which a reader has to look up:
// the download log and the workflow log each say it in the system's words.
TEST(DiskFullMidway, BothLogsSayItInTheSystemsWords) {
  ASSERT_TRUE(pki().ok);
  Installation::Options options;
  // About half a minute at nginx's limited rate: the disk fills long before the package is in.
  options.slowPackagePadding = 2 << 20;
  Installation run(trelltest::freshScratch("/tmp", "disk/Midway").string(), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  SmallVolume volume(run.root + "/tmp", 32 << 20, "1777");
  if (!volume.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.why;
  const pid_t installer = run.spawn(run.executable(), {"--mode=silent"}, "installer.out");
  ASSERT_GT(installer, 0);
  // The package's file is made and sized (the room for it was found), its first bytes not yet
  // written.
  auto sized = [&run] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(run.root + "/tmp", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "jex.zip.kivdownload" && it->file_size(ec) > 0 && !ec)
        return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  while (!sized() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(volume.leave(0));
  EXPECT_EQ(run.waitFor(installer), 208) << trelltest::readAll(run.root + "/installer.out");
  for (const std::string& log : {run.dlmLog(), run.hxaLog()}) {
    SCOPED_TRACE(log);
    EXPECT_NE(trelltest::readAll(log).find("No space left on device"), std::string::npos)
        << trelltest::readAll(log);
  }
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

std::string temporaryFolder(Installation& run) { return run.root + "/tmp"; }
std::string installFolder(Installation& run) { return run.desktopCommon() + "/Core"; }

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, DiskFull,
    ::testing::Values(
        // The package does not fit beside what the run already wrote.
        DiskCase{"Download", temporaryFolder, 8 << 20, 1 << 20, true, 2 << 20, false,
                 "No space left on device"},
        // The package fits, what it unpacks to does not.
        DiskCase{"Extraction", temporaryFolder, 4 << 20, 1600 << 10, true, 1 << 20, false,
                 "No space left on device"},
        // Nothing is downloaded: the library's private copy is the first large write.
        DiskCase{"SignatureCopy", temporaryFolder, 1 << 20, 16 << 10, true, 0, true,
                 "No space left on device"},
        // Everything before the install fits; the install manager's own copy does not.
        DiskCase{"Install", installFolder, 1 << 20, 16 << 10, false, 0, false,
                 "No space left on device"}),
    [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

}  // namespace

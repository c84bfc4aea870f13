// Temporary folders, removal, and the sweep of work folders earlier runs left.
#include "app/startup_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/qar_session_proxy.h"
#include "packagedownload/package_download.h"
#include "packagedownload/pdm_instance.h"
#include "platform/console_user.h"
#include "platform/process.h"
#include "qar_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

// --- folders and removal ------------------------------------------------------------------------

TEST(StartupFolders, UniqueTempFolderIsOursAndPrivate) {
  std::string a, b;
  ASSERT_TRUE(createUniqueTempFolder(a));
  ASSERT_TRUE(createUniqueTempFolder(b));
  EXPECT_NE(a, b) << "two runs sharing one folder";
  EXPECT_EQ(a.rfind(platform::underRoot("/tmp") + "/", 0), 0u) << a;
  struct stat st;
  ASSERT_EQ(lstat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a run folder others could write into";
  fs::remove_all(a);
  fs::remove_all(b);
}

TEST(StartupFolders, FixedPaths) {
  std::string p;
  ASSERT_TRUE(getTempFolderPath(p));
  EXPECT_EQ(p, platform::underRoot("/tmp") + "/");
  ASSERT_TRUE(getLaunchAgentsFolderPath(p));
  EXPECT_EQ(p, platform::underRoot("/etc/xdg/autostart") + "/");
  ASSERT_TRUE(getNimbrelFolderPath(p));
  EXPECT_EQ(p, platform::underRoot("/opt/Utilities") + "/Tovin Nimbrel");
  ASSERT_TRUE(getLarkspanFolderPath(p));
  EXPECT_EQ(p, platform::underRoot("/opt/Utilities") + "/Tovin Larkspan");
  std::string uuid;
  ASSERT_TRUE(createUUIDString(uuid));
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_FALSE(fileExistsAtPath(nullptr));
}

TEST(StartupFolders, RemoveFileAtPath) {
  fs::path dir = qartest::scratch("remove");
  int code = 0;
  EXPECT_TRUE(removeFileAtPath("", code));
  EXPECT_EQ(code, -80) << "an empty path must set -80";
  code = 0;
  EXPECT_TRUE(removeFileAtPath((dir / "missing").string(), code)) << "nothing there is success";
  EXPECT_EQ(code, 0);
  qartest::writeFile(dir / "victim" / "keep.txt", "keep");
  qartest::writeFile(dir / "tree" / "a" / "b.txt", "x");
  fs::create_symlink(dir / "victim", dir / "tree" / "link");
  EXPECT_TRUE(removeFileAtPath((dir / "tree").string(), code));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "victim" / "keep.txt")) << "removal followed a link";
}

namespace {

// Catches: a sweep that removes a live run's folder, follows a link planted under our name,
// takes a folder of someone else's or of another name, or leaves a killed run's folder.
TEST(StaleWorkFolders, OnlyUnlockedFoldersOfRootsRunsGo) {
  if (geteuid() != 0) GTEST_SKIP() << "the sweep is root's only";
  const fs::path tmp = trelltest::freshScratch("/tmp", "stale-work-folders");
  const fs::path outside = trelltest::freshScratch("/tmp", "stale-work-folders-outside");
  auto make = [&](const std::string& name) {
    fs::create_directories(tmp / name);
    std::ofstream(tmp / name / "partial.pkg") << "partial";
    return tmp / name;
  };
  const std::string killed = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string killedMaking = ".1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string live = "2A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string others = "3A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string link = "4A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-abC123";
  const std::string lowerCase = "5a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9-abC123";
  make(killed);
  make(killedMaking);
  // Made long ago: a folder still being made is left alone for a while.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(tmp / killedMaking, old);
  make(live);
  make(others);
  make(lowerCase);
  std::ofstream(outside / "keep") << "keep";
  fs::create_directory_symlink(outside, tmp / link);
  ASSERT_EQ(chown((tmp / others).c_str(), 65534, 65534), 0);
  const int held = ::open((tmp / live).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(removeStaleWorkFolders(tmp.string()), 2);
  ::close(held);
  EXPECT_FALSE(fs::exists(tmp / killed));
  EXPECT_FALSE(fs::exists(tmp / killedMaking));
  EXPECT_TRUE(fs::exists(tmp / live / "partial.pkg"));
  EXPECT_TRUE(fs::exists(tmp / others / "partial.pkg"));
  EXPECT_TRUE(fs::exists(tmp / lowerCase / "partial.pkg"));
  EXPECT_TRUE(fs::is_symlink(tmp / link));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  // Our own folder is locked for as long as we run: a second sweep leaves it.
  std::string mine;
  ASSERT_TRUE(createUniqueTempFolder(mine));
  EXPECT_EQ(removeStaleWorkFolders(fs::path(mine).parent_path().string()), 0);
  EXPECT_TRUE(fs::is_directory(mine));
  fs::remove_all(mine);
}

// Catches: a package download's work folder that the start-up sweep of a run holding the
// install lock takes for a killed run's and removes while the download writes into it: the lock
// the download holds must be one the sweep honours, whatever the order of the run's steps.
TEST(StaleWorkFolders, APackageDownloadsFolderIsNeverSwept) {
  if (geteuid() != 0) GTEST_SKIP() << "the sweep is root's only";
  namespace pdm = tovin::PackageDownloadManager;
  const fs::path location = trelltest::freshScratch("/tmp", "swept-download");
  pdm::PdmInstance* download = nullptr;
  pdm::createPdmInstance(&download);
  pdm::PdmInitParams params;
  params.initData.operationType = pdm::ManifestPackage;
  params.initData.initiatorUrl = "http://127.0.0.1:9/pkg/manifest.xml";
  params.initData.operationLocation = location.string();
  ASSERT_EQ(pdm::initPdmInstance(&download, params), 0);
  ASSERT_TRUE(pdm::prepareOperationFolders(download));
  const std::string folder = download->context.downloadFolder;
  { std::ofstream(folder + "/manifest.xml") << "<manifest/>"; }

  EXPECT_EQ(removeStaleWorkFolders(fs::path(folder).parent_path().string()), 0);
  EXPECT_TRUE(fs::exists(folder + "/manifest.xml")) << "the live download's folder was swept";
  pdm::destroyPdmInstance(&download);
  EXPECT_FALSE(fs::exists(folder));
}

// Catches: pipe pairs that runs killed during the helper handshake left in the temporary folder
// for ever, and a sweep that removes a pair a live run or helper still uses, somebody else's
// FIFO, a link, or a file of another name.
TEST(StaleBridgePipes, OnlyUnusedPairsOfRootsRunsGo) {
  if (geteuid() != 0) GTEST_SKIP() << "the sweep is root's only";
  const fs::path tmp = trelltest::freshScratch("/tmp", "stale-bridge-pipes");
  const fs::path outside = trelltest::freshScratch("/tmp", "stale-bridge-pipes-outside");
  auto fifo = [&](const std::string& name) {
    EXPECT_EQ(mkfifo((tmp / name).c_str(), 0600), 0) << name;
    return tmp / name;
  };
  const std::string killed = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  const std::string waiting = "1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  const std::string others = "2A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  const std::string link = "3A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  const std::string lowerCase = "4a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  const std::string file = "5A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  fifo(killed + "_IN");
  fifo(killed + "_OUT");
  // A run waiting for its helper holds its read end open; the other side is nobody's yet.
  const fs::path waitingIn = fifo(waiting + "_IN");
  fifo(waiting + "_OUT");
  const int reader = ::open(waitingIn.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(chown(fifo(others + "_IN").c_str(), 65534, 65534), 0);
  EXPECT_EQ(mkfifo((outside / "target").c_str(), 0600), 0);
  fs::create_symlink(outside / "target", tmp / (link + "_IN"));
  fifo(lowerCase + "_OUT");
  std::ofstream(tmp / (file + "_IN")) << "not a pipe";

  EXPECT_EQ(removeStaleBridgePipes(tmp.string()), 2);
  ::close(reader);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / (killed + "_IN"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / (killed + "_OUT"))));
  for (const std::string& kept : {waiting + "_IN", waiting + "_OUT", others + "_IN", link + "_IN",
                                  lowerCase + "_OUT", file + "_IN"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / kept))) << kept;
  EXPECT_TRUE(fs::exists(fs::symlink_status(outside / "target")));
}

}  // namespace

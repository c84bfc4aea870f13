// End to end through the handle API against nginx on loopback: whole files of several shapes,
// a download killed mid-way and resumed from its meta file, and a file replaced between runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "download/kivd_file_manager.h"
#include "platform/process.h"
#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"

namespace {

using enginetest::Download;
using enginetest::RangeNginx;

struct Shape {
  const char* name;
  size_t size;
  uint32_t segment;
  uint32_t connections;
};

class EngineNginxShapes : public ::testing::TestWithParam<Shape> {};

// Catches: a wrong last segment, an off-by-one range, a lost piece, a file reported complete
// before its bytes are in place, notifications out of order, and leftovers of the download.
TEST_P(EngineNginxShapes, DownloadsWholeFileInPlace) {
  const Shape shape = GetParam();
  dletest::TempDir www;
  dletest::TempDir out;
  const std::string body = enginetest::randomBytes(shape.size, static_cast<uint32_t>(shape.size));
  testsupport::writeFile(www.file("f.bin"), body);
  RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready) << nginx.error();

  Download d;
  ASSERT_EQ(0, d.init(nginx.url("f.bin"), out.path(), "f.bin", [&](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = shape.segment;
    in.preferences.connectionCount = shape.connections;
  }));
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
  ASSERT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
  ASSERT_EQ(0, dle::stopFileDownloader(d.handle));

  EXPECT_EQ(out.path() + "/f.bin", d.recorder.completedPath);
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == body) << "content differs";
  EXPECT_FALSE(enginetest::exists(out.file("f.bin.kivdownload")));
  EXPECT_FALSE(enginetest::exists(out.file("f.bin.kivdownload.kivd")));

  const std::vector<int> types = d.recorder.typeList();
  auto at = [&](int t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  EXPECT_LT(at(dle::DLE_NOTIFY_ETAG), at(dle::DLE_NOTIFY_STARTED));
  EXPECT_LT(at(dle::DLE_NOTIFY_STARTED), at(dle::DLE_NOTIFY_FILE_COMPLETE));
  EXPECT_EQ(1, std::count(types.begin(), types.end(), dle::DLE_NOTIFY_FILE_COMPLETE));
  EXPECT_EQ(0, std::count(types.begin(), types.end(), dle::DLE_NOTIFY_ERROR));
  for (size_t i = at(dle::DLE_NOTIFY_FILE_COMPLETE) + 1; i < types.size(); ++i) {
    EXPECT_EQ(dle::DLE_NOTIFY_PROGRESS, types[i]);
  }
  ASSERT_FALSE(d.recorder.progress.empty());
  EXPECT_EQ(dle::kDownloadStateComplete, d.recorder.progress.back().downloadState);
  EXPECT_EQ(shape.size, d.recorder.progress.back().bytesWritten);
  // Progress never goes back while the file downloads.
  uint64_t last = 0;
  for (const auto& p : d.recorder.progress) {
    EXPECT_GE(p.bytesWritten, last);
    last = p.bytesWritten;
  }
}

// Catches: the connection the size request and the range probe used, dropped by the first
// worker (their exchange left unfinished), which costs every download a new handshake.
TEST(EngineNginxConnections, OneConnectionServesTheSizeRequestTheProbeAndTheRun) {
  dletest::TempDir www;
  dletest::TempDir out;
  const std::string body = enginetest::randomBytes(3 * 65536 + 17, 41);
  testsupport::writeFile(www.file("f.bin"), body);
  RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready) << nginx.error();
  Download d;
  ASSERT_EQ(0, d.init(nginx.url("f.bin"), out.path(), "f.bin", [](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = 65536;
    in.preferences.connectionCount = 1;
  }));
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
  ASSERT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
  ASSERT_EQ(0, dle::stopFileDownloader(d.handle));
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == body);
  ASSERT_GE(nginx.log().size(), 3u);
  EXPECT_EQ(1u, nginx.connections());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EngineNginxShapes,
    ::testing::Values(Shape{"empty", 0, 65536, 4}, Shape{"one_byte", 1, 65536, 4},
                      Shape{"one_segment", 65536, 65536, 4},
                      Shape{"ten_mib_plus_one", 10 * 1024 * 1024 + 1, 65536, 12}),
    [](const auto& info) { return std::string(info.param.name); });

// A separate process downloads until it is killed; this one resumes its download.
TEST(EngineResumeChild, DISABLED_Run) {
  const char* url = getenv("DLE_CHILD_URL");
  if (!url) GTEST_SKIP() << "runs only as the child of KillAndResume";
  Download d;
  ASSERT_EQ(0, d.init(url, getenv("DLE_CHILD_FOLDER"), "big.bin", [](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = 262144;
    in.preferences.connectionCount = 4;
  }));
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  d.recorder.waitEnd(std::chrono::seconds(120));
  _exit(0);
}

std::map<std::string, uint64_t> rangedBytes(const std::vector<std::string>& lines, size_t from) {
  std::map<std::string, uint64_t> out;
  for (size_t i = from; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string method, uri, range, status;
    uint64_t bytes = 0;
    in >> method >> uri >> range >> status >> bytes;
    if (method == "GET" && status == "206") out[range] += bytes;
  }
  return out;
}

// Catches: a resume that fetches again what is on disk, or trusts counters it should not.
TEST(EngineNginx, KillMidDownloadThenResumeFetchesOnlyMissingRanges) {
  constexpr size_t kSize = 4 * 1024 * 1024;
  constexpr uint32_t kSegment = 262144;
  dletest::TempDir www;
  dletest::TempDir out;
  const std::string body = enginetest::randomBytes(kSize, 77);
  testsupport::writeFile(www.file("big.bin"), body);
  RangeNginx nginx(www.path(), "    limit_rate 512k;\n");
  ASSERT_TRUE(nginx.ready) << nginx.error();

  const std::string exe = platform::ownExecutable();
  ASSERT_FALSE(exe.empty());
  setenv("DLE_CHILD_URL", nginx.url("big.bin").c_str(), 1);
  setenv("DLE_CHILD_FOLDER", out.path().c_str(), 1);
  pid_t child = testsupport::spawn(
      {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=EngineResumeChild.DISABLED_Run"});
  unsetenv("DLE_CHILD_URL");
  unsetenv("DLE_CHILD_FOLDER");
  ASSERT_GT(child, 0);

  // Killed once a few segments are recorded as done.
  const std::string meta = out.file("big.bin.kivdownload.kivd");
  auto recordedBytes = [&]() {
    dle::KivDFileManager m;
    uint64_t total = 0;
    if (!enginetest::exists(meta) || !m.init(meta)) return total;
    for (uint32_t i = 0; i < kSize / kSegment; ++i) {
      uint32_t v = 0;
      if (m.readSegmentCount(i, v, kSegment)) total += v;
    }
    return total;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (recordedBytes() < kSize / 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const uint64_t onDisk = recordedBytes();
  ASSERT_GE(onDisk, kSize / 4);
  ASSERT_LT(onDisk, kSize) << "the child finished before it could be killed";
  // nginx logs the child's cut requests only once it notices them: wait for the log to settle.
  size_t logMark = nginx.log().size();
  for (auto quietSince = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - quietSince < std::chrono::seconds(1);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = nginx.log().size();
    if (now != logMark) {
      logMark = now;
      quietSince = std::chrono::steady_clock::now();
    }
  }

  Download d;
  ASSERT_EQ(0, d.init(nginx.url("big.bin"), out.path(), "big.bin", [](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = kSegment;
    in.preferences.connectionCount = 4;
  }));
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(120)));
  ASSERT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
  dle::stopFileDownloader(d.handle);
  EXPECT_TRUE(trelltest::readAll(out.file("big.bin")) == body);

  uint64_t fetched = 0;
  for (const auto& [range, bytes] : rangedBytes(nginx.log(), logMark)) {
    if (bytes == 2) continue;  // the byte-range probe
    fetched += bytes;
  }
  // Exactly what the meta file did not record, no more.
  EXPECT_EQ(kSize - onDisk, fetched);
}

// Catches: a resume that mixes the old file's bytes into the new one.
TEST(EngineNginx, FileReplacedBetweenRunsStartsAfresh) {
  constexpr size_t kSize = 2 * 1024 * 1024;
  dletest::TempDir www;
  dletest::TempDir out;
  const std::string first = enginetest::randomBytes(kSize, 1);
  const std::string second = enginetest::randomBytes(kSize, 2);
  testsupport::writeFile(www.file("r.bin"), first);
  RangeNginx nginx(www.path(), "    limit_rate 256k;\n");
  ASSERT_TRUE(nginx.ready) << nginx.error();
  auto prefs = [](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = 65536;
    in.preferences.connectionCount = 4;
  };
  {
    Download d;
    ASSERT_EQ(0, d.init(nginx.url("r.bin"), out.path(), "r.bin", prefs));
    ASSERT_EQ(0, dle::startFileDownloader(d.handle));
    ASSERT_TRUE(d.recorder.waitProgress(256 * 1024, std::chrono::seconds(60)));
    dle::stopFileDownloader(d.handle);
  }
  ASSERT_TRUE(enginetest::exists(out.file("r.bin.kivdownload.kivd")));
  testsupport::writeFile(www.file("r.bin"), second);
  // Same size, another time: nginx gives it another ETag.
  struct utimbuf times {
    1000000000, 1000000000
  };
  utime(www.file("r.bin").c_str(), &times);

  Download d;
  ASSERT_EQ(0, d.init(nginx.url("r.bin"), out.path(), "r.bin", prefs));
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(120)));
  ASSERT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
  dle::stopFileDownloader(d.handle);
  EXPECT_TRUE(trelltest::readAll(out.file("r.bin")) == second);
}

}  // namespace

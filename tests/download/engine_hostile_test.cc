// End to end through the handle API: a single stream cut into many chunks, a single stream onto
// a full disk, and server URLs the engine must refuse before it sends anything.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"

namespace {

using enginetest::Download;
using enginetest::RangeNginx;

constexpr uint32_t kChunk = 65536;

// Catches: a chunk's write counted only after it was queued, so that the serializer brings the
// count of remaining pieces to 0 mid-stream and the monitor throws the download away as
// incomplete. Every chunk boundary is a chance for that race. On one CPU the serializer, woken
// by the queued chunk, runs before the worker goes on, which makes the race show in most runs.
TEST(EngineSingleStream, ManyChunksAlwaysComplete) {
  dletest::TempDir www;
  const std::string body = enginetest::randomBytes(160 * kChunk + 77, 99);
  testsupport::writeFile(www.file("f.bin"), body);
  RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready) << nginx.error();
  // The engine's threads inherit this thread's affinity.
  cpu_set_t saved;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  struct Restore {
    cpu_set_t* set;
    ~Restore() { sched_setaffinity(0, sizeof *set, set); }
  } restore{&saved};
  for (int run = 0; run < 12; ++run) {
    dletest::TempDir out;
    Download d;
    ASSERT_EQ(0, d.init(nginx.url("f.bin"), out.path(), "f.bin", [](dle::DLEInputStruct& in) {
      in.preferences.singleStream = true;
      in.preferences.addCompressionHeader = false;
      in.preferences.segmentSize = kChunk;
    }));
    ASSERT_EQ(0, dle::startFileDownloader(d.handle));
    ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
    ASSERT_TRUE(d.recorder.completed())
        << "run " << run << ": " << d.lastError().errorType << " " << d.lastError().errorMessage;
    dle::stopFileDownloader(d.handle);
    ASSERT_TRUE(trelltest::readAll(out.file("f.bin")) == body) << "run " << run;
  }
}

// A tmpfs far smaller than the file, where mounting is permitted.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mountPoint = scratch.file("mnt");
    std::filesystem::create_directories(mountPoint);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
      GTEST_SKIP() << "tmpfs mount not permitted: " << strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
  }
  dletest::TempDir scratch;
  std::string mountPoint;
  bool mounted = false;
};

// Catches: a write that failed for lack of room reported as an incomplete file (not
// recoverable) instead of a full disk, because completion looked before the write error.
TEST_F(FullDisk, SingleStreamReportsDiskFull) {
  dletest::TempDir www;
  testsupport::writeFile(www.file("f.bin"), enginetest::randomBytes(2 << 20, 5));
  RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready) << nginx.error();
  Download d;
  ASSERT_EQ(0, d.init(nginx.url("f.bin"), mountPoint, "f.bin", [](dle::DLEInputStruct& in) {
    in.preferences.singleStream = true;
    in.preferences.addCompressionHeader = false;
    in.preferences.segmentSize = kChunk;
  }));
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
  dle::stopFileDownloader(d.handle);
  EXPECT_FALSE(d.recorder.completed());
  const std::vector<dle::DLEErrorInfo> errors = d.recorder.errorList();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(dle::ERROR_OUTPUT_DISK_FULL, errors.front().errorType) << errors.front().errorMessage;
  EXPECT_TRUE(errors.front().isRecoverable);
  EXPECT_FALSE(enginetest::exists(mountPoint + "/f.bin"));
}

struct UrlCase {
  const char* url;
  bool accepted;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class EngineServerUrls : public ::testing::TestWithParam<UrlCase> {};

// Catches: other schemes spoken as HTTP to their port, and URLs without a host taken for a
// network failure the user may retry.
TEST_P(EngineServerUrls, OnlyHttpAndHttpsWithAHost) {
  const UrlCase c = GetParam();
  dletest::TempDir out;
  Download d;
  const int rc = d.init(c.url, out.path(), "f.bin");
  if (c.accepted) {
    EXPECT_EQ(0, rc);
    return;
  }
  EXPECT_NE(0, rc);
  const dle::DLEErrorInfo e = d.lastError();
  EXPECT_EQ(dle::ERROR_HTTP_INVALID_URL, e.errorType) << e.errorMessage;
  EXPECT_FALSE(e.isRecoverable);
  EXPECT_FALSE(e.errorMessage.empty());
  // Nothing to start.
  EXPECT_NE(0, dle::startFileDownloader(d.handle));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineServerUrls,
    ::testing::Values(UrlCase{"http://127.0.0.1:8080/dir/f.bin", true},
                      UrlCase{"https://example.invalid/f.bin", true},
                      UrlCase{"http://host/f.bin", true}, UrlCase{"ftp://127.0.0.1/f.bin", false},
                      UrlCase{"gopher://127.0.0.1:70/f.bin", false},
                      UrlCase{"dict://127.0.0.1:2628/f.bin", false},
                      UrlCase{"file:///etc/passwd", false}, UrlCase{"notaurl", false},
                      UrlCase{"http:///x", false}, UrlCase{"http://:80/x", false},
                      UrlCase{"http://host:port/x", false}, UrlCase{"http://host:99999/x", false},
                      UrlCase{"http://ho st/x", false}, UrlCase{"https:/host/x", false}));

}  // namespace

// What a lying server can make the engine put on disk: a document larger than its cap (declared
// or streamed without a length) and a declared size that would fill the volume.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"

namespace {

using enginetest::Download;
using testsupport::ScriptedConnection;
using testsupport::ScriptedRequest;

constexpr uint64_t kCap = 1u << 20;

// Bytes of a file in the folder, the engine's work file included; -1 when neither exists.
long long bytesOnDisk(const std::string& folder) {
  long long total = -1;
  for (const char* name : {"/doc.xml", "/doc.xml.kivdownload"}) {
    struct stat st;
    if (stat((folder + name).c_str(), &st) == 0)
      total = std::max<long long>(total, 0) + static_cast<long long>(st.st_blocks) * 512;
  }
  return total;
}

struct CapCase {
  const char* name;
  bool declaresFiveGigabytes;  // otherwise: no length, a body that never ends
  bool singleStream;
};

class DocumentCap : public ::testing::TestWithParam<CapCase> {};

// Catches: a declared Content-Length past the cap reserved or written at all, and a body
// without a length written on past the cap (5 GB into the temporary folder).
TEST_P(DocumentCap, LargerDocumentIsRefused) {
  const CapCase& c = GetParam();
  std::atomic<bool> stop{false};
  testsupport::ScriptedServer server([&](const ScriptedRequest& r, ScriptedConnection& conn) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (c.declaresFiveGigabytes) head += "Content-Length: 5000000000\r\nAccept-Ranges: bytes\r\n";
    head += "\r\n";
    if (!conn.send(head) || r.method == "HEAD") return;
    const std::string chunk(64 * 1024, 'x');
    // Ends only when the client goes away (or after far more than any cap).
    for (int i = 0; i < 16 * 1024 && !stop && conn.send(chunk); ++i) {
    }
    conn.close();
  });
  dletest::TempDir out;
  Download d;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/doc.xml";
  ASSERT_EQ(0, d.init(url, out.path(), "doc.xml", [&](dle::DLEInputStruct& in) {
    in.preferences.singleStream = c.singleStream;
    in.preferences.addCompressionHeader = false;
    in.preferences.maxFileBytes = kCap;
  }));
  const int started = dle::startFileDownloader(d.handle);
  if (started == 0) {
    EXPECT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
  }
  dle::stopFileDownloader(d.handle);
  stop = true;
  EXPECT_FALSE(d.recorder.completed());
  EXPECT_LE(bytesOnDisk(out.path()), static_cast<long long>(kCap)) << "written past the cap";
  EXPECT_FALSE(enginetest::exists(out.file("doc.xml")));
}

INSTANTIATE_TEST_SUITE_P(Engine, DocumentCap,
                         ::testing::Values(CapCase{"DeclaredFiveGigabytes", true, false},
                                           CapCase{"DeclaredFiveGigabytesOneStream", true, true},
                                           CapCase{"EndlessBodyOneStream", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches: a server size other than the one the caller knows (an asset's size in its manifest)
// reserved or written; the right size still downloads.
TEST(EngineExpectedSize, OnlyTheKnownSizeIsFetched) {
  dletest::TempDir www;
  const std::string body = enginetest::randomBytes(300000, 8);
  testsupport::writeFile(www.file("f.bin"), body);
  enginetest::RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready);
  for (const uint64_t expected :
       {uint64_t{299999}, uint64_t{300001}, uint64_t{1} << 40, uint64_t{300000}}) {
    SCOPED_TRACE(expected);
    dletest::TempDir out;
    Download d;
    ASSERT_EQ(0, d.init(nginx.url("f.bin"), out.path(), "f.bin", [&](dle::DLEInputStruct& in) {
      in.preferences.addCompressionHeader = false;
      in.preferences.expectedFileBytes = expected;
    }));
    if (dle::startFileDownloader(d.handle) == 0) {
      EXPECT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
    }
    dle::stopFileDownloader(d.handle);
    const bool right = expected == body.size();
    EXPECT_EQ(d.recorder.completed(), right);
    EXPECT_EQ(enginetest::exists(out.file("f.bin")), right);
    EXPECT_FALSE(enginetest::exists(out.file("f.bin.kivdownload")));
  }
}

// Catches: a declared size reserved although it would leave the volume (nearly) full; the
// margin is 5% of the volume, so a file of 97% of a small tmpfs must be refused at once.
TEST(EngineReservation, DeclaredSizeThatWouldFillTheDiskIsDiskFull) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  dletest::TempDir scratch;
  const std::string mountPoint = scratch.file("mnt");
  std::filesystem::create_directories(mountPoint);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
    GTEST_SKIP() << "tmpfs mount not permitted: " << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  dletest::TempDir www;
  testsupport::writeFile(www.file("f.bin"), enginetest::randomBytes(4 * 1024 * 1024 * 97 / 100, 3));
  enginetest::RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready);
  Download d;
  ASSERT_EQ(0, d.init(nginx.url("f.bin"), mountPoint, "f.bin", [](dle::DLEInputStruct& in) {
    in.preferences.addCompressionHeader = false;
  }));
  // Refused while the start prepares the file, or reported once it runs.
  dle::DLEErrorInfo error;
  if (dle::startFileDownloader(d.handle) == 0) {
    ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
    const std::vector<dle::DLEErrorInfo> errors = d.recorder.errorList();
    ASSERT_FALSE(errors.empty()) << "completed onto a nearly full disk";
    error = errors.front();
  } else {
    error = d.lastError();
  }
  dle::stopFileDownloader(d.handle);
  EXPECT_FALSE(d.recorder.completed());
  EXPECT_EQ(dle::ERROR_OUTPUT_DISK_FULL, error.errorType) << error.errorMessage;
  EXPECT_FALSE(enginetest::exists(mountPoint + "/f.bin"));
  EXPECT_FALSE(enginetest::exists(mountPoint + "/f.bin.kivdownload"));
}

}  // namespace

// What a lying server can make the engine put on disk: a document larger than its cap (declared
// or streamed without a length) and a declared size that would fill the volume.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"
#include "tests/support/gzip_body.h"
#include "tests/support/resident_peak.h"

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

// A tmpfs of its own for a test, removed with it; empty path when mounting is not permitted.
struct SmallVolume {
  explicit SmallVolume(const std::string& size) {
    mountPoint = scratch.file("mnt");
    std::filesystem::create_directories(mountPoint);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              ("size=" + size).c_str()) != 0) {
      why = strerror(errno);
      mountPoint.clear();
    }
  }
  ~SmallVolume() {
    if (!mountPoint.empty()) umount2(mountPoint.c_str(), MNT_DETACH);
  }
  uint64_t used() const {
    struct statvfs v {};
    statvfs(mountPoint.c_str(), &v);
    return static_cast<uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
  }
  dletest::TempDir scratch;
  std::string mountPoint;
  std::string why;
};

struct ReserveCase {
  const char* name;
  bool lying;  // declares 370 MB and sends 16 bytes of each range
  // A tmpfs of its own, whose use is measured; otherwise (no mount needed) the blocks the file
  // itself holds in the test's folder.
  bool ownVolume;
};

class EngineReserveAhead : public ::testing::TestWithParam<ReserveCase> {};

// Blocks held by the download's file (under either of its names) in `folder`.
uint64_t fileBlocks(const std::string& folder, const std::string& name) {
  uint64_t total = 0;
  for (const std::string& f : {name, name + ".kivdownload"}) {
    struct stat st {};
    if (::stat((folder + "/" + f).c_str(), &st) == 0)
      total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Catches: a declared size reserved whole before the first byte (370 MB of a 400 MB temporary
// folder taken for a 16-byte body). What the volume holds may run ahead of what was written by
// the segments in flight only.
TEST_P(EngineReserveAhead, DiskIsTakenAsDataArrives) {
  const ReserveCase& c = GetParam();
  std::unique_ptr<SmallVolume> volume;
  dletest::TempDir plain;
  if (c.ownVolume) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    volume = std::make_unique<SmallVolume>("400m");
    if (volume->mountPoint.empty()) GTEST_SKIP() << "tmpfs mount not permitted: " << volume->why;
  }
  const std::string folder = c.ownVolume ? volume->mountPoint : plain.path();
  auto used = [&] { return c.ownVolume ? volume->used() : fileBlocks(folder, "p.bin"); };
  constexpr uint32_t kSegmentBytes = 1u << 20;
  constexpr uint32_t kConnections = 4;
  const uint64_t declared = c.lying ? 370000000 : 48u << 20;
  const std::string honest = c.lying ? "" : enginetest::randomBytes(declared, 5);
  std::atomic<bool> stopping{false};
  testsupport::ScriptedServer server([&](const ScriptedRequest& r, ScriptedConnection& conn) {
    const std::string head = "ETag: \"r1\"\r\nAccept-Ranges: bytes\r\n";
    if (r.method == "HEAD") {
      conn.send("HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(declared) +
                "\r\n\r\n");
      return;
    }
    unsigned long long first = 0;
    unsigned long long last = 0;
    auto range = r.headers.find("range");
    if (range == r.headers.end() ||
        sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last) != 2) {
      return conn.close();
    }
    conn.send("HTTP/1.1 206 Partial Content\r\n" + head + "Content-Range: bytes " +
              std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(declared) +
              "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n");
    const bool probe = last - first == 1 && last == declared - 1;
    if (!c.lying || probe) {
      // At about 8 MiB/s a connection: slow enough to watch the volume fill.
      for (uint64_t at = first; at <= last && !stopping; at += 64 * 1024) {
        const uint64_t n = std::min<uint64_t>(64 * 1024, last + 1 - at);
        if (!conn.send(c.lying ? std::string(n, 'p') : honest.substr(at, n))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
      return;
    }
    conn.send(std::string(16, 'x'));
    conn.stall(std::chrono::seconds(30), stopping);
  });
  Download d;
  ASSERT_EQ(0, d.init("http://127.0.0.1:" + std::to_string(server.port) + "/p.bin", folder, "p.bin",
                      [&](dle::DLEInputStruct& in) {
                        in.preferences.segmentSize = kSegmentBytes;
                        in.preferences.connectionCount = kConnections;
                      }));
  const uint64_t empty = used();
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  // Segments being fetched, and those whose pieces wait for the serializer.
  const uint64_t ahead = (kConnections + 4) * uint64_t{kSegmentBytes};
  uint64_t worst = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(c.lying ? 4 : 60);
  while (std::chrono::steady_clock::now() < until && !d.recorder.completed()) {
    const uint64_t written = d.data().progress.bytesWritten;
    const uint64_t now = used() - empty;
    worst = std::max(worst, now > written ? now - written : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  dle::stopFileDownloader(d.handle);
  stopping = true;
  EXPECT_LE(worst, ahead) << "bytes on the volume ahead of those written";
  EXPECT_EQ(d.recorder.completed(), !c.lying);
  if (!c.lying) {
    EXPECT_TRUE(trelltest::readAll(folder + "/p.bin") == honest);
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineReserveAhead,
                         ::testing::Values(ReserveCase{"LyingDeclaredSize", true, true},
                                           ReserveCase{"HonestFile", false, true},
                                           ReserveCase{"LyingDeclaredSizeNoMount", true, false},
                                           ReserveCase{"HonestFileNoMount", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A gzip body of `members` members, each 64 MiB of zeros: about 64 KiB a member, so that a
// small body inflates to far more than any cap.
std::string gzipBomb(int members) {
  static const std::string member = trelltest::gzipped(std::string(64u << 20, '\0'));
  std::string bomb;
  for (int i = 0; i < members; ++i) bomb += member;
  return bomb;
}

// Serves `body` labelled gzip, honouring ranges when asked to: the HEAD declares its size.
struct GzipServer {
  GzipServer(std::string b, bool withRanges)
      : body(std::move(b)),
        ranges(withRanges),
        server([this](const ScriptedRequest& r, ScriptedConnection& c) { serve(r, c); }) {}
  void serve(const ScriptedRequest& r, ScriptedConnection& c) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Encoding", "gzip"},
                                                                {"ETag", "\"g1\""}};
    if (ranges) headers.emplace_back("Accept-Ranges", "bytes");
    auto range = r.headers.find("range");
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (ranges && range != r.headers.end() &&
        sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last) == 2) {
      last = std::min<unsigned long long>(last, body.size() - 1);
      headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(body.size()));
      c.send(testsupport::httpAnswer(206, "Partial Content", headers,
                                     body.substr(first, last - first + 1)));
      return;
    }
    std::string answer = testsupport::httpAnswer(200, "OK", headers, body);
    if (r.method == "HEAD") answer.resize(answer.find("\r\n\r\n") + 4);
    c.send(answer);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port) + "/f.xml"; }

  std::string body;
  bool ranges;
  testsupport::ScriptedServer server;
};

struct BombCase {
  const char* name;
  bool singleStream;
  bool asksForGzip;
  bool serverRanges;
  uint64_t cap;  // 0: none
};

class GzipBomb : public ::testing::TestWithParam<BombCase> {};

// Catches: a gzip body inflated whole into memory and written out whatever the download's cap
// (a 1.9 MB list became 1.9 GB on disk and 3.9 GB resident), and an encoding the request never
// asked for (a range of a package, a document without ranges) inflated or taken as the file.
TEST_P(GzipBomb, NeverInflatesPastTheCapNorIntoMemory) {
  const BombCase& c = GetParam();
  GzipServer gz(gzipBomb(1), c.serverRanges);
  dletest::LogCapture log;
  dletest::TempDir out;
  Download d;
  ASSERT_EQ(0, d.init(gz.url(), out.path(), "f.xml", [&](dle::DLEInputStruct& in) {
    in.preferences.singleStream = c.singleStream;
    in.preferences.addCompressionHeader = c.asksForGzip;
    in.preferences.maxFileBytes = c.cap;
    in.preferences.segmentSize = 0x10000;
    in.preferences.connectionCount = 2;
  }));
  const trelltest::ResidentPeak peak;
  dle::DLEErrorInfo error;
  ASSERT_TRUE(d.startToItsError(error, std::chrono::seconds(60))) << "completed";
  const uint64_t grown = peak.grown();
  dle::stopFileDownloader(d.handle);
  EXPECT_FALSE(d.recorder.completed());
  EXPECT_FALSE(enginetest::exists(out.file("f.xml")));
  EXPECT_EQ(dle::ERROR_HTTP_FAILURE, error.errorType) << error.errorMessage;
  EXPECT_FALSE(error.isRecoverable);
  if (c.asksForGzip && c.singleStream) {
    EXPECT_EQ(error.errorMessage, dle::kBodyPassedCapText);
    EXPECT_TRUE(log.contains("the body passed the cap of " + std::to_string(c.cap) + " bytes"));
  } else {
    EXPECT_TRUE(log.contains("although the request did not ask for it"));
  }
  // The bomb is 64 MiB inflated: held whole it would show here.
  EXPECT_LT(grown, uint64_t{32} << 20) << "bytes more resident";
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    EXPECT_LE(std::filesystem::file_size(entry.path()), std::max<uint64_t>(c.cap, 1u << 20))
        << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, GzipBomb,
    ::testing::Values(BombCase{"ListAskedForGzip", true, true, false, kCap},
                      BombCase{"OneStreamNotAskedFor", true, false, false, kCap},
                      BombCase{"DocumentWithoutRanges", false, false, false, kCap},
                      BombCase{"DocumentRange", false, false, true, kCap},
                      BombCase{"PackageSegment", false, false, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: an inflation that a stop cannot cut short (a SIGTERM took effect only once 1.9 GB were
// written), and what it wrote left behind.
TEST(GzipBombCancel, StopDuringInflationEndsWithinSeconds) {
  // 3 GiB inflated from 3 MB, under a cap it never reaches before the stop.
  GzipServer gz(gzipBomb(48), false);
  dletest::LogCapture log;
  dletest::TempDir out;
  Download d;
  ASSERT_EQ(0, d.init(gz.url(), out.path(), "f.xml", [&](dle::DLEInputStruct& in) {
    in.preferences.singleStream = true;
    in.preferences.addCompressionHeader = true;
    in.preferences.maxFileBytes = uint64_t{4} << 30;
  }));
  const trelltest::ResidentPeak peak;
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!log.contains("Going to unzip") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(log.contains("Going to unzip"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto stopping = std::chrono::steady_clock::now();
  dle::stopFileDownloader(d.handle);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  EXPECT_LT(peak.grown(), uint64_t{32} << 20) << "bytes more resident";
  EXPECT_FALSE(d.recorder.completed());
  EXPECT_FALSE(enginetest::exists(out.file("f.xml")));
  EXPECT_TRUE(std::filesystem::is_empty(out.path())) << "left behind";
}

}  // namespace

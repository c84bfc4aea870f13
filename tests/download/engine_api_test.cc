// The engine's handle API: result codes of each function in each state, and what it forwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "download/dle_api.h"
#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"

namespace {

using enginetest::Download;
using enginetest::RangeNginx;

TEST(EngineApi, LibraryAndHandleLifecycle) {
  dle::DLELibRef* lib = nullptr;
  ASSERT_EQ(0, dle::initDLELibrary(&lib));
  dle::DLELibRef* kept = lib;
  EXPECT_EQ(30, dle::initDLELibrary(&lib));
  EXPECT_EQ(kept, lib);

  dle::DLELibRef* unset = nullptr;
  dle::FileDownloaderHandle* handle = nullptr;
  EXPECT_EQ(-3, dle::createFileDownloader(&unset, &handle));
  EXPECT_EQ(nullptr, handle);
  ASSERT_EQ(0, dle::createFileDownloader(&lib, &handle));
  ASSERT_NE(nullptr, handle);
  EXPECT_TRUE(handle->ownsManager);
  dle::FileDownloaderHandle* same = handle;
  EXPECT_EQ(30, dle::createFileDownloader(&lib, &same));

  // Nothing works before init.
  uint64_t size = 0;
  bool multi = false;
  EXPECT_EQ(-4, dle::getFileDownloaderRemoteSize(handle, &size, &multi));
  EXPECT_EQ(-4, dle::startFileDownloader(handle));
  EXPECT_EQ(-4, dle::pauseFileDownloader(handle));
  EXPECT_EQ(-4, dle::resumeFileDownloader(handle));
  dle::DLEPrefStruct prefs;
  EXPECT_EQ(-4, dle::setFileDownloaderPreference(handle, &prefs));
  dle::DLEErrorInfo info;
  EXPECT_EQ(0, dle::getFileDownloaderLastError(handle, &info));
  EXPECT_EQ(dle::ERROR_INVALID_CONFIGURATION, info.errorType);
  EXPECT_EQ("download yet not initialized", info.errorMessage);

  // A URL without a file name and no target name.
  dle::DLEInputStruct input;
  input.serverfullpath = "http://127.0.0.1:9/folder/";
  input.targetFolder = "/tmp";
  EXPECT_EQ(-1, dle::initFileDownloader(handle, &input));
  input.targetFileName = "x.bin";
  EXPECT_EQ(0, dle::initFileDownloader(handle, &input));
  EXPECT_EQ(30, dle::initFileDownloader(handle, &input));
  EXPECT_EQ(10, dle::pauseFileDownloader(handle));

  EXPECT_EQ(0, dle::addFileDownloaderIntercept(handle, 8, nullptr));
  dle::getFileDownloaderLastError(handle, &info);
  EXPECT_EQ("target object is null", info.errorMessage);

  EXPECT_EQ(0, dle::closeFileDownloader(&handle));
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(-3, dle::closeFileDownloader(&handle));
  EXPECT_EQ(0, dle::releaseDLELibrary(&lib));
  EXPECT_EQ(nullptr, lib);
  EXPECT_EQ(-3, dle::releaseDLELibrary(&lib));
}

// Catches: a target name that leaves the target folder ("../escape.bin") or names a folder,
// accepted at init and written, or failing only after the transfer began.
TEST(EngineApi, TargetNameMustBeOneComponent) {
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"../escape.bin", -80}, {"sub/x", -80}, {".", -80},     {"..", -80},    {"/etc/passwd", -80},
      {"x.bin/", -80},        {"..x.bin", 0}, {".hidden", 0}, {"a b.bin", 0},
  };
  dle::DLELibRef* lib = nullptr;
  ASSERT_EQ(0, dle::initDLELibrary(&lib));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dle::FileDownloaderHandle* handle = nullptr;
    ASSERT_EQ(0, dle::createFileDownloader(&lib, &handle));
    dle::DLEInputStruct input;
    input.serverfullpath = "http://127.0.0.1:9/f.bin";
    input.targetFolder = "/tmp";
    input.targetFileName = c.name;
    EXPECT_EQ(c.result, dle::initFileDownloader(handle, &input));
    if (c.result != 0) {
      dle::DLEErrorInfo info;
      dle::getFileDownloaderLastError(handle, &info);
      EXPECT_EQ(dle::ERROR_BAD_PATH_NAME, info.errorType);
      // Nothing else works on a handle whose init was refused.
      EXPECT_EQ(-4, dle::startFileDownloader(handle));
    }
    EXPECT_EQ(0, dle::closeFileDownloader(&handle));
  }
  EXPECT_EQ(0, dle::releaseDLELibrary(&lib));
}

// Catches: a second start that restarts a running download, preferences changed under it, and
// a pause under which segments still complete.
TEST(EngineApi, RunningDownloadRefusesStartAndPreferences) {
  dletest::TempDir www;
  dletest::TempDir out;
  dletest::TempDir twinOut;
  const std::string body = enginetest::randomBytes(1024 * 1024, 3);
  testsupport::writeFile(www.file("a.bin"), body);
  // Slow until the pause, whatever the load: the calls below must come before the file is done.
  const std::string slow = www.file("slow.flag");
  testsupport::writeFile(slow, "");
  RangeNginx nginx(www.path(),
                   "    location / { if (-f " + slow + ") { set $limit_rate 16k; } }\n");
  ASSERT_TRUE(nginx.ready) << nginx.error();
  auto fourConnections = [](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = 65536;
    in.preferences.connectionCount = 4;
  };
  Download d;
  ASSERT_EQ(0, d.init(nginx.url("a.bin"), out.path(), "a.bin", fourConnections));
  // The same download, never paused: it shows how far a download that went on would have got.
  Download twin;
  ASSERT_EQ(0, twin.init(nginx.url("a.bin"), twinOut.path(), "a.bin", fourConnections));
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_EQ(0, dle::startFileDownloader(twin.handle));
  EXPECT_EQ(30, dle::startFileDownloader(d.handle));
  EXPECT_EQ(dle::ERROR_INVALID_CONFIGURATION, d.lastError().errorType);
  dle::DLEPrefStruct prefs;
  EXPECT_EQ(20, dle::setFileDownloaderPreference(d.handle, &prefs));
  ASSERT_EQ(0, dle::pauseFileDownloader(d.handle));
  // Paused means paused: no segment and no file completes between the pause's return and the
  // resume. The span lasts until the twin, started after the paused download, has completed a
  // segment more than the four its connections fetch at a time: a download that went on would
  // have completed at least those four by then, however slow the machine. The notifications of
  // the span are checked by their order, so one that a loaded machine delays is still counted.
  const size_t pausedFrom = d.recorder.typeList().size();
  auto twinSegments = [&] {
    const std::vector<int> types = twin.recorder.typeList();
    return std::count(types.begin(), types.end(), dle::DLE_NOTIFY_SEGMENT_DOWNLOADED);
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (twinSegments() < 5 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(twinSegments(), 5) << "the twin download did not go on";
  EXPECT_EQ(10, dle::pauseFileDownloader(d.handle));
  EXPECT_EQ(30, dle::startFileDownloader(d.handle));
  const std::vector<int> seen = d.recorder.typeList();
  for (size_t i = pausedFrom; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], dle::DLE_NOTIFY_SEGMENT_DOWNLOADED) << "a segment completed while paused";
    EXPECT_NE(seen[i], dle::DLE_NOTIFY_FILE_COMPLETE) << "the file completed while paused";
  }
  unlink(slow.c_str());
  EXPECT_EQ(0, dle::resumeFileDownloader(d.handle));
  EXPECT_EQ(0, dle::resumeFileDownloader(d.handle));  // not paused: nothing to do
  ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
  ASSERT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
  EXPECT_TRUE(trelltest::readAll(out.file("a.bin")) == body);
  // A completed download may be started again (here it finds its target taken). The file's
  // notification comes before the download counts as complete; its last progress report after.
  ASSERT_TRUE(d.recorder.waitDownloadState(dle::kDownloadStateComplete, std::chrono::seconds(60)));
  EXPECT_EQ(0, dle::startFileDownloader(d.handle));
}

// Catches: an off-by-one in the cut into segments, and ranges outside the file accepted.
TEST(EngineApi, SegmentsAndPartialRanges) {
  dletest::TempDir www;
  const std::string exact = enginetest::randomBytes(4 * 65536, 11);
  testsupport::writeFile(www.file("exact.bin"), exact);
  testsupport::writeFile(www.file("plus.bin"), exact + "z");
  const std::string small = enginetest::randomBytes(1000, 12);
  testsupport::writeFile(www.file("small.bin"), small);
  RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready) << nginx.error();

  struct Case {
    const char* file;
    uint64_t start;
    uint64_t length;
    int startResult;
    std::string expected;
    int segmentGets;
  };
  const Case cases[] = {
      {"exact.bin", 0, 0, 0, exact, 4},
      {"plus.bin", 0, 0, 0, exact + "z", 3},  // five segments in shares of two at four connections
      {"small.bin", 100, 0, 0, small.substr(100), 1},
      {"small.bin", 990, 10, 0, small.substr(990), 1},
      {"small.bin", 1000, 0, -1, "", 0},
      {"small.bin", 10, 991, -1, "", 0},
  };
  for (const Case& c : cases) {
    dletest::TempDir out;
    const size_t mark = nginx.log().size();
    Download d;
    ASSERT_EQ(0, d.init(nginx.url(c.file), out.path(), "o.bin", [&](dle::DLEInputStruct& in) {
      in.preferences.segmentSize = 65536;
      in.preferences.connectionCount = 4;
      in.preferences.startAddress = c.start;
      in.preferences.bytesToDownload = c.length;
    }));
    ASSERT_EQ(c.startResult, dle::startFileDownloader(d.handle)) << c.file << " " << c.start;
    if (c.startResult != 0) {
      EXPECT_EQ(dle::ERROR_INVALID_CONFIGURATION, d.lastError().errorType);
      continue;
    }
    ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
    ASSERT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
    dle::stopFileDownloader(d.handle);
    EXPECT_TRUE(trelltest::readAll(out.file("o.bin")) == c.expected) << c.file << c.start;
    int gets = 0;
    const auto lines = nginx.log();
    for (size_t i = mark; i < lines.size(); ++i) {
      gets += lines[i].rfind("GET", 0) == 0 && lines[i].find(" 206 2") == std::string::npos;
    }
    EXPECT_EQ(c.segmentGets, gets) << c.file;
  }
}

// Catches: a resume that goes on with a file that changed while paused.
TEST(EngineApi, ResumeAfterETagChangeIsRefused) {
  std::mutex m;
  std::string eTag = "\"one\"";
  const std::string body = enginetest::randomBytes(64 * 65536, 8);
  testsupport::ScriptedServer server(
      [&](const testsupport::ScriptedRequest& r, testsupport::ScriptedConnection& c) {
        std::string tag;
        {
          std::lock_guard lock(m);
          tag = eTag;
        }
        if (r.method == "HEAD") {
          c.send("HTTP/1.1 200 OK\r\nETag: " + tag +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
          return;
        }
        unsigned long long a = 0, b = 0;
        sscanf(r.headers.count("range") ? r.headers.at("range").c_str() : "", "bytes=%llu-%llu", &a,
               &b);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.send(testsupport::httpAnswer(
            206, "Partial Content",
            {{"ETag", tag},
             {"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                   std::to_string(body.size())}},
            body.substr(a, b - a + 1)));
      });
  dletest::TempDir out;
  Download d;
  ASSERT_EQ(0, d.init("http://127.0.0.1:" + std::to_string(server.port) + "/e.bin", out.path(),
                      "e.bin", [](dle::DLEInputStruct& in) {
                        in.preferences.segmentSize = 65536;
                        in.preferences.connectionCount = 2;
                      }));
  uint64_t size = 0;
  bool multi = false;
  ASSERT_EQ(0, dle::getFileDownloaderRemoteSize(d.handle, &size, &multi));
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(multi);
  EXPECT_EQ("The value of ETAG for the file is \"one\"", d.recorder.eTagText);
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_EQ(0, dle::pauseFileDownloader(d.handle));
  {
    std::lock_guard lock(m);
    eTag = "\"two\"";
  }
  EXPECT_EQ(-999, dle::resumeFileDownloader(d.handle));
  EXPECT_EQ(dle::ERROR_BITS_SWAPPED_ON_SERVER, d.lastError().errorType);
  EXPECT_EQ(dle::kActionFileChanged, d.lastError().errorAction);
  EXPECT_FALSE(enginetest::exists(out.file("e.bin")));
}

TEST(EngineApi, ServerWithoutRangesReportsNoMultiStream) {
  const std::string body = "0123456789";
  testsupport::ScriptedServer server(
      [&](const testsupport::ScriptedRequest& r, testsupport::ScriptedConnection& c) {
        if (r.method == "HEAD") {
          c.send(testsupport::httpAnswer(200, "OK", {{"Content-Length", "10"}}, "", false));
        } else {
          c.send(testsupport::httpAnswer(200, "OK", {}, body));
        }
      });
  dletest::TempDir out;
  Download d;
  ASSERT_EQ(
      0, d.init("http://127.0.0.1:" + std::to_string(server.port) + "/n.bin", out.path(), "n.bin"));
  uint64_t size = 0;
  bool multi = true;
  ASSERT_EQ(0, dle::getFileDownloaderRemoteSize(d.handle, &size, &multi));
  EXPECT_FALSE(multi);
}

}  // namespace

// The bridge to the download engine: its answers to the engine's notifications, segment
// validation, the shared library reference, and whole downloads driven by polling against
// nginx on a loopback port.
#include "packagedownload/file_downloader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "download/http_error.h"
#include "download/segment_validator.h"
#include "packagedownload/pdm_instance.h"
#include "tests/download/engine_support.h"
#include "tests/packagedownload/pdm_support.h"

namespace {

namespace pdm = tovin::PackageDownloadManager;
using pdm::FileDownloader;
using pdmtest::PdmLogCapture;

constexpr uint32_t kSegment = 65536;
const std::string kBody = pdmtest::randomBytes(5 * kSegment + 777, 808);

std::unique_ptr<dle::ValidatorBase> validatorFor(const pdmtest::TempDir& dir,
                                                 const std::string& data, uint32_t segment) {
  pdmtest::TempDir scratch;
  testsupport::writeFile(scratch.file("data.bin"), data);
  dle::MD5Validator writer;
  if (!writer.generateValidationInfo(scratch.file("data.bin"), dir.file("validation.xml"),
                                     segment)) {
    return nullptr;
  }
  dle::ValidatorFactory factory;
  return std::unique_ptr<dle::ValidatorBase>(
      factory.createValidatorFromXml(dir.file("validation.xml")));
}

// Polls as a download state does, once per short step, until complete, failed or the bound.
int32_t pollUntilDone(FileDownloader& fd, pdm::PdmInstance* instance,
                      std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    instance->mutex.Lock();
    const bool ok = fd.pollDownload(instance, pdm::DOWNLOAD_ASSET);
    instance->mutex.Unlock();
    if (!ok || fd.state() == pdm::kFdComplete) return fd.state();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd.state();
}

TEST(FileDownloaderNotify, EmptyOrShortPayloadsAreRefused) {
  FileDownloader fd;
  dle::DLEErrorInfo info;
  info.errorType = -50;
  dle::DLEProgressPayload progress{10, 0, 5};
  struct Row {
    int type;
    const void* data;
    int length;
  };
  for (const Row& r :
       {Row{7, nullptr, static_cast<int>(sizeof info)}, Row{7, &info, 0}, Row{8, &progress, 0},
        Row{8, &progress, 4}, Row{2, &progress, 4}, Row{7, &info, 8}}) {
    EXPECT_EQ(-7, fd.notify(r.type, r.data, r.length)) << r.type << "/" << r.length;
  }
  EXPECT_EQ(pdm::kFdIdle, fd.state());
  EXPECT_EQ(0, fd.errorType());
  EXPECT_EQ(0u, fd.downloadedSize());
  EXPECT_EQ(0, fd.notify(11, &info, 1));
}

// Catches: the error words and the state getting out of step, or the wrong state for a kind.
TEST(FileDownloaderNotify, ErrorsAndProgressSetTheState) {
  PdmLogCapture log;
  FileDownloader fd;
  dle::DLEErrorInfo info;
  info.errorType = -45;
  info.extendedErrorCode = 12;
  info.isRecoverable = true;
  EXPECT_EQ(0, fd.notify(dle::DLE_NOTIFY_ERROR, &info, sizeof info));
  EXPECT_EQ(pdm::kFdRetryableError, fd.state());
  EXPECT_EQ(-45, fd.errorType());
  EXPECT_EQ(12, fd.extendedErrorCode());
  EXPECT_TRUE(fd.recoverable());
  EXPECT_TRUE(
      log.has("WARN|PDMWorkflowManager|A user retryable error has occured while "
              "downloading the file. errotType = -45 extendedErrorCode = 12"));
  info.errorType = -60;
  info.extendedErrorCode = 3;
  info.isRecoverable = false;
  EXPECT_EQ(0, fd.notify(dle::DLE_NOTIFY_ERROR, &info, sizeof info));
  EXPECT_EQ(pdm::kFdFatalError, fd.state());
  EXPECT_FALSE(fd.recoverable());
  EXPECT_TRUE(log.has(
      "ERROR|PDMWorkflowManager|Fatal error has occured. errotType = -60 extendedErrorCode = 3"));

  dle::DLEProgressPayload progress{4096, 0, 4};
  EXPECT_EQ(0, fd.notify(dle::DLE_NOTIFY_PROGRESS, &progress, sizeof progress));
  EXPECT_EQ(4096u, fd.downloadedSize());
  EXPECT_EQ(pdm::kFdFatalError, fd.state());
  progress = {8192, 0, dle::kDownloadStateComplete};
  EXPECT_EQ(0, fd.notify(dle::DLE_NOTIFY_PROGRESS, &progress, sizeof progress));
  EXPECT_EQ(pdm::kFdComplete, fd.state());
  // Not initialised: no percent whatever the sizes.
  EXPECT_EQ(0.0f, fd.downloadPercent());
}

// Catches: a full disk logged as "errotType = -30 extendedErrorCode = 28" alone, which a reader
// has to look up, and an HTTP status or an engine code taken for an errno.
TEST(FileDownloaderNotify, FileSystemErrorsAreLoggedInTheSystemsWords) {
  const struct {
    int type;
    int code;
    bool recoverable;
    const char* line;  // nullptr: no words are logged
  } cases[] = {
      {-30, ENOSPC, true, "WARN|PDMWorkflowManager|The file system said: No space left on device"},
      {-30, dle::kDiskFullCode, false,
       "ERROR|PDMWorkflowManager|The file system said: No space left on device"},
      {-20, EROFS, true, "WARN|PDMWorkflowManager|The file system said: Read-only file system"},
      {-70, dle::kFileHandlingCode, true, nullptr},
      {-40, 404, true, nullptr},
      {-45, 12, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.code));
    PdmLogCapture log;
    FileDownloader fd;
    dle::DLEErrorInfo info;
    info.errorType = c.type;
    info.extendedErrorCode = c.code;
    info.isRecoverable = c.recoverable;
    EXPECT_EQ(0, fd.notify(dle::DLE_NOTIFY_ERROR, &info, sizeof info));
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << log.all();
    } else {
      EXPECT_EQ(log.all().find("The file system said"), std::string::npos) << log.all();
    }
  }
}

// Catches: a corrupt segment accepted, or a good one refused.
TEST(FileDownloaderNotify, SegmentsAreCheckedAgainstTheValidationData) {
  PdmLogCapture log;
  pdmtest::TempDir dir;
  auto validator = validatorFor(dir, kBody, kSegment);
  ASSERT_TRUE(validator);
  FileDownloader fd;
  std::string segment1 = kBody.substr(kSegment, kSegment);
  dle::DLESegmentPayload payload{kSegment, 1, reinterpret_cast<const uint8_t*>(segment1.data())};
  // Without a validator every segment passes.
  std::string bad = segment1;
  bad[100] ^= 0x55;
  dle::DLESegmentPayload badPayload{kSegment, 1, reinterpret_cast<const uint8_t*>(bad.data())};
  EXPECT_EQ(0, fd.notify(dle::DLE_NOTIFY_SEGMENT_DOWNLOADED, &badPayload, sizeof badPayload));

  EXPECT_EQ(nullptr, fd.setValidator(validator.get()));
  EXPECT_EQ(kSegment, fd.currentPreferences().segmentSize);
  EXPECT_EQ(0, fd.notify(dle::DLE_NOTIFY_SEGMENT_DOWNLOADED, &payload, sizeof payload));
  EXPECT_EQ(dle::kInterceptReject,
            fd.notify(dle::DLE_NOTIFY_SEGMENT_DOWNLOADED, &badPayload, sizeof badPayload));
  EXPECT_TRUE(log.has("ERROR|PDMWorkflowManager|Segment 1 of size 65536 is Invalid")) << log.all();
  // The right bytes under the wrong number fail as well.
  dle::DLESegmentPayload shifted{kSegment, 2, payload.data};
  EXPECT_EQ(dle::kInterceptReject,
            fd.notify(dle::DLE_NOTIFY_SEGMENT_DOWNLOADED, &shifted, sizeof shifted));
}

TEST(FileDownloaderSetup, ValidatorAndPreferencesKeepTheSegmentSize) {
  pdmtest::TempDir dir;
  auto validator = validatorFor(dir, kBody, 3 * 16384);
  ASSERT_TRUE(validator);
  FileDownloader fd;
  EXPECT_EQ(nullptr, fd.setValidator(nullptr));
  EXPECT_EQ(nullptr, fd.setValidator(validator.get()));
  EXPECT_EQ(3u * 16384, fd.currentPreferences().segmentSize);
  // The same validator again changes nothing; new preferences keep its segment size.
  EXPECT_EQ(validator.get(), fd.setValidator(validator.get()));
  dle::DLEPrefStruct prefs;
  prefs.segmentSize = 1 << 20;
  prefs.connectionCount = 7;
  prefs.extraHeaders["x-api-key"] = "k";
  fd.setPreferences(prefs);
  EXPECT_EQ(3u * 16384, fd.currentPreferences().segmentSize);
  EXPECT_EQ(7u, fd.currentPreferences().connectionCount);
  EXPECT_EQ("k", fd.currentPreferences().extraHeaders.at("x-api-key"));
  fd.setProxyCredentials("user", "pw");
  EXPECT_EQ("user", fd.currentPreferences().proxyUserName);
  EXPECT_EQ("pw", fd.currentPreferences().proxyPassword);
  EXPECT_EQ(validator.get(), fd.currentValidator());
}

// Catches: a library reference leaked by repeated set-ups, or released under a live user.
TEST(FileDownloaderLibrary, SharedByAllAndReleasedWithTheLastUser) {
  ASSERT_EQ(0, FileDownloader::libraryUserCount());
  ASSERT_FALSE(FileDownloader::libraryLoaded());
  {
    auto first = std::make_unique<FileDownloader>();
    auto second = std::make_unique<FileDownloader>();
    FileDownloader unused;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(first->setupDownload("http://127.0.0.1:9/m.xml", "/nonexistent", "m.xml"));
    }
    EXPECT_EQ(1, FileDownloader::libraryUserCount());
    ASSERT_TRUE(second->setupDownload("http://127.0.0.1:9/v.xml", "/nonexistent", "v.xml"));
    EXPECT_EQ(2, FileDownloader::libraryUserCount());
    first.reset();
    EXPECT_EQ(1, FileDownloader::libraryUserCount());
    EXPECT_TRUE(FileDownloader::libraryLoaded());
    second.reset();
    EXPECT_EQ(0, FileDownloader::libraryUserCount());
    EXPECT_FALSE(FileDownloader::libraryLoaded());
  }
  // Loaded again by the next user.
  FileDownloader again;
  ASSERT_TRUE(again.setupDownload("http://127.0.0.1:9/a", "/nonexistent", "a"));
  EXPECT_TRUE(FileDownloader::libraryLoaded());
}

TEST(FileDownloaderControl, RefusalsBeforeSetUp) {
  PdmLogCapture log;
  FileDownloader fd;
  EXPECT_FALSE(fd.startDownload());
  EXPECT_FALSE(fd.pauseDownload());
  EXPECT_TRUE(log.has("INFO||FileDownload is not initialized. So, cannot pause it"));
  EXPECT_FALSE(fd.resumeDownload());
  EXPECT_TRUE(log.has("INFO||Download could not be resumed isInitialize=false"));
  EXPECT_FALSE(fd.closeDownload());
  // The state that reports an engine error fails the poll with the fixed warning.
  dle::DLEErrorInfo info;
  info.errorType = -50;
  fd.notify(dle::DLE_NOTIFY_ERROR, &info, sizeof info);
  pdm::PdmInstance instance;
  EXPECT_FALSE(fd.pollDownload(&instance, pdm::DOWNLOAD_ASSET));
  EXPECT_TRUE(log.has("WARN|PackageDownloadManager|Manifest file could not be downloaded: "));
  // A close brings it back to nothing set up.
  EXPECT_TRUE(fd.closeDownload());
  EXPECT_EQ(pdm::kFdIdle, fd.state());
}

// Catches: the failure warning reading the same for every file, so that a log of a failed run
// never says whether the applications list, the manifest or the package failed.
TEST(FileDownloaderControl, FailureWarningNamesTheFile) {
  for (const char* name : {"Applications.xml", "TovinJex.pkg"}) {
    PdmLogCapture log;
    FileDownloader fd;
    ASSERT_TRUE(fd.setupDownload("http://127.0.0.1:9/a", "/nonexistent", name));
    dle::DLEErrorInfo info;
    info.errorType = -50;
    fd.notify(dle::DLE_NOTIFY_ERROR, &info, sizeof info);
    pdm::PdmInstance instance;
    EXPECT_FALSE(fd.pollDownload(&instance, pdm::DOWNLOAD_ASSET));
    EXPECT_TRUE(log.has(std::string("WARN|PackageDownloadManager|Manifest file could not be "
                                    "downloaded: ") +
                        name))
        << log.all();
  }
}

class FileDownloaderNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(www.file("f.bin"), kBody);
    nginx = enginetest::slowFileNginx(www.path(), kBody, "96k");
    ASSERT_TRUE(nginx->ready) << nginx->error();
    instance.context.initData.operationType = pdm::SingleFile;
  }

  pdmtest::TempDir www;
  pdmtest::TempDir out;
  std::unique_ptr<enginetest::RangeNginx> nginx;
  pdm::PdmInstance instance;
};

// Catches: steps of the set-up skipped or repeated, a wrong size, or progress not reaching the
// instance.
TEST_F(FileDownloaderNginx, PolledToCompletionInSegments) {
  pdmtest::RecordingIntercept intercept;
  instance.context.initData.intercept = &intercept;
  auto validator = validatorFor(out, kBody, kSegment);
  ASSERT_TRUE(validator);
  FileDownloader fd;
  ASSERT_TRUE(fd.setupDownload(nginx->url("slow/f.bin"), out.path(), "f.bin"));
  dle::DLEPrefStruct prefs;
  prefs.connectionCount = 3;
  fd.setPreferences(prefs);
  fd.setValidator(validator.get());
  instance.mutex.Lock();
  EXPECT_TRUE(fd.pollDownload(&instance, pdm::DOWNLOAD_ASSET));
  instance.mutex.Unlock();
  EXPECT_EQ(pdm::kFdReady, fd.state());
  EXPECT_TRUE(fd.initialised());
  EXPECT_EQ(kBody.size(), fd.totalSize());
  ASSERT_EQ(pdm::kFdComplete, pollUntilDone(fd, &instance));
  EXPECT_FLOAT_EQ(100.0f, fd.downloadPercent());
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
  // Progress reached the instance while the file was coming in, and never went down.
  const auto progress = intercept.progressList();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LT(progress.front(), 100);
  // Ranged requests in the validator's segment size: a share of two of its segments starts at
  // 128 KiB, where no range of the engine's own 2 MiB segments would.
  int ranged = 0;
  for (const auto& line : nginx->log()) {
    ranged += line.find("\"bytes=131072-") != std::string::npos;
  }
  EXPECT_GE(ranged, 1);
  EXPECT_TRUE(fd.closeDownload());
  EXPECT_EQ(pdm::kFdIdle, fd.state());
  EXPECT_EQ(0u, fd.totalSize());
  EXPECT_EQ(kBody.size(), fd.downloadedSize());
}

// Catches: a size query in single-stream mode, or a percent made up without a size.
TEST_F(FileDownloaderNginx, SingleStreamAsksNoSizeAndReportsNoPercent) {
  FileDownloader fd;
  ASSERT_TRUE(fd.setupDownload(nginx->url("slow/f.bin"), out.path(), "g.bin"));
  dle::DLEPrefStruct prefs;
  prefs.singleStream = true;
  fd.setPreferences(prefs);
  float highest = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fd.state() != pdm::kFdComplete && std::chrono::steady_clock::now() < until) {
    instance.mutex.Lock();
    ASSERT_TRUE(fd.pollDownload(&instance, pdm::DOWNLOAD_ASSET));
    instance.mutex.Unlock();
    highest = std::max(highest, fd.downloadPercent());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(pdm::kFdComplete, fd.state());
  EXPECT_EQ(0u, fd.totalSize());
  EXPECT_EQ(0.0f, highest);
  EXPECT_TRUE(trelltest::readAll(out.file("g.bin")) == kBody);
  for (const auto& line : nginx->log()) EXPECT_EQ(std::string::npos, line.find("HEAD")) << line;
}

// Catches: pause or resume that leave the bridge's state behind the engine's.
TEST_F(FileDownloaderNginx, PauseAndResumeMidDownload) {
  PdmLogCapture log;
  FileDownloader fd;
  ASSERT_TRUE(fd.setupDownload(nginx->url("slow/f.bin"), out.path(), "p.bin"));
  dle::DLEPrefStruct prefs;
  prefs.segmentSize = kSegment;
  prefs.connectionCount = 1;
  fd.setPreferences(prefs);
  instance.mutex.Lock();
  ASSERT_TRUE(fd.pollDownload(&instance, pdm::DOWNLOAD_ASSET));
  ASSERT_TRUE(fd.pollDownload(&instance, pdm::DOWNLOAD_ASSET));
  instance.mutex.Unlock();
  ASSERT_EQ(pdm::kFdDownloading, fd.state());
  ASSERT_TRUE(pdmtest::waitUntil([&] { return fd.downloadedSize() > 0; }));
  ASSERT_TRUE(fd.pauseDownload());
  EXPECT_EQ(pdm::kFdPaused, fd.state());
  EXPECT_TRUE(log.has("INFO||Download Paused"));
  instance.mutex.Lock();
  EXPECT_TRUE(fd.pollDownload(&instance, pdm::DOWNLOAD_ASSET));
  instance.mutex.Unlock();
  EXPECT_EQ(pdm::kFdPaused, fd.state());
  ASSERT_TRUE(fd.resumeDownload());
  EXPECT_TRUE(log.has("TRACE||Download Resumed"));
  ASSERT_EQ(pdm::kFdComplete, pollUntilDone(fd, &instance));
  EXPECT_TRUE(trelltest::readAll(out.file("p.bin")) == kBody);
}

// Catches: an engine left running after close, or a bridge that cannot set up again.
TEST_F(FileDownloaderNginx, CloseMidDownloadThenSetUpAgain) {
  const std::set<std::string> baseline = pdmtest::settledThreadIds();
  FileDownloader fd;
  ASSERT_TRUE(fd.setupDownload(nginx->url("slow/f.bin"), out.path(), "c.bin"));
  instance.mutex.Lock();
  ASSERT_TRUE(fd.pollDownload(&instance, pdm::DOWNLOAD_ASSET));
  ASSERT_TRUE(fd.pollDownload(&instance, pdm::DOWNLOAD_ASSET));
  instance.mutex.Unlock();
  ASSERT_EQ(pdm::kFdDownloading, fd.state());
  EXPECT_FALSE(pdmtest::noThreadSince(baseline));
  ASSERT_TRUE(fd.closeDownload());
  EXPECT_EQ(pdm::kFdIdle, fd.state());
  EXPECT_FALSE(fd.initialised());
  EXPECT_TRUE(pdmtest::noThreadSince(baseline));
  EXPECT_FALSE(pdmtest::exists(out.file("c.bin")));
  ASSERT_TRUE(fd.setupDownload(nginx->url("f.bin"), out.path(), "c.bin"));
  ASSERT_EQ(pdm::kFdComplete, pollUntilDone(fd, &instance));
  EXPECT_TRUE(trelltest::readAll(out.file("c.bin")) == kBody);
}

}  // namespace

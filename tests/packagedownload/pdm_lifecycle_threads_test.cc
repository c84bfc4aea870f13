// The instance under concurrent use: cancel and destroy right after start, start right after
// cancel, readers of the records while the manager thread rewrites them, and the bridge's words
// written by engine threads while the manager thread reads them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "packagedownload/file_downloader.h"
#include "packagedownload/package_download.h"
#include "packagedownload/pdm_instance.h"
#include "tests/download/engine_support.h"
#include "tests/packagedownload/pdm_support.h"

namespace {

namespace pdm = tovin::PackageDownloadManager;

const std::string kBody = pdmtest::randomBytes(400 * 1024 + 13, 99);

class PdmLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx = enginetest::slowFileNginx(www.path(), kBody, "64k");
    ASSERT_TRUE(nginx->ready) << nginx->error();
  }

  pdm::PdmInitParams slowFile() {
    pdm::PdmInitParams p;
    p.initData.operationType = pdm::SingleFile;
    p.initData.initiatorUrl = nginx->url("slow/f.bin");
    p.initData.operationLocation = out.path();
    p.initData.validateSignature = 0;
    p.preferences.connectionCount = 2;
    p.preferences.segmentSize = 65536;
    return p;
  }

  pdmtest::TempDir www;
  pdmtest::TempDir out;
  std::unique_ptr<enginetest::RangeNginx> nginx;
};

// Catches: a manager thread or an engine download that outlives cancel or destroy when they
// come before, during or just after the first step.
TEST_F(PdmLifecycle, CancelOrDestroyRightAfterStartLeavesNothingRunning) {
  const std::set<std::string> baseline = pdmtest::settledThreadIds();
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    pdm::PdmInstance* h = nullptr;
    pdm::createPdmInstance(&h);
    ASSERT_EQ(0, pdm::initPdmInstance(&h, slowFile()));
    ASSERT_EQ(0, pdm::startPdm(&h));
    // Spread over the first steps: before the first tick, during set-up, while downloading.
    std::this_thread::sleep_for(std::chrono::milliseconds((round % 6) * 60));
    if (round % 2 == 0) {
      EXPECT_EQ(0, pdm::cancelPdm(&h));
      EXPECT_EQ(8u, pdmtest::statusOf(&h).statusBits);
      EXPECT_TRUE(pdmtest::waitUntil([&] { return !h->managerThreadRunning(); }));
      // No step runs after a cancel: nothing is set up again.
      EXPECT_EQ(pdm::kFdIdle, h->fileDownloader.state());
    }
    pdm::destroyPdmInstance(&h);
    EXPECT_EQ(nullptr, h);
    EXPECT_TRUE(pdmtest::waitUntil([&] { return pdmtest::noThreadSince(baseline); }))
        << pdmtest::threadCount() << " threads, " << baseline.size() << " before";
  }
  EXPECT_EQ(0, pdm::FileDownloader::libraryUserCount());
}

// Catches: a start after a cancel that runs a second manager thread beside the old one.
TEST_F(PdmLifecycle, StartAfterCancelRunsOneManagerThread) {
  pdmtest::RecordingIntercept intercept;
  pdm::PdmInstance* h = nullptr;
  pdm::createPdmInstance(&h);
  pdm::PdmInitParams p = slowFile();
  p.initData.intercept = &intercept;
  ASSERT_EQ(0, pdm::initPdmInstance(&h, p));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, pdm::startPdm(&h));
    // Exactly one manager thread exists, even right after a cancel. Counted by name: on a busy
    // machine the new manager may already have started its download's workers.
    EXPECT_TRUE(h->managerThreadRunning());
    EXPECT_LE(pdmtest::threadsNamed(pdm::kManagerThreadName), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds((round % 4) * 40));
    ASSERT_EQ(0, pdm::cancelPdm(&h));
  }
  // The last run goes to the end, downloading from where the others stopped.
  ASSERT_EQ(0, pdm::startPdm(&h));
  ASSERT_TRUE(pdmtest::waitFinished(&h, std::chrono::seconds(90)));
  EXPECT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
  pdm::destroyPdmInstance(&h);
}

// Catches: torn copies of the status and error records while the manager rewrites them, and a
// failed status published before its error.
TEST_F(PdmLifecycle, ReadersSeeWholeRecordsWhileErrorsAreRewritten) {
  testsupport::ScriptedServer missing(
      [](const testsupport::ScriptedRequest&, testsupport::ScriptedConnection& c) {
        c.send(testsupport::httpAnswer(404, "Not Found", {}, "gone"));
      });
  pdm::PdmInstance* h = nullptr;
  pdm::createPdmInstance(&h);
  pdm::PdmInitParams p = slowFile();
  const std::string url = "http://127.0.0.1:" + std::to_string(missing.port) + "/gone/x.bin";
  p.initData.initiatorUrl = url;
  ASSERT_EQ(0, pdm::initPdmInstance(&h, p));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::atomic<int> failureWithoutError{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        pdm::PdmError e;
        pdm::PdmStatus s;
        pdm::getPdmError(&h, &e);
        pdm::getPdmStatus(&h, &s);
        const bool empty = e.code == 0 && e.message.empty() && e.sourceUrl.empty();
        const bool whole =
            e.message.rfind("P:" + std::to_string(e.code) + ",PS:", 0) == 0 && e.sourceUrl == url;
        if (!empty && !whole) ++torn;
        if (s.statusBits & ~63u) ++torn;
        // A failure seen in the status has its error there already (nothing here resets it).
        pdm::PdmStatus failed;
        pdm::getPdmStatus(&h, &failed);
        if (failed.statusBits & (pdm::kPdmFailed | pdm::kPdmPausedByError)) {
          pdm::PdmError after;
          pdm::getPdmError(&h, &after);
          if (after.code == 0) ++failureWithoutError;
        }
        ++reads;
      }
    });
  }
  for (int run = 0; run < 6; ++run) {
    ASSERT_EQ(0, pdm::startPdm(&h));
    ASSERT_TRUE(pdmtest::waitFinished(&h));
    if (pdmtest::statusOf(&h).statusBits == 2) {
      ASSERT_EQ(0, pdm::cancelPdm(&h));
    }
  }
  // A starved machine may not have run a reader yet.
  EXPECT_TRUE(pdmtest::waitUntil([&] { return reads.load() > 0; }));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(0, failureWithoutError.load()) << "a failed status read before its error";
  EXPECT_GT(reads.load(), 0);
  EXPECT_NE(0, pdmtest::errorOf(&h).code);
  pdm::destroyPdmInstance(&h);
}

// Catches: resumes from another thread racing the steps that report errors, leaving a run
// stuck, or resumed into two downloads.
TEST_F(PdmLifecycle, ResumesFromAnotherThreadRaceTheErrorReports) {
  std::atomic<bool> healthy{false};
  const std::string body = kBody;
  testsupport::ScriptedServer flaky(
      [&](const testsupport::ScriptedRequest& r, testsupport::ScriptedConnection& c) {
        if (!healthy) {
          c.send(testsupport::httpAnswer(503, "Service Unavailable", {}, "busy"));
          return;
        }
        if (r.method == "HEAD") {
          std::string head =
              testsupport::httpAnswer(200, "OK", {{"Accept-Ranges", "bytes"}}, "", false);
          head.insert(head.size() - 2, "Content-Length: " + std::to_string(body.size()) + "\r\n");
          c.send(head);
          return;
        }
        unsigned long long first = 0, last = 0;
        auto range = r.headers.find("range");
        if (range == r.headers.end() ||
            sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last) != 2) {
          c.send(testsupport::httpAnswer(200, "OK", {}, body));
          return;
        }
        last = std::min<unsigned long long>(last, body.size() - 1);
        c.send(testsupport::httpAnswer(
            206, "Partial Content",
            {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   std::to_string(body.size())}},
            body.substr(first, last - first + 1)));
      });
  pdm::PdmInstance* h = nullptr;
  pdm::createPdmInstance(&h);
  pdm::PdmInitParams p = slowFile();
  p.initData.initiatorUrl = "http://127.0.0.1:" + std::to_string(flaky.port) + "/f.bin";
  ASSERT_EQ(0, pdm::initPdmInstance(&h, p));
  ASSERT_EQ(0, pdm::startPdm(&h));
  std::atomic<bool> stop{false};
  std::atomic<int> resumed{0};
  std::thread resumer([&] {
    while (!stop) {
      if (pdm::resumePdm(&h) == 0) ++resumed;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  ASSERT_TRUE(pdmtest::waitUntil([&] { return resumed.load() >= 5; }));
  healthy = true;
  const bool done = pdmtest::waitStatus(
      &h, [](uint32_t s) { return s == 32 || s == 4; }, std::chrono::seconds(90));
  stop = true;
  resumer.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
  pdm::destroyPdmInstance(&h);
}

// Catches: an error announced by the state before its words are there, and words torn between
// two errors.
TEST(FileDownloaderThreads, ErrorIsPublishedBeforeTheStateThatAnnouncesIt) {
  for (int round = 0; round < 200; ++round) {
    pdm::FileDownloader fd;
    std::atomic<bool> go{false};
    std::vector<std::thread> engineThreads;
    for (int t = 1; t <= 3; ++t) {
      engineThreads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        dle::DLEErrorInfo info;
        info.errorType = -10 * t;
        info.extendedErrorCode = t;
        info.isRecoverable = t % 2 == 1;
        fd.notify(dle::DLE_NOTIFY_ERROR, &info, sizeof info);
        dle::DLEProgressPayload progress{static_cast<uint64_t>(t) * 100, 0, 4};
        fd.notify(dle::DLE_NOTIFY_PROGRESS, &progress, sizeof progress);
      });
    }
    go = true;
    int checks = 0;
    while (checks < 1000) {
      const int32_t state = fd.state();
      if (state == pdm::kFdRetryableError || state == pdm::kFdFatalError) {
        const pdm::FileDownloaderError e = fd.lastError();
        ASSERT_NE(0, e.errorType) << "state " << state << " without its error";
        ASSERT_EQ(e.errorType, -10 * e.extendedErrorCode);
        ASSERT_EQ(e.recoverable, e.extendedErrorCode % 2 == 1);
      }
      ++checks;
    }
    for (auto& t : engineThreads) t.join();
    EXPECT_NE(0, fd.errorType());
    EXPECT_EQ(0u, fd.downloadedSize() % 100);
  }
}

}  // namespace

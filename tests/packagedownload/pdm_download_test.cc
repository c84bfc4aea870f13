// Single-file runs (operation type 1) through the handle API against nginx and a scripted
// server on loopback ports: completion, progress, faults with their detail text, retryable
// errors and resume, and cancel, resume and destroy at every stage of a run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "packagedownload/file_downloader.h"
#include "packagedownload/package_download.h"
#include "packagedownload/pdm_instance.h"
#include "tests/download/engine_support.h"
#include "tests/packagedownload/pdm_support.h"

namespace {

namespace pdm = tovin::PackageDownloadManager;
using pdmtest::RecordingIntercept;
using testsupport::ScriptedConnection;
using testsupport::ScriptedRequest;

constexpr uint32_t kSegment = 65536;
const std::string kBody = pdmtest::randomBytes(6 * kSegment + 4321, 1717);

// A file server that misbehaves on request: each mode answers every request its own way.
class FileServer {
 public:
  enum Mode {
    kServe,
    kNotFound,
    kServerError,
    kUnauthorised,
    kBusy,
    kHeadHeld,
    kFirstSegmentOnly,
    kRangedGetFails,
    kCorruptSegmentOnce,
  };

  explicit FileServer(std::string data)
      : body(std::move(data)),
        server([this](const ScriptedRequest& r, ScriptedConnection& c) { serve(r, c); }) {}
  ~FileServer() { headReleased = getsReleased = true; }

  std::string url(const std::string& name = "f.bin") const {
    return "http://127.0.0.1:" + std::to_string(server.port) + "/files/" + name;
  }
  std::vector<ScriptedRequest> requests() { return server.requests(); }

  std::atomic<int> mode{kServe};
  std::atomic<bool> corrupted{false};
  // In kHeadHeld the HEAD answer waits for headReleased and every download GET (not the size
  // probe) for getsReleased, or for the client to hang up; in kFirstSegmentOnly the GETs after
  // the first segment wait. The run stays where the test wants it however late a starved
  // machine lets the test act: a timed delay or a slow server let it run on to the end.
  std::atomic<bool> headReleased{false};
  std::atomic<bool> getsReleased{false};
  // Requests held right now: one whose client hung up is no longer held.
  std::atomic<int> held{0};

 private:
  void serve(const ScriptedRequest& r, ScriptedConnection& c) {
    const int m = mode.load();
    const std::vector<std::pair<std::string, std::string>> headers = {{"ETag", "\"e1\""},
                                                                      {"Accept-Ranges", "bytes"}};
    switch (m) {
      case kNotFound: c.send(testsupport::httpAnswer(404, "Not Found", {}, "missing")); return;
      case kServerError:
        c.send(testsupport::httpAnswer(500, "Internal Server Error", {}, "<html>oops</html>"));
        return;
      case kUnauthorised:
        c.send(testsupport::httpAnswer(401, "Unauthorized",
                                       {{"WWW-Authenticate", "Basic realm=\"r\""}}, "no"));
        return;
      case kBusy: c.send(testsupport::httpAnswer(503, "Service Unavailable", {}, "busy")); return;
      case kHeadHeld:
        if (r.method == "HEAD") c.stall(std::chrono::seconds(120), headReleased);
        break;
      default: break;
    }
    if (r.method == "HEAD") {
      std::string head = testsupport::httpAnswer(200, "OK", headers, "", false);
      head.insert(head.size() - 2, "Content-Length: " + std::to_string(body.size()) + "\r\n");
      c.send(head);
      return;
    }
    auto range = r.headers.find("range");
    unsigned long long first = 0, last = 0;
    if (range == r.headers.end() ||
        sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last) != 2) {
      if (m == kHeadHeld || m == kFirstSegmentOnly)
        c.stall(std::chrono::seconds(120), getsReleased);
      c.send(testsupport::httpAnswer(200, "OK", headers, body));
      return;
    }
    last = std::min<unsigned long long>(last, body.size() - 1);
    const bool probe = last - first == 1 && last == body.size() - 1;
    if ((m == kHeadHeld || (m == kFirstSegmentOnly && first > 0)) && !probe) {
      ++held;
      c.stall(std::chrono::seconds(120), getsReleased);
      --held;
    }
    if (m == kRangedGetFails && !probe) {
      c.send(testsupport::httpAnswer(500, "Internal Server Error", {}, "<html>oops</html>"));
      return;
    }
    std::string part = body.substr(first, last - first + 1);
    // Segment 1 is corrupted in the first answer that carries it, alone or inside a longer range.
    if (m == kCorruptSegmentOnce && first <= kSegment + 10 && kSegment + 10 <= last &&
        !corrupted.exchange(true)) {
      part[kSegment + 10 - first] ^= 0x5a;
    }
    auto h = headers;
    h.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(body.size()));
    c.send(testsupport::httpAnswer(206, "Partial Content", h, part));
  }

  std::string body;
  testsupport::ScriptedServer server;
};

class PdmSingleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(www.file("f.bin"), kBody);
    nginx = enginetest::slowFileNginx(www.path(), kBody, "64k");
    ASSERT_TRUE(nginx->ready) << nginx->error();
    pdm::createPdmInstance(&h);
  }
  void TearDown() override {
    pdm::destroyPdmInstance(&h);
    EXPECT_EQ(0, pdm::FileDownloader::libraryUserCount());
  }

  pdm::PdmInitParams single(const std::string& url) {
    pdm::PdmInitParams p;
    p.initData.operationType = pdm::SingleFile;
    p.initData.initiatorUrl = url;
    p.initData.operationLocation = out.path();
    p.initData.validateSignature = 0;
    p.initData.intercept = &intercept;
    p.preferences.segmentSize = kSegment;
    p.preferences.connectionCount = 3;
    return p;
  }
  void run(const pdm::PdmInitParams& p) {
    ASSERT_EQ(0, pdm::initPdmInstance(&h, p));
    ASSERT_EQ(0, pdm::startPdm(&h));
    ASSERT_TRUE(pdmtest::waitFinished(&h, std::chrono::seconds(90)));
  }

  pdmtest::TempDir www;
  pdmtest::TempDir out;
  std::unique_ptr<enginetest::RangeNginx> nginx;
  RecordingIntercept intercept;
  pdm::PdmInstance* h = nullptr;
};

// Catches: a run that ends before its file is whole, progress that falls back or stops short of
// 100, or an intercept called from another thread than the manager's.
TEST_F(PdmSingleFile, CompletesFromNginxWithRisingProgress) {
  pdmtest::PdmLogCapture log;
  run(single(nginx->url("slow/f.bin")));
  ASSERT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
  const pdm::PdmStatus s = pdmtest::statusOf(&h);
  EXPECT_EQ(100, s.progressPercent);
  const auto progress = intercept.progressList();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
  EXPECT_EQ(100, progress.back());
  EXPECT_LT(progress.front(), 100);
  EXPECT_TRUE(intercept.errorList().empty());
  for (pthread_t t : intercept.threads) EXPECT_TRUE(pthread_equal(t, h->managerThreadId()));
  EXPECT_EQ(0, pdmtest::errorOf(&h).code);
  EXPECT_TRUE(pdmtest::waitUntil([&] { return !h->managerThreadRunning(); }));
  EXPECT_EQ(pdm::kFdIdle, h->fileDownloader.state());
  EXPECT_TRUE(log.has("TRACE||Asset download state done"));
  EXPECT_FALSE(pdmtest::exists(out.file("f.bin.kivdownload")));
}

// The workflow's intercept sees the progress and keeps the error record it is handed.
TEST_F(PdmSingleFile, WorkflowInterceptPrintsProgressAndKeepsTheErrorRecord) {
  pdmtest::WorkflowInterceptStandIn workflow;
  FileServer server(kBody);
  pdm::PdmInitParams p = single(nginx->url("f.bin"));
  p.initData.intercept = &workflow;
  ::testing::internal::CaptureStdout();
  run(p);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(32u, pdmtest::statusOf(&h).statusBits);
  EXPECT_NE(std::string::npos, printed.find("Progress of PDM is 100\n")) << printed;
  EXPECT_EQ(nullptr, workflow.keptError.load());

  pdm::PdmInstance* second = nullptr;
  pdm::createPdmInstance(&second);
  server.mode = FileServer::kNotFound;
  p.initData.initiatorUrl = server.url();
  ASSERT_EQ(0, pdm::initPdmInstance(&second, p));
  ASSERT_EQ(0, pdm::startPdm(&second));
  ASSERT_TRUE(pdmtest::waitFinished(&second));
  EXPECT_TRUE(pdmtest::waitUntil([&] { return !second->managerThreadRunning(); }));
  // The kept pointer addresses the instance's own record, valid until destroy.
  ASSERT_EQ(&second->context.error, workflow.keptError.load());
  EXPECT_EQ(-4, workflow.keptError.load()->code);
  EXPECT_EQ("P:-4,PS:404,G:-4", workflow.keptError.load()->message);
  pdm::destroyPdmInstance(&second);
}

// Catches: the caller's request headers or file name lost between init and the request.
TEST_F(PdmSingleFile, PreferencesAndFileNameReachTheDownload) {
  FileServer server(kBody);
  pdm::PdmInitParams p = single(server.url("apps"));
  p.initData.assetFileName = "applications.xml";
  p.preferences.singleStream = true;
  p.preferences.extraHeaders["x-api-key"] = "key-123";
  run(p);
  ASSERT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(trelltest::readAll(out.file("applications.xml")) == kBody);
  EXPECT_FALSE(pdmtest::exists(out.file("apps")));
  int withKey = 0;
  for (const auto& r : server.requests()) {
    auto it = r.headers.find("x-api-key");
    withKey += it != r.headers.end() && it->second == "key-123";
  }
  EXPECT_GT(withKey, 0);
  // Single stream: no size, so the progress is 0 until the file is complete.
  for (int v : intercept.progressList()) EXPECT_TRUE(v == 0 || v == 100) << v;
  EXPECT_EQ(100, intercept.progressList().back());
}

// Catches: a caller's file name with a folder part writing outside the operation folder.
TEST_F(PdmSingleFile, AssetNameWithAPathFailsWithoutWriting) {
  pdmtest::PdmLogCapture log;
  for (const char* name : {"../escape.bin", "sub/f.bin", ".."}) {
    SCOPED_TRACE(name);
    pdm::destroyPdmInstance(&h);
    pdm::createPdmInstance(&h);
    pdm::PdmInitParams p = single(nginx->url("f.bin"));
    p.initData.assetFileName = name;
    run(p);
    EXPECT_EQ(4u, pdmtest::statusOf(&h).statusBits);
    EXPECT_EQ(pdm::kPdmFileSystemFailure, pdmtest::errorOf(&h).code);
    EXPECT_FALSE(pdmtest::exists(out.path() + "/../escape.bin"));
    EXPECT_FALSE(pdmtest::exists(out.file("sub")));
    EXPECT_TRUE(log.has(std::string("ERROR|PackageDownloadManager|The asset file name '") + name +
                        "' is not usable"))
        << name;
  }
}

// Each fault ends the run with the engine's error carried through: status, code, retryable
// flag, detail text, URL, the intercept's event, and no file at the target.
struct Fault {
  const char* name;
  int mode;
  bool unreachable;
  uint32_t status;
  int32_t code;
  std::string message;
};

class PdmSingleFileFaults : public PdmSingleFile, public ::testing::WithParamInterface<Fault> {};

TEST_P(PdmSingleFileFaults, ErrorCarriedThrough) {
  const Fault& f = GetParam();
  FileServer server(kBody);
  server.mode = f.mode;
  const std::string url =
      f.unreachable ? "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x/f.bin"
                    : server.url();
  pdm::PdmInitParams p = single(url);
  run(p);
  const pdm::PdmError e = pdmtest::errorOf(&h);
  EXPECT_EQ(f.status, pdmtest::statusOf(&h).statusBits);
  EXPECT_EQ(f.code, e.code);
  EXPECT_EQ(f.status == 2, e.retryable != 0);
  EXPECT_EQ(f.message, e.message);
  EXPECT_EQ(url, e.sourceUrl);
  const auto errors = intercept.errorList();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(e.message, errors[0].message);
  EXPECT_EQ(e.code, errors[0].code);
  EXPECT_FALSE(pdmtest::exists(out.file("f.bin")));
  if (f.status == 4) {
    EXPECT_TRUE(pdmtest::waitUntil([&] { return !h->managerThreadRunning(); }));
    EXPECT_EQ(-1, pdm::resumePdm(&h));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PdmSingleFileFaults,
    ::testing::Values(
        Fault{"not_found", FileServer::kNotFound, false, 4, -4, "P:-4,PS:404,G:-4"},
        Fault{"server_error", FileServer::kServerError, false, 4, -210, "P:-210,PS:500,G:-40"},
        Fault{"unauthorised", FileServer::kUnauthorised, false, 4, -210, "P:-210,PS:401,G:-7"},
        Fault{"busy", FileServer::kBusy, false, 2, -210, "P:-210,PS:503,G:-40"},
        Fault{"refused", FileServer::kServe, true, 2, -45,
              "P:-45,PS:" + std::to_string(ECONNREFUSED) + ",G:-45"},
        Fault{"ranged_get_fails", FileServer::kRangedGetFails, false, 4, -210,
              "P:-210,PS:500,G:-40"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: an unsigned file accepted when the caller asked for the signature check.
TEST_F(PdmSingleFile, UnsignedFileFailsTheSignatureCheck) {
  pdm::PdmInitParams p = single(nginx->url("f.bin"));
  p.initData.validateSignature = 1;
  run(p);
  EXPECT_EQ(4u, pdmtest::statusOf(&h).statusBits);
  const pdm::PdmError e = pdmtest::errorOf(&h);
  EXPECT_EQ(-220, e.code);
  EXPECT_FALSE(e.retryable);
  EXPECT_EQ("P:-220", e.message);
  EXPECT_EQ("", e.sourceUrl);
  // The download itself was complete.
  EXPECT_EQ(100, pdmtest::statusOf(&h).progressPercent);
  // A new start repeats the failed check, and fails it again.
  EXPECT_TRUE(pdmtest::waitUntil([&] { return !h->managerThreadRunning(); }));
  ASSERT_EQ(0, pdm::startPdm(&h));
  ASSERT_TRUE(pdmtest::waitFinished(&h));
  EXPECT_EQ(4u, pdmtest::statusOf(&h).statusBits);
  EXPECT_EQ(2u, intercept.errorList().size());
}

// Catches: a failed run that cannot be started again once the cause is gone.
TEST_F(PdmSingleFile, FailedRunRepeatsTheDownloadOnANewStart) {
  FileServer server(kBody);
  server.mode = FileServer::kNotFound;
  run(single(server.url()));
  ASSERT_EQ(4u, pdmtest::statusOf(&h).statusBits);
  server.mode = FileServer::kServe;
  ASSERT_EQ(0, pdm::startPdm(&h));
  ASSERT_TRUE(pdmtest::waitFinished(&h));
  EXPECT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
}

// Catches: a run that failed fatally mid-download and can never download again, because its
// dead download is polled instead of set up afresh.
TEST_F(PdmSingleFile, FatalErrorMidDownloadThenNewStartCompletes) {
  FileServer server(kBody);
  server.mode = FileServer::kRangedGetFails;
  run(single(server.url()));
  ASSERT_EQ(4u, pdmtest::statusOf(&h).statusBits);
  EXPECT_EQ(pdm::kFdFatalError, h->fileDownloader.state());
  server.mode = FileServer::kServe;
  EXPECT_TRUE(pdmtest::waitUntil([&] { return !h->managerThreadRunning(); }));
  ASSERT_EQ(0, pdm::startPdm(&h));
  ASSERT_TRUE(pdmtest::waitFinished(&h));
  EXPECT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
}

// Catches: segments that bypass the validation data, or a bad one kept in the file.
TEST_F(PdmSingleFile, CorruptSegmentIsRefusedAndFetchedAgain) {
  FileServer server(kBody);
  server.mode = FileServer::kCorruptSegmentOnce;
  // As the validation-data state leaves it.
  testsupport::writeFile(www.file("copy.bin"), kBody);
  dle::MD5Validator writer;
  ASSERT_TRUE(writer.generateValidationInfo(www.file("copy.bin"), www.file("v.xml"), kSegment));
  h->context.validator = h->context.validatorFactory.createValidatorFromXml(www.file("v.xml"));
  ASSERT_NE(nullptr, h->context.validator);
  pdmtest::PdmLogCapture log;
  pdm::PdmInitParams p = single(server.url());
  p.preferences.segmentSize = 4 * kSegment;  // the validation data's segment size wins
  run(p);
  ASSERT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(server.corrupted.load());
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
  EXPECT_TRUE(log.has("ERROR|PDMWorkflowManager|Segment 1 of size 65536 is Invalid")) << log.all();
  // Fetched twice: first as part of whatever range carried it, then on its own.
  int carried = 0;
  std::string lastRange;
  for (const auto& r : server.requests()) {
    auto it = r.headers.find("range");
    unsigned long long a = 0, b = 0;
    if (it == r.headers.end() || sscanf(it->second.c_str(), "bytes=%llu-%llu", &a, &b) != 2 ||
        a > kSegment + 10 || b < kSegment + 10) {
      continue;
    }
    ++carried;
    lastRange = it->second;
  }
  EXPECT_EQ(2, carried);
  EXPECT_EQ("bytes=65536-131071", lastRange);
}

// Catches: a retryable error that resume cannot get past, or an error record left after it.
TEST_F(PdmSingleFile, RetryableErrorThenResumeCompletes) {
  pdmtest::PdmLogCapture log;
  FileServer server(kBody);
  server.mode = FileServer::kBusy;
  run(single(server.url()));
  ASSERT_EQ(2u, pdmtest::statusOf(&h).statusBits);
  // Paused: the manager thread waits, the download is kept.
  EXPECT_TRUE(h->managerThreadRunning());
  server.mode = FileServer::kServe;
  ASSERT_EQ(0, pdm::resumePdm(&h));
  EXPECT_EQ(0, pdmtest::errorOf(&h).code);
  EXPECT_TRUE(
      log.has("TRACE||State of file downloader is 2 so not taking any step to resume, "
              "just resuming the state machine"))
      << log.all();
  ASSERT_TRUE(pdmtest::waitStatus(&h, [](uint32_t s) { return s == 32 || s == 4 || s == 2; }));
  EXPECT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
}

// Catches: credentials handed over with new preferences that never reach the running download.
TEST_F(PdmSingleFile, ProxyCredentialsGivenOnResumeReachTheDownload) {
  testsupport::TinyProxy proxy("pdmuser", "pdmpass");
  ASSERT_TRUE(proxy.ready) << proxy.error();
  setenv("http_proxy", proxy.url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  pdm::PdmInitParams p = single(nginx->url("f.bin"));
  run(p);
  ASSERT_EQ(2u, pdmtest::statusOf(&h).statusBits);
  EXPECT_EQ("P:-8,PS:407,G:-8", pdmtest::errorOf(&h).message);
  dle::DLEPrefStruct prefs = p.preferences;
  prefs.proxyUserName = "pdmuser";
  prefs.proxyPassword = "pdmpass";
  ASSERT_EQ(0, pdm::setPdmDownloadPreference(&h, prefs));
  ASSERT_EQ(0, pdm::resumePdm(&h));
  h->mutex.Lock();
  EXPECT_EQ("pdmuser", h->fileDownloader.currentPreferences().proxyUserName);
  h->mutex.Unlock();
  ASSERT_TRUE(pdmtest::waitStatus(&h, [](uint32_t s) { return s == 32 || s == 4 || s == 2; }));
  unsetenv("http_proxy");
  EXPECT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
  EXPECT_NE(std::string::npos, proxy.log().find("f.bin"));
}

// Cancel, resume and destroy at every stage of a run.
enum Stage { kFresh, kPreparing, kDownloading, kPausedByError, kFailed, kComplete };
enum Action { kCancel, kResume, kDestroy };

struct StageCase {
  const char* name;
  Stage stage;
  Action action;
  int result;            // of cancel or resume
  uint32_t statusAfter;  // of cancel or resume
};

class PdmStages : public PdmSingleFile, public ::testing::WithParamInterface<StageCase> {};

TEST_P(PdmStages, ActionLeavesASoundInstance) {
  const StageCase& c = GetParam();
  FileServer server(kBody);
  std::string url = nginx->url("slow/f.bin");
  if (c.stage == kPreparing) {
    server.mode = FileServer::kHeadHeld;
    url = server.url();
  } else if (c.stage == kDownloading) {
    server.mode = FileServer::kFirstSegmentOnly;
    url = server.url();
  } else if (c.stage == kPausedByError) {
    server.mode = FileServer::kBusy;
    url = server.url();
  } else if (c.stage == kFailed) {
    server.mode = FileServer::kNotFound;
    url = server.url();
  } else if (c.stage == kComplete) {
    url = nginx->url("f.bin");
  }
  ASSERT_EQ(0, pdm::initPdmInstance(&h, single(url)));
  const std::set<std::string> baseline = pdmtest::settledThreadIds();
  if (c.stage != kFresh) {
    ASSERT_EQ(0, pdm::startPdm(&h));
  }
  switch (c.stage) {
    case kPreparing:
      ASSERT_TRUE(pdmtest::waitUntil([&] {
        for (const auto& r : server.requests())
          if (r.method == "HEAD") return true;
        return false;
      }));
      break;
    case kDownloading:
      ASSERT_TRUE(pdmtest::waitUntil([&] {
        return h->fileDownloader.state() == pdm::kFdDownloading &&
               h->fileDownloader.downloadedSize() > 0 && server.held > 0;
      }));
      break;
    case kPausedByError:
      ASSERT_TRUE(pdmtest::waitStatus(&h, [](uint32_t s) { return s == 2; }));
      break;
    case kFailed: ASSERT_TRUE(pdmtest::waitStatus(&h, [](uint32_t s) { return s == 4; })); break;
    case kComplete: ASSERT_TRUE(pdmtest::waitStatus(&h, [](uint32_t s) { return s == 32; })); break;
    default: break;
  }
  const uint32_t before = pdmtest::statusOf(&h).statusBits;
  // The action waits for the step under way: the HEAD may end, the download may not.
  server.headReleased = true;
  if (c.action == kDestroy) {
    // From any stage destroy must leave a sound end: the download may go on meanwhile.
    server.getsReleased = true;
    const auto begin = std::chrono::steady_clock::now();
    pdm::destroyPdmInstance(&h);
    EXPECT_EQ(nullptr, h);
    // A hang, not a starved machine, takes a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    EXPECT_EQ(0, pdm::FileDownloader::libraryUserCount());
  } else {
    const int result = c.action == kCancel ? pdm::cancelPdm(&h) : pdm::resumePdm(&h);
    EXPECT_EQ(c.result, result) << "from status " << before;
    EXPECT_EQ(c.statusAfter, pdmtest::statusOf(&h).statusBits);
    if (c.action == kCancel) {
      // Nothing goes on after a cancel: no manager thread, no download. The segments the
      // server still holds are hung up on, while they are held.
      const size_t requestsAtCancel = server.requests().size();
      const std::string temp = out.file("f.bin.kivdownload");
      const std::string bytesAtCancel = trelltest::readAll(temp);
      EXPECT_TRUE(pdmtest::waitUntil([&] { return server.held == 0; }))
          << server.held << " requests still wait for their answer after the cancel";
      EXPECT_TRUE(pdmtest::waitUntil([&] { return !h->managerThreadRunning(); }));
      // A finished run keeps what it set up; nothing of it runs.
      if (c.stage != kFailed) {
        EXPECT_EQ(pdm::kFdIdle, h->fileDownloader.state());
      }
      // Answered now, a download that went on would write the rest of the file and ask for
      // more; a second is long enough for that even on a starved machine.
      server.getsReleased = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_EQ(server.requests().size(), requestsAtCancel) << "requests after the cancel";
      EXPECT_TRUE(trelltest::readAll(temp) == bytesAtCancel) << "bytes written after the cancel";
      EXPECT_EQ(c.statusAfter, pdmtest::statusOf(&h).statusBits);
    }
    // The status after the action is read: the download may go on.
    server.getsReleased = true;
  }
  // Servers whose threads end with the run's connections: every thread the run made is gone.
  if (c.stage == kDownloading || c.stage == kComplete || c.stage == kFresh) {
    if (c.action != kResume) {
      EXPECT_TRUE(pdmtest::waitUntil([&] { return pdmtest::noThreadSince(baseline); }))
          << pdmtest::threadCount() << " threads, " << baseline.size() << " before";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PdmStages,
    ::testing::Values(StageCase{"fresh_cancel", kFresh, kCancel, 0, 8},
                      StageCase{"fresh_resume", kFresh, kResume, -1, 8},
                      StageCase{"fresh_destroy", kFresh, kDestroy, 0, 0},
                      StageCase{"preparing_cancel", kPreparing, kCancel, 0, 8},
                      StageCase{"preparing_resume", kPreparing, kResume, -1, 16},
                      StageCase{"preparing_destroy", kPreparing, kDestroy, 0, 0},
                      StageCase{"downloading_cancel", kDownloading, kCancel, 0, 8},
                      StageCase{"downloading_resume", kDownloading, kResume, -1, 16},
                      StageCase{"downloading_destroy", kDownloading, kDestroy, 0, 0},
                      StageCase{"paused_cancel", kPausedByError, kCancel, 0, 8},
                      StageCase{"paused_resume", kPausedByError, kResume, 0, 16},
                      StageCase{"paused_destroy", kPausedByError, kDestroy, 0, 0},
                      StageCase{"failed_cancel", kFailed, kCancel, 0, 4},
                      StageCase{"failed_resume", kFailed, kResume, -1, 4},
                      StageCase{"failed_destroy", kFailed, kDestroy, 0, 0},
                      StageCase{"complete_cancel", kComplete, kCancel, 0, 32},
                      StageCase{"complete_resume", kComplete, kResume, -1, 32},
                      StageCase{"complete_destroy", kComplete, kDestroy, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a download that cannot go on after a cancel, or one that starts over from nothing.
TEST_F(PdmSingleFile, StartAfterCancelMidDownloadFinishesTheFile) {
  ASSERT_EQ(0, pdm::initPdmInstance(&h, single(nginx->url("slow/f.bin"))));
  ASSERT_EQ(0, pdm::startPdm(&h));
  ASSERT_TRUE(pdmtest::waitUntil([&] { return h->fileDownloader.downloadedSize() > kSegment; }));
  ASSERT_EQ(0, pdm::cancelPdm(&h));
  ASSERT_TRUE(pdmtest::waitUntil([&] { return !h->managerThreadRunning(); }));
  EXPECT_FALSE(pdmtest::exists(out.file("f.bin")));
  ASSERT_EQ(0, pdm::startPdm(&h));
  ASSERT_TRUE(pdmtest::waitFinished(&h, std::chrono::seconds(90)));
  EXPECT_EQ(32u, pdmtest::statusOf(&h).statusBits) << pdmtest::errorOf(&h).message;
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == kBody);
  EXPECT_FALSE(pdmtest::exists(out.file("f.bin.kivdownload.kivd")));
}

}  // namespace

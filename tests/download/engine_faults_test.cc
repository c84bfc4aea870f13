// End to end through the handle API against a scripted server that misbehaves on purpose, and
// through tinyproxy with authentication.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "download/retry_policy.h"
#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"
#include "tests/support/gzip_body.h"

namespace {

using enginetest::Download;
using testsupport::ScriptedConnection;
using testsupport::ScriptedRequest;

constexpr uint32_t kSegment = 65536;

// Serves one file with ranges and an ETag; a fault hook may answer a request instead.
class FaultServer {
 public:
  // Returns true when it answered the request itself. nth counts ranged GETs from 1.
  using Fault = std::function<bool(const ScriptedRequest&, ScriptedConnection&, int nth,
                                   uint64_t first, uint64_t last)>;

  FaultServer(std::string data, Fault f)
      : body(std::move(data)),
        fault(std::move(f)),
        server([this](const ScriptedRequest& r, ScriptedConnection& c) { serve(r, c); }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port) + "/f.bin"; }
  void setETag(const std::string& e) {
    std::lock_guard lock(mutex);
    eTag = e;
  }
  std::string currentETag() {
    std::lock_guard lock(mutex);
    return eTag;
  }
  std::vector<ScriptedRequest> requests() { return server.requests(); }
  int rangedGets() const { return ranged.load(); }

  std::string body;
  Fault fault;
  bool honourRanges = true;
  std::vector<std::pair<std::string, std::string>> extraHeaders;

 private:
  void serve(const ScriptedRequest& r, ScriptedConnection& c) {
    std::vector<std::pair<std::string, std::string>> headers = {{"ETag", currentETag()},
                                                                {"Accept-Ranges", "bytes"}};
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    if (r.method == "HEAD") {
      std::string head = testsupport::httpAnswer(200, "OK", headers, "", false);
      head.insert(head.size() - 2, "Content-Length: " + std::to_string(body.size()) + "\r\n");
      c.send(head);
      return;
    }
    auto it = r.headers.find("range");
    uint64_t first = 0;
    uint64_t last = body.empty() ? 0 : body.size() - 1;
    bool isRanged = false;
    if (it != r.headers.end() && honourRanges) {
      unsigned long long a = 0, b = 0;
      if (sscanf(it->second.c_str(), "bytes=%llu-%llu", &a, &b) == 2) {
        first = a;
        last = std::min<uint64_t>(b, body.size() - 1);
        isRanged = true;
      }
    }
    const int nth = isRanged ? ++ranged : 0;
    if (fault && fault(r, c, nth, first, last)) return;
    if (!isRanged) {
      c.send(testsupport::httpAnswer(200, "OK", headers, body));
      return;
    }
    headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" +
                                              std::to_string(body.size()));
    c.send(testsupport::httpAnswer(206, "Partial Content", headers,
                                   body.substr(first, last - first + 1)));
  }

  std::mutex mutex;
  std::string eTag = "\"v1\"";
  std::atomic<int> ranged{0};
  testsupport::ScriptedServer server;
};

bool isProbe(uint64_t first, uint64_t last, const std::string& body) {
  return last - first == 1 && last == body.size() - 1;
}

struct Outcome {
  bool completed = false;
  std::string content;
  std::vector<dle::DLEErrorInfo> errors;
  dle::DLEErrorInfo lastError;
  bool tempLeft = false;
  std::string tempContent;
  bool metaLeft = false;
};

Outcome run(FaultServer& server, const std::function<void(Download&)>& before = nullptr,
            const std::function<void(dle::DLEInputStruct&)>& adjust = nullptr,
            std::chrono::seconds bound = std::chrono::seconds(90)) {
  dletest::TempDir out;
  Download d;
  EXPECT_EQ(0, d.init(server.url(), out.path(), "f.bin", [&](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = kSegment;
    in.preferences.connectionCount = 4;
    if (adjust) adjust(in);
  }));
  if (before) before(d);
  EXPECT_EQ(0, dle::startFileDownloader(d.handle));
  EXPECT_TRUE(d.recorder.waitEnd(bound));
  dle::stopFileDownloader(d.handle);
  Outcome o;
  o.completed = d.recorder.completed();
  o.errors = d.recorder.errorList();
  o.lastError = d.lastError();
  if (enginetest::exists(out.file("f.bin"))) o.content = trelltest::readAll(out.file("f.bin"));
  o.tempLeft = enginetest::exists(out.file("f.bin.kivdownload"));
  if (o.tempLeft) o.tempContent = trelltest::readAll(out.file("f.bin.kivdownload"));
  o.metaLeft = enginetest::exists(out.file("f.bin.kivdownload.kivd"));
  return o;
}

const std::string kBody = enginetest::randomBytes(6 * kSegment + 1234, 4242);

// The headers of a 206 answer carrying kBody's bytes first to last, ETag "v1".
std::vector<std::pair<std::string, std::string>> rangeHeaders(uint64_t first, uint64_t last) {
  return {{"ETag", "\"v1\""},
          {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                std::to_string(kBody.size())}};
}

// Faults that the engine must ride out: the file still arrives whole and exact.
struct Recoverable {
  const char* name;
  FaultServer::Fault fault;
};

class EngineRecoverableFaults : public ::testing::TestWithParam<Recoverable> {};

TEST_P(EngineRecoverableFaults, FileArrivesExactly) {
  FaultServer server(kBody, GetParam().fault);
  Outcome o = run(server);
  ASSERT_TRUE(o.completed) << o.lastError.errorType << " " << o.lastError.errorMessage;
  EXPECT_TRUE(o.content == kBody);
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(std::string::npos, o.content.find("ERRORPAGE")) << "an error body reached the file";
  EXPECT_FALSE(o.tempLeft);
  EXPECT_FALSE(o.metaLeft);
}

const std::string kErrorPage = "<html><body>ERRORPAGE</body></html>";

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineRecoverableFaults,
    ::testing::Values(
        // A declared length the server never delivers: never taken as the segment.
        Recoverable{"short_bodies",
                    [](const ScriptedRequest&, ScriptedConnection& c, int nth, uint64_t first,
                       uint64_t last) {
                      if (nth < 2 || nth > 5) return false;
                      const std::string part = kBody.substr(first, (last - first + 1) / 2);
                      std::string answer = testsupport::httpAnswer(
                          206, "Partial Content", rangeHeaders(first, last), part, false);
                      answer.insert(answer.find("\r\n\r\n"),
                                    "\r\nContent-Length: " + std::to_string(last - first + 1));
                      c.send(answer);
                      c.close();
                      return true;
                    }},
        Recoverable{"service_unavailable",
                    [](const ScriptedRequest&, ScriptedConnection& c, int nth, uint64_t, uint64_t) {
                      if (nth < 2 || nth > 5) return false;
                      c.send(testsupport::httpAnswer(503, "Service Unavailable", {}, "busy"));
                      return true;
                    }},
        Recoverable{"connection_resets",
                    [](const ScriptedRequest&, ScriptedConnection& c, int nth, uint64_t, uint64_t) {
                      if (nth < 2 || nth > 7) return false;
                      c.reset();
                      return true;
                    }},
        // Half a segment, then a reset: the retry must not leave a hole or duplicate bytes.
        Recoverable{"reset_mid_body",
                    [](const ScriptedRequest&, ScriptedConnection& c, int nth, uint64_t first,
                       uint64_t last) {
                      if (nth != 3 && nth != 4) return false;
                      std::string answer =
                          testsupport::httpAnswer(206, "Partial Content", rangeHeaders(first, last),
                                                  kBody.substr(first, last - first + 1));
                      c.send(answer.substr(0, answer.size() - (last - first + 1) / 2));
                      c.reset();
                      return true;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: an answer to a ranged request that is not that range ever reaching the file.
TEST(EngineFaults, RangesIgnoredFromTheStartFallBackToOneStream) {
  FaultServer server(kBody, nullptr);
  server.honourRanges = false;
  Outcome o = run(server);
  ASSERT_TRUE(o.completed) << o.lastError.errorMessage;
  EXPECT_TRUE(o.content == kBody);
  for (const auto& r : server.requests()) {
    if (r.method == "GET" && r.headers.count("range")) {
      EXPECT_EQ(
          "bytes=" + std::to_string(kBody.size() - 2) + "-" + std::to_string(kBody.size() - 1),
          r.headers.at("range"))
          << "only the probe may ask for a range";
    }
  }
}

struct Fatal {
  const char* name;
  FaultServer::Fault fault;
  int errorType;
};

class EngineFatalFaults : public ::testing::TestWithParam<Fatal> {};

// Catches: a mixed file produced from answers that are not the requested bytes.
TEST_P(EngineFatalFaults, NoFileIsProduced) {
  FaultServer server(kBody, GetParam().fault);
  Outcome o = run(server);
  EXPECT_FALSE(o.completed);
  ASSERT_FALSE(o.errors.empty());
  EXPECT_EQ(GetParam().errorType, o.errors.back().errorType) << o.errors.back().errorMessage;
  EXPECT_EQ(dle::kActionFatal, o.errors.back().errorAction);
  EXPECT_TRUE(o.content.empty());
  if (o.tempLeft) {
    EXPECT_EQ(std::string::npos, o.tempContent.find("ERRORPAGE")) << "an error body was written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineFatalFaults,
    ::testing::Values(
        Fatal{"ranges_dropped_after_probe",
              [](const ScriptedRequest&, ScriptedConnection& c, int nth, uint64_t first,
                 uint64_t last) {
                if (nth < 3 || isProbe(first, last, kBody)) return false;
                c.send(testsupport::httpAnswer(200, "OK", {{"ETag", "\"v1\""}}, kBody));
                return true;
              },
              dle::ERROR_HTTP_FAILURE},
        // The server's own error page never reaches the file.
        Fatal{"server_error_with_html",
              [](const ScriptedRequest&, ScriptedConnection& c, int nth, uint64_t, uint64_t) {
                if (nth < 2) return false;
                c.send(testsupport::httpAnswer(500, "Internal Server Error",
                                               {{"Content-Type", "text/html"}}, kErrorPage));
                return true;
              },
              dle::ERROR_HTTP_FAILURE},
        Fatal{
            "wrong_content_range",
            [](const ScriptedRequest&, ScriptedConnection& c, int, uint64_t first, uint64_t last) {
              if (first != 2 * kSegment) return false;
              const uint64_t shifted = first + 10;
              c.send(testsupport::httpAnswer(206, "Partial Content",
                                             rangeHeaders(shifted, last + 10),
                                             kBody.substr(0, last - first + 1)));
              return true;
            },
            dle::ERROR_HTTP_FAILURE}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: bytes of a new version of the file mixed into the old one.
TEST(EngineFaults, ETagChangedMidDownloadFailsWithFileChangedAndCleansUp) {
  // From the third ranged answer on the server holds a new version. The answer carries the new
  // ETag itself: answers already in flight on other connections may have taken their headers
  // before the switch, and with segments shared out in runs there may be no later request.
  FaultServer* self = nullptr;
  FaultServer server(kBody, [&](const ScriptedRequest&, ScriptedConnection& c, int nth,
                                uint64_t first, uint64_t last) {
    if (nth < 3) return false;
    self->setETag("\"v2\"");
    auto headers = rangeHeaders(first, last);
    headers.front().second = "\"v2\"";
    c.send(testsupport::httpAnswer(206, "Partial Content", headers,
                                   kBody.substr(first, last - first + 1)));
    return true;
  });
  self = &server;
  Outcome o = run(server);
  EXPECT_FALSE(o.completed);
  ASSERT_FALSE(o.errors.empty());
  EXPECT_EQ(dle::ERROR_BITS_SWAPPED_ON_SERVER, o.errors.back().errorType);
  EXPECT_EQ(dle::kActionFileChanged, o.lastError.errorAction);
  EXPECT_FALSE(o.tempLeft);
  EXPECT_FALSE(o.metaLeft);
}

// Catches: a Retry-After that is not waited for, or a wait that never ends.
TEST(EngineFaults, ServiceUnavailableWithRetryAfterWaitsThenCompletes) {
  std::mutex timesMutex;
  std::vector<std::chrono::steady_clock::time_point> times;
  FaultServer server(
      kBody, [&](const ScriptedRequest& r, ScriptedConnection& c, int, uint64_t, uint64_t) {
        size_t n = 0;
        {
          std::lock_guard lock(timesMutex);
          times.push_back(std::chrono::steady_clock::now());
          n = times.size();
        }
        if (n != 1 || r.method != "GET") return false;
        c.send(testsupport::httpAnswer(503, "Service Unavailable", {{"Retry-After", "1"}}, "busy"));
        return true;
      });
  dle::MonitorTimings timings;
  timings.maxRetryWaitSeconds = 2;
  const auto began = std::chrono::steady_clock::now();
  Outcome o = run(
      server,
      [&](Download& d) {
        // The same download with a shorter cap on the wait the policy draws.
        delete d.handle->manager;
        d.handle->manager = new dle::FileDownloadManager(timings);
        d.handle->manager->init(d.input);
        for (int type : {1, 2, 3, 4, 6, 7, 8}) d.handle->manager->addIntercept(type, &d.recorder);
      },
      [](dle::DLEInputStruct& in) {
        in.preferences.singleStream = true;
        in.preferences.addCompressionHeader = false;
      });
  ASSERT_TRUE(o.completed) << o.lastError.errorMessage;
  EXPECT_TRUE(o.content == kBody);
  std::lock_guard lock(timesMutex);
  ASSERT_EQ(2u, times.size());
  // The request after the 503 came only after the wait.
  EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(1500));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}

// A 206 head for first-last and two bytes of it, then silence for `hold` (or until stopping).
void partialThenSilence(ScriptedConnection& c, uint64_t first, uint64_t last,
                        std::chrono::seconds hold, const std::atomic<bool>& stopping) {
  c.send("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Length: " +
         std::to_string(last - first + 1) + "\r\nContent-Range: bytes " + std::to_string(first) +
         "-" + std::to_string(last) + "/" + std::to_string(kBody.size()) + "\r\n\r\n" +
         kBody.substr(first, 2));
  c.stall(hold, stopping);
  c.close();
}

// Catches: a stalled connection that blocks the download for ever.
TEST(EngineFaults, StalledAnswerIsAbandonedAndRetried) {
  std::atomic<bool> stopping{false};
  std::atomic<int> stalled{0};
  FaultServer server(kBody, [&](const ScriptedRequest&, ScriptedConnection& c, int nth,
                                uint64_t first, uint64_t last) {
    if (nth != 2) return false;
    ++stalled;
    partialThenSilence(c, first, last, std::chrono::seconds(20), stopping);
    return true;
  });
  Outcome o = run(server, [](Download& d) { d.data().httpContext.timeouts.stallSeconds = 1; });
  stopping = true;
  ASSERT_TRUE(o.completed) << o.lastError.errorMessage;
  EXPECT_TRUE(o.content == kBody);
  EXPECT_EQ(1, stalled.load());
}

// Counts the answers for segment 2: the first `times` corrupt it, later ones serve it whole. With
// `holdAfter`, a request after the corrupt ones is held unanswered (and not counted) until it is
// set true.
FaultServer::Fault corrupting(std::atomic<int>& served, int times,
                              const std::atomic<bool>* holdAfter = nullptr) {
  return [&served, times, holdAfter](const ScriptedRequest&, ScriptedConnection& c, int,
                                     uint64_t first, uint64_t last) {
    if (first != 2 * kSegment) return false;
    if (served.load() >= times && holdAfter) {
      c.stall(std::chrono::seconds(120), *holdAfter);
      c.close();
      return true;
    }
    if (++served > times) return false;
    std::string part = kBody.substr(first, last - first + 1);
    part[100] ^= 0x55;
    c.send(testsupport::httpAnswer(206, "Partial Content", rangeHeaders(first, last), part));
    return true;
  };
}

// A run whose segments are checked against the validation data of kBody.
Outcome runValidated(FaultServer& server) {
  dletest::TempDir scratch;
  std::unique_ptr<dle::ValidatorBase> validator(
      enginetest::validatorFor(scratch.path(), kBody, kSegment));
  if (!validator) {
    ADD_FAILURE() << "no validator for the body";
    return Outcome{};
  }
  return run(server, [&](Download& d) { d.recorder.validator = validator.get(); });
}

// Catches: a segment that fails validation being written, or being fetched from the wrong place.
TEST(EngineFaults, CorruptSegmentOnceIsFetchedAgain) {
  std::atomic<int> served{0};
  FaultServer server(kBody, corrupting(served, 1));
  Outcome o = runValidated(server);
  ASSERT_TRUE(o.completed) << o.lastError.errorMessage;
  EXPECT_TRUE(o.content == kBody);
  EXPECT_EQ(2, served.load());
}

// Catches: a segment that never validates being retried for ever, or reported as success.
TEST(EngineFaults, CorruptSegmentAlwaysIsFatalAfterItsLimit) {
  // The monitor decides on a failure at its next tick while the job already asks again: a request
  // after the eleventh failure is held, so that a late tick cannot add a twelfth failure.
  std::atomic<bool> released{false};
  std::atomic<int> served{0};
  FaultServer server(kBody, corrupting(served, 11, &released));
  Outcome o = runValidated(server);
  released = true;
  EXPECT_FALSE(o.completed);
  ASSERT_FALSE(o.errors.empty());
  EXPECT_EQ(dle::ERROR_DOWNLOAD_FILE_INVALID, o.errors.back().errorType);
  EXPECT_EQ(11, served.load());
  EXPECT_TRUE(o.content.empty());
}

std::string gzipOf(const std::string& data) { return trelltest::gzipped(data, Z_BEST_SPEED); }

// Catches: a gzip-encoded single stream left compressed, or the request without the header.
TEST(EngineFaults, GzipSingleStreamIsInflatedIntoPlace) {
  std::string plain;
  for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i) + " of the gzip body\n";
  FaultServer server(gzipOf(plain), nullptr);
  server.extraHeaders = {{"Content-Encoding", "gzip"}};
  Outcome o = run(server, nullptr, [](dle::DLEInputStruct& in) {
    in.preferences.singleStream = true;
    in.preferences.addCompressionHeader = true;
  });
  ASSERT_TRUE(o.completed) << o.lastError.errorMessage;
  EXPECT_TRUE(o.content == plain);
  bool asked = false;
  for (const auto& r : server.requests()) {
    if (r.method == "GET" && r.headers.count("accept-encoding")) {
      asked = r.headers.at("accept-encoding").find("gzip") != std::string::npos;
    }
  }
  EXPECT_TRUE(asked);
}

// Catches: an empty encoded body taken for a damaged one, and a damaged or cut one put in
// place as if it were whole (the inflation now runs piece by piece, so a stream that merely
// stopped must still fail).
TEST(EngineFaults, GzipSingleStreamEdgesInflateWholeOrNotAtAll) {
  std::string plain;
  for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i) + " of the gzip body\n";
  const std::string gz = gzipOf(plain);
  std::string damaged = gz;
  damaged[gz.size() / 2] ^= 0x55;
  const struct {
    const char* name;
    std::string body;
    bool completes;
  } cases[] = {
      {"empty", "", true},
      {"damaged", damaged, false},
      {"cut", gz.substr(0, gz.size() - 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(c.body, nullptr);
    server.extraHeaders = {{"Content-Encoding", "gzip"}};
    Outcome o = run(server, nullptr, [](dle::DLEInputStruct& in) {
      in.preferences.singleStream = true;
      in.preferences.addCompressionHeader = true;
    });
    EXPECT_EQ(o.completed, c.completes) << o.lastError.errorMessage;
    EXPECT_TRUE(o.content.empty());
    if (!c.completes) {
      ASSERT_FALSE(o.errors.empty());
      EXPECT_EQ(dle::ERROR_FILE_HANDLING, o.errors.back().errorType);
    }
  }
}

// Catches: proxy settings or credentials not reaching the download's connections.
TEST(EngineProxy, DownloadsThroughTinyproxyWithAuth) {
  testsupport::TinyProxy proxy("dleuser", "s3cret");
  ASSERT_TRUE(proxy.ready) << proxy.error();
  dletest::TempDir www;
  testsupport::writeFile(www.file("p.bin"), kBody);
  enginetest::RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready) << nginx.error();
  setenv("http_proxy", proxy.url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  dletest::TempDir out;
  {
    Download d;
    ASSERT_EQ(0, d.init(nginx.url("p.bin"), out.path(), "p.bin", [](dle::DLEInputStruct& in) {
      in.preferences.segmentSize = kSegment;
      in.preferences.connectionCount = 3;
      in.preferences.proxyUserName = "dleuser";
      in.preferences.proxyPassword = "s3cret";
    }));
    ASSERT_EQ(0, dle::startFileDownloader(d.handle));
    ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
    EXPECT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
  }
  unsetenv("http_proxy");
  EXPECT_TRUE(trelltest::readAll(out.file("p.bin")) == kBody);
  // Every request went through the proxy.
  int viaProxy = 0;
  for (const auto& line : nginx.log()) viaProxy += line.find("/p.bin") != std::string::npos;
  EXPECT_GT(viaProxy, 0);
  EXPECT_NE(std::string::npos, proxy.log().find("p.bin"));
}

}  // namespace

namespace {

// A download whose manager has shorter monitor times.
void useTimings(Download& d, const dle::MonitorTimings& timings) {
  delete d.handle->manager;
  d.handle->manager = new dle::FileDownloadManager(timings);
  d.handle->manager->init(d.input);
  for (int type : {1, 2, 3, 4, 6, 7, 8}) d.handle->manager->addIntercept(type, &d.recorder);
}

FaultServer::Fault stalling(std::atomic<int>& stalls, int which, std::atomic<bool>& stopping) {
  return [&stalls, which, &stopping](const ScriptedRequest&, ScriptedConnection& c, int nth,
                                     uint64_t first, uint64_t last) {
    if (isProbe(first, last, kBody) || (which != 0 && nth != which)) return false;
    ++stalls;
    partialThenSilence(c, first, last, std::chrono::seconds(30), stopping);
    return true;
  };
}

// Catches: a connection that hangs without the transport noticing, left hanging by the monitor.
TEST(EngineMonitor, HungConnectionIsCancelledAndItsSegmentRetried) {
  std::atomic<int> stalls{0};
  std::atomic<bool> stopping{false};
  FaultServer server(kBody, stalling(stalls, 3, stopping));
  dle::MonitorTimings timings;
  timings.hungSeconds = 1;
  Outcome o = run(server, [&](Download& d) { useTimings(d, timings); });
  stopping = true;
  ASSERT_TRUE(o.completed) << o.lastError.errorMessage;
  EXPECT_TRUE(o.content == kBody);
  EXPECT_EQ(1, stalls.load());
}

// Catches: a server that never answers keeping the download "running" for ever.
TEST(EngineMonitor, TooManyHungConnectionsPauseWithServerUnresponsive) {
  std::atomic<int> stalls{0};
  std::atomic<bool> stopping{false};
  FaultServer server(kBody, stalling(stalls, 0, stopping));
  dle::MonitorTimings timings;
  timings.hungSeconds = 1;
  timings.deadConnectionLimit = 3;
  Outcome o = run(
      server, [&](Download& d) { useTimings(d, timings); }, nullptr, std::chrono::seconds(60));
  stopping = true;
  EXPECT_FALSE(o.completed);
  ASSERT_FALSE(o.errors.empty());
  EXPECT_EQ(dle::ERROR_SERVER_UNRESPONSIVE, o.errors.back().errorType);
  EXPECT_EQ(dle::kTooManyHungConnectionsCode, o.errors.back().extendedErrorCode);
  EXPECT_EQ(dle::kActionPause, o.errors.back().errorAction);
  EXPECT_GE(stalls.load(), 3);
}

// A 206 head for first-last, then `burst` bytes of it, then `step` bytes every 100 ms until the
// client goes away, the range is done or the test ends.
void trickle(ScriptedConnection& c, uint64_t first, uint64_t last, size_t burst, size_t step,
             const std::atomic<bool>& stopping) {
  c.send("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Length: " +
         std::to_string(last - first + 1) + "\r\nContent-Range: bytes " + std::to_string(first) +
         "-" + std::to_string(last) + "/" + std::to_string(kBody.size()) + "\r\n\r\n");
  uint64_t at = first;
  auto sendSome = [&](size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, last + 1 - at));
    if (n == 0 || !c.send(kBody.substr(at, n))) return false;
    at += n;
    return true;
  };
  if (burst > 0 && !sendSome(burst)) return c.close();
  while (!stopping && step > 0) {
    c.stall(std::chrono::milliseconds(100), stopping);
    if (!sendSome(step)) break;
  }
  if (step == 0) c.stall(std::chrono::seconds(30), stopping);
  c.close();
}

struct Trickle {
  const char* name;
  size_t burst;
  size_t step;
};

class EngineTrickle : public ::testing::TestWithParam<Trickle> {};

// Catches: a server that keeps a connection barely alive (a few bytes a second, or a little
// after every reconnect) holding the download for ever, because any byte counted as activity and
// cleared the hung-connection count.
TEST_P(EngineTrickle, EndsWithServerUnresponsive) {
  const Trickle t = GetParam();
  std::atomic<bool> stopping{false};
  std::atomic<int> served{0};
  FaultServer server(kBody, [&](const ScriptedRequest&, ScriptedConnection& c, int, uint64_t first,
                                uint64_t last) {
    if (isProbe(first, last, kBody)) return false;
    ++served;
    trickle(c, first, last, t.burst, t.step, stopping);
    return true;
  });
  dle::MonitorTimings timings;
  timings.hungSeconds = 2;
  timings.deadConnectionLimit = 3;
  Outcome o = run(
      server, [&](Download& d) { useTimings(d, timings); },
      [](dle::DLEInputStruct& in) { in.preferences.connectionCount = 1; },
      std::chrono::seconds(90));
  stopping = true;
  EXPECT_FALSE(o.completed);
  ASSERT_FALSE(o.errors.empty());
  EXPECT_EQ(dle::ERROR_SERVER_UNRESPONSIVE, o.errors.back().errorType);
  EXPECT_EQ(dle::kTooManyHungConnectionsCode, o.errors.back().extendedErrorCode)
      << o.errors.back().errorMessage;
  EXPECT_GE(served.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineTrickle,
                         ::testing::Values(Trickle{"five_bytes_a_tick", 0, 5},
                                           Trickle{"burst_per_reconnect", 1000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HangCase {
  const char* name;
  bool singleStream;
};

class EngineHangRestarts : public ::testing::TestWithParam<HangCase> {};

// Catches: a restart for lack of progress that never counts as a failure (with the shipped
// dead-connection limit a trickling server held the download for hours), a single stream that
// is never watched at all, and a ranged restart that asks again for the bytes already received.
TEST_P(EngineHangRestarts, SpendTheSegmentsRetriesThenEndAsDead) {
  const HangCase h = GetParam();
  std::atomic<bool> stopping{false};
  std::mutex m;
  std::vector<uint64_t> firsts;
  FaultServer server(kBody, [&](const ScriptedRequest&, ScriptedConnection& c, int, uint64_t first,
                                uint64_t last) {
    if (isProbe(first, last, kBody)) return false;
    {
      std::lock_guard lock(m);
      firsts.push_back(first);
    }
    if (h.singleStream) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n");
      for (uint64_t at = 0; !stopping && at < 400; at += 5) {
        c.stall(std::chrono::milliseconds(100), stopping);
        if (!c.send(kBody.substr(at, 5))) break;
      }
      c.stall(std::chrono::seconds(30), stopping);
      c.close();
    } else {
      trickle(c, first, last, 0, 5, stopping);
    }
    return true;
  });
  dle::MonitorTimings timings;  // the shipped dead-connection limit
  timings.hungSeconds = 2;
  dletest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  Outcome o = run(
      server, [&](Download& d) { useTimings(d, timings); },
      [&](dle::DLEInputStruct& in) {
        in.preferences.connectionCount = 1;
        in.preferences.singleStream = h.singleStream;
      },
      std::chrono::seconds(90));
  stopping = true;
  EXPECT_FALSE(o.completed);
  ASSERT_FALSE(o.errors.empty());
  EXPECT_EQ(dle::ERROR_SERVER_UNRESPONSIVE, o.errors.back().errorType);
  EXPECT_EQ(dle::kTooManyHungConnectionsCode, o.errors.back().extendedErrorCode);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Said while it waits, and when it gives up.
  EXPECT_TRUE(log.contains("No data from the server for f.bin for 1 s: its answer stalled"));
  EXPECT_TRUE(log.contains("The server does not answer the requests for f.bin"));
  std::lock_guard lock(m);
  // The restart after the last counted one may begin before the monitor stops the download.
  ASSERT_GE(firsts.size(), static_cast<size_t>(dle::RetryPolicy::kHungLimit));
  ASSERT_LE(firsts.size(), static_cast<size_t>(dle::RetryPolicy::kHungLimit) + 1);
  for (size_t i = 1; i < firsts.size(); ++i) {
    if (h.singleStream) {
      EXPECT_EQ(firsts[i], 0u);
    } else {
      EXPECT_GT(firsts[i], firsts[i - 1]) << "restart " << i << " fetched received bytes again";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, EngineHangRestarts,
                         ::testing::Values(HangCase{"ranged", false}, HangCase{"single", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Silence {
  const char* name;
  bool singleStream;
  const char* silentOn;  // "HEAD", "probe" or "GET"
  bool afterHead;        // the answer's head comes, then nothing
};

class EngineSilence : public ::testing::TestWithParam<Silence> {};

// Catches: a server that accepts and then sends nothing (or nothing after the head) retried as
// a passing timeout: thirteen waits of the stall bound instead of three, a silent range probe
// taken for a server without ranges (and waited on again over one stream), and a wait that the
// log never names. The monitor's own hang check keeps its shipped interval: the transport's
// stall bound, shortened here, is what must end each wait.
TEST_P(EngineSilence, EndsAsDeadAfterTheHangLimitNamingTheFile) {
  const Silence c = GetParam();
  const std::string body = enginetest::randomBytes(3 * kSegment, 21);
  const std::string silent = c.silentOn;
  std::atomic<bool> stopping{false};
  std::atomic<int> silentRequests{0};
  std::atomic<int> wholeGets{0};
  const std::string size = std::to_string(body.size());
  auto serve = [&](const ScriptedRequest& r, ScriptedConnection& conn) {
    uint64_t first = 0;
    uint64_t last = body.size() - 1;
    auto range = r.headers.find("range");
    const bool ranged =
        range != r.headers.end() &&
        sscanf(range->second.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2;
    const bool probe = ranged && isProbe(first, last, body);
    const std::string stage = r.method == "HEAD" ? "HEAD" : probe ? "probe" : "GET";
    if (r.method == "GET" && !ranged) ++wholeGets;
    std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                    std::to_string(first) + "-" + std::to_string(last) + "/" +
                                    size + "\r\n"
                              : "HTTP/1.1 200 OK\r\n";
    head += "ETag: \"s1\"\r\nAccept-Ranges: bytes\r\nContent-Length: " +
            std::to_string(last - first + 1) + "\r\n\r\n";
    if (stage == silent) {
      ++silentRequests;
      if (c.afterHead) conn.send(head);
      conn.stall(std::chrono::seconds(60), stopping);
      conn.close();
      return;
    }
    conn.send(head);
    if (r.method != "HEAD") conn.send(body.substr(first, last - first + 1));
  };
  testsupport::ScriptedServer server(serve);
  dletest::LogCapture log;
  dletest::TempDir out;
  Download d;
  ASSERT_EQ(0, d.init("http://127.0.0.1:" + std::to_string(server.port) + "/f.bin", out.path(),
                      "f.bin", [&](dle::DLEInputStruct& in) {
                        in.preferences.segmentSize = kSegment;
                        in.preferences.connectionCount = 1;
                        in.preferences.singleStream = c.singleStream;
                        in.preferences.addCompressionHeader = false;
                      }));
  dle::HttpTimeouts& t = d.data().httpContext.timeouts;
  t.stallSeconds = 1;
  t.headMs = 1000;
  t.probeMs = 1000;
  const auto began = std::chrono::steady_clock::now();
  dle::DLEErrorInfo error;
  ASSERT_TRUE(d.startToItsError(error, std::chrono::seconds(90))) << "completed";
  const auto took = std::chrono::steady_clock::now() - began;
  dle::stopFileDownloader(d.handle);
  stopping = true;
  EXPECT_FALSE(d.recorder.completed());
  EXPECT_EQ(dle::ERROR_SERVER_UNRESPONSIVE, error.errorType) << error.errorMessage;
  EXPECT_EQ(dle::kTooManyHungConnectionsCode, error.extendedErrorCode) << error.errorMessage;
  EXPECT_LT(took, std::chrono::seconds(60));
  // The request after the last counted one may go out before the verdict.
  EXPECT_GE(silentRequests.load(), dle::RetryPolicy::kHungLimit);
  EXPECT_LE(silentRequests.load(), dle::RetryPolicy::kHungLimit + 1);
  if (!c.singleStream) {
    EXPECT_EQ(0, wholeGets.load()) << "fell back to one stream";
  }
  EXPECT_TRUE(log.contains("No data from the server for f.bin"));
  EXPECT_TRUE(log.contains("The server does not answer the requests for f.bin"));
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineSilence,
                         ::testing::Values(Silence{"ListWithoutAnswer", true, "GET", false},
                                           Silence{"ListStoppedAfterHead", true, "GET", true},
                                           Silence{"RangeWithoutAnswer", false, "GET", false},
                                           Silence{"RangeStoppedAfterHead", false, "GET", true},
                                           Silence{"ProbeWithoutAnswer", false, "probe", false},
                                           Silence{"ProbeStoppedAfterHead", false, "probe", true},
                                           Silence{"SizeRequestWithoutAnswer", false, "HEAD",
                                                   false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches: the progress floor cutting off an honest slow link.
TEST(EngineTrickle, SlowLinkStillCompletes) {
  dletest::TempDir www;
  dletest::TempDir out;
  const std::string body = enginetest::randomBytes(kSegment + 20000, 8);
  auto nginx = enginetest::slowFileNginx(www.path(), body, "6k");
  ASSERT_TRUE(nginx->ready) << nginx->error();
  Download d;
  ASSERT_EQ(0, d.init(nginx->url("slow/f.bin"), out.path(), "f.bin", [](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = kSegment;
    in.preferences.connectionCount = 2;
  }));
  dle::MonitorTimings timings;
  timings.hungSeconds = 2;
  timings.deadConnectionLimit = 3;
  useTimings(d, timings);
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(90)));
  ASSERT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
  dle::stopFileDownloader(d.handle);
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == body);
}

}  // namespace

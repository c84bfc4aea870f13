#include "platform/http_transfer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/servers/test_servers.h"
#include "tests/servers/throttle_server.h"

namespace {

using platform::HttpError;
using platform::HttpTransfer;
using platform::HttpTransferRequest;
using trelltest::ScriptedResponse;
using Clock = std::chrono::steady_clock;

// A request of the blocking kind, with the bound open() and readAll() keep to.
struct HttpRequest : HttpTransferRequest {
  int timeoutMs = 20000;
};

HttpRequest get(const std::string& url, int timeoutMs = 20000) {
  HttpRequest r;
  r.url = url;
  r.followRedirects = false;
  r.timeoutMs = timeoutMs;
  r.connectTimeoutMs = timeoutMs;
  return r;
}

// The blocking calls with a request that carries its own bound.
class BlockingTransfer : public HttpTransfer {
 public:
  HttpError open(const HttpRequest& request) {
    return HttpTransfer::open(request, request.timeoutMs);
  }
  HttpError read(char* buffer, size_t size, size_t& got, int timeoutMs) {
    return readWithin(buffer, size, got, timeoutMs);
  }
  std::string errorText() const { return error().message; }
};

class BlockingTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }
  trelltest::ScriptedServer server;
};

TEST_F(BlockingTransferTest, HeadersAndBodyArriveWhole) {
  ScriptedResponse r;
  r.path = "/a";
  r.status = 404;
  r.body = "not here";
  for (int i = 0; i < 25; ++i) r.headers.push_back({"X-H" + std::to_string(i), std::to_string(i)});
  server.script({r});
  BlockingTransfer s;
  ASSERT_EQ(s.open(get(server.baseUrl() + "/a?x=1")), HttpError::kNone) << s.errorText();
  EXPECT_EQ(s.head().status, 404);
  EXPECT_EQ(s.head().header("x-h24"), "24");
  EXPECT_EQ(s.head().header("X-H0"), "0");
  EXPECT_GE(s.head().headers.size(), 26u);
  std::string body;
  EXPECT_EQ(s.readAll(body), HttpError::kNone);
  EXPECT_EQ(body, "not here");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/a?x=1");
}

TEST_F(BlockingTransferTest, RequestHeadersBodyAndMethodsGoOutAsGiven) {
  server.script({ScriptedResponse{}});
  BlockingTransfer s;
  HttpRequest post = get(server.baseUrl() + "/p");
  post.method = "POST";
  post.body = std::string("a\0b", 3);
  post.sendBody = true;
  post.headers = {{"Content-Type", "text/xml; charset=utf-8"},
                  {"X-Evil", "v\r\nInjected: yes"},
                  {"X-Good", "fine"}};
  ASSERT_EQ(s.open(post), HttpError::kNone) << s.errorText();
  std::string body;
  s.readAll(body);
  HttpRequest put = post;
  put.method = "PUT";
  ASSERT_EQ(s.open(put), HttpError::kNone);
  s.readAll(body);
  HttpRequest del = get(server.baseUrl() + "/d");
  del.method = "DELETE";
  ASSERT_EQ(s.open(del), HttpError::kNone);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, std::string("a\0b", 3));
  EXPECT_EQ(reqs[0].header("X-Good"), "fine");
  EXPECT_FALSE(reqs[0].hasHeader("X-Evil"));
  EXPECT_FALSE(reqs[0].hasHeader("Injected"));
  EXPECT_FALSE(reqs[0].hasHeader("Expect"));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, std::string("a\0b", 3));
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_TRUE(reqs[2].body.empty());
}

// Both views of an answer (the blocking head and the pumped headers) read fields alike: a folded
// continuation belongs to its field.
TEST_F(BlockingTransferTest, FoldedHeaderLineBelongsToItsField) {
  ScriptedResponse r;
  r.headers = {{"X-Folded", "first\r\n   second"}, {"X-Last", "l"}};
  server.script({r});
  BlockingTransfer s;
  ASSERT_EQ(s.open(get(server.baseUrl() + "/h")), HttpError::kNone) << s.errorText();
  EXPECT_EQ(s.head().header("X-Folded"), "first second");
  EXPECT_EQ(s.header("X-Folded"), "first second");
  EXPECT_EQ(s.head().header("X-Last"), "l");
  EXPECT_EQ(s.header("X-Last"), "l");
}

// A method is request-line text: one that could carry further lines is refused, body or not.
TEST_F(BlockingTransferTest, MethodThatWouldSplitTheRequestIsRefused) {
  server.script({ScriptedResponse{}});
  BlockingTransfer s;
  for (bool withBody : {false, true}) {
    HttpRequest req = get(server.baseUrl() + "/m");
    req.method = "POST /x HTTP/1.1\r\nInjected: yes\r\nX:";
    req.body = "b";
    req.sendBody = withBody;
    EXPECT_EQ(s.open(req), HttpError::kBadRequest) << withBody;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BlockingTransferTest, GzipBodyIsHandedOverAsSent) {
  ScriptedResponse r;
  r.body = std::string(1000, 'z');
  r.gzip = true;
  server.script({r});
  BlockingTransfer s;
  HttpRequest req = get(server.baseUrl() + "/g");
  req.headers = {{"Accept-Encoding", "gzip"}};
  ASSERT_EQ(s.open(req), HttpError::kNone);
  std::string body;
  ASSERT_EQ(s.readAll(body), HttpError::kNone);
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);
  EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "gzip");
}

TEST_F(BlockingTransferTest, ShortBodiesAndOversizedBodiesAreErrors) {
  ScriptedResponse cut;
  cut.path = "/cut";
  cut.bodySize = 200000;
  cut.cutAfter = 1000;
  ScriptedResponse liar;
  liar.path = "/liar";
  liar.body = "short";
  liar.contentLength = "100";
  liar.close = true;
  ScriptedResponse big;
  big.path = "/big";
  big.bodySize = 300000;
  server.script({cut, liar, big});
  struct {
    const char* path;
    size_t cap;
    HttpError expected;
  } cases[] = {{"/cut", 0, HttpError::kTruncated},
               {"/liar", 0, HttpError::kTruncated},
               {"/big", 100000, HttpError::kTooLarge},
               {"/big", 300000, HttpError::kNone}};
  for (const auto& c : cases) {
    BlockingTransfer s;
    HttpRequest req = get(server.baseUrl() + c.path);
    req.maxBodyBytes = c.cap;
    ASSERT_EQ(s.open(req), HttpError::kNone) << c.path;
    std::string body;
    EXPECT_EQ(s.readAll(body), c.expected) << c.path << " " << s.errorText();
    if (c.cap) {
      EXPECT_LE(body.size(), c.cap);
    }
  }
}

TEST_F(BlockingTransferTest, WaitsAreBoundedAndCancelIsImmediate) {
  ScriptedResponse stall;
  stall.path = "/stall";
  stall.stallMs = 60000;
  ScriptedResponse slowBody;
  slowBody.path = "/slowbody";
  slowBody.bodySize = 10;
  slowBody.stallBodyMs = 60000;
  server.script({stall, slowBody});

  BlockingTransfer s;
  auto start = Clock::now();
  EXPECT_EQ(s.open(get(server.baseUrl() + "/stall", 300)), HttpError::kTimedOut);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // A read waits no longer than asked and leaves the transfer running.
  ASSERT_EQ(s.open(get(server.baseUrl() + "/slowbody", 60000)), HttpError::kNone);
  char buf[16];
  size_t got = 99;
  start = Clock::now();
  EXPECT_EQ(s.read(buf, sizeof(buf), got, 200), HttpError::kTimedOut);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // Cancel from another thread while a long wait is under way: it ends far sooner than the
  // minute the server holds the body back.
  auto waiting =
      std::async(std::launch::async, [&] { return s.read(buf, sizeof(buf), got, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Clock::now();
  s.cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), HttpError::kCancelled);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(s.open(get(server.baseUrl() + "/stall", 60000)), HttpError::kCancelled);
  s.clearCancel();
  EXPECT_EQ(s.open(get(server.baseUrl() + "/stall", 200)), HttpError::kTimedOut);
}

TEST_F(BlockingTransferTest, ReadHandsOutWhatArrivedWithoutWaitingForTheRest) {
  ScriptedResponse slow;
  slow.bodySize = 40000;
  slow.holdAfter = 1000;  // the rest comes ten seconds later
  slow.holdMs = 10000;
  server.script({slow});
  BlockingTransfer s;
  ASSERT_EQ(s.open(get(server.baseUrl() + "/s")), HttpError::kNone);
  std::vector<char> buf(1 << 20);
  size_t got = 0;
  auto start = Clock::now();
  ASSERT_EQ(s.read(buf.data(), buf.size(), got, 60000), HttpError::kNone);
  EXPECT_GT(got, 0u);
  EXPECT_LE(got, 1000u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  std::string all(buf.data(), got);
  std::string rest;
  ASSERT_EQ(s.readAll(rest), HttpError::kNone);
  EXPECT_EQ(all + rest, trelltest::generatedBody(40000));
}

TEST_F(BlockingTransferTest, RedirectsAreFollowedOnlyWhenAsked) {
  ScriptedResponse hop;
  hop.path = "/old";
  hop.status = 302;
  hop.headers = {{"Location", "/new"}};
  hop.body = "moved";
  ScriptedResponse target;
  target.path = "/new";
  target.body = "arrived";
  ScriptedResponse loop;
  loop.path = "/loop";
  loop.status = 301;
  loop.headers = {{"Location", "/loop"}};
  ScriptedResponse elsewhere;
  elsewhere.path = "/file";
  elsewhere.status = 302;
  elsewhere.headers = {{"Location", "file:///etc/passwd"}};
  server.script({hop, target, loop, elsewhere});
  BlockingTransfer s;
  std::string body;
  ASSERT_EQ(s.open(get(server.baseUrl() + "/old")), HttpError::kNone);
  EXPECT_EQ(s.head().status, 302);
  s.readAll(body);
  EXPECT_EQ(body, "moved");
  HttpRequest follow = get(server.baseUrl() + "/old");
  follow.followRedirects = true;
  ASSERT_EQ(s.open(follow), HttpError::kNone);
  EXPECT_EQ(s.head().status, 200);
  body.clear();
  EXPECT_EQ(s.readAll(body), HttpError::kNone);
  EXPECT_EQ(body, "arrived");
  EXPECT_EQ(s.effectiveUrl(), server.baseUrl() + "/new");
  follow.url = server.baseUrl() + "/loop";
  EXPECT_EQ(s.open(follow), HttpError::kProtocol);
  follow.url = server.baseUrl() + "/file";
  EXPECT_NE(s.open(follow), HttpError::kNone);
}

TEST(BlockingTransferErrors, RefusedConnectionAndUnusableUrls) {
  BlockingTransfer s;
  EXPECT_EQ(s.open(get("http://127.0.0.1:1/", 5000)), HttpError::kConnect);
  EXPECT_EQ(s.open(get("gopher://127.0.0.1/", 1000)), HttpError::kBadRequest);
  EXPECT_EQ(s.open(get("file:///etc/passwd", 1000)), HttpError::kBadRequest);
}

TEST(BlockingTransferNginx, ConnectionIsKeptAcrossRequestsAndLargeBodiesStream) {
  trelltest::NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  std::string content = trelltest::generatedBody(5 << 20);
  ASSERT_TRUE(nginx.addFile("big.bin", content));
  BlockingTransfer s;
  for (int i = 0; i < 3; ++i) {
    HttpRequest req = get(nginx.baseUrl() + "/big.bin");
    req.headers = {
        {"Range", "bytes=" + std::to_string(i * 100) + "-" + std::to_string(i * 100 + 99)}};
    ASSERT_EQ(s.open(req), HttpError::kNone) << s.errorText();
    EXPECT_EQ(s.head().status, 206);
    std::string body;
    ASSERT_EQ(s.readAll(body), HttpError::kNone);
    EXPECT_EQ(body, content.substr(i * 100, 100));
    EXPECT_EQ(s.connectionsOpened(), i == 0 ? 1 : 0);
  }
  // The whole file through small reads, never more than asked.
  ASSERT_EQ(s.open(get(nginx.baseUrl() + "/big.bin")), HttpError::kNone);
  std::string body;
  char buf[7000];
  for (;;) {
    size_t got = 0;
    ASSERT_EQ(s.read(buf, sizeof(buf), got, 20000), HttpError::kNone);
    ASSERT_LE(got, sizeof(buf));
    if (got == 0) break;
    body.append(buf, got);
  }
  EXPECT_TRUE(body == content);
  HttpRequest head = get(nginx.baseUrl() + "/big.bin");
  head.method = "HEAD";
  ASSERT_EQ(s.open(head), HttpError::kNone);
  EXPECT_EQ(s.head().header("Content-Length"), std::to_string(5 << 20));
  EXPECT_FALSE(s.head().header("ETag").empty());
  ASSERT_TRUE(nginx.waitForAccessLog(5));
  EXPECT_EQ(nginx.connectionCount(), 1);
}

// Catches: body bytes copied aside (and copied again later) when a read has no room for a
// whole delivery, bytes lost or repeated where a read ends inside a delivery, and an exchange
// left unfinished (its connection dropped) because its last bytes were held back.
TEST(PumpedTransferNginx, EveryByteIsCopiedOnceIntoTheReadThatTakesIt) {
  trelltest::NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string large = trelltest::generatedBody(256 * 1024 + 13);
  // Each tiny read resumes and pauses libcurl once: three-byte reads take a body of a few
  // deliveries, not tens of thousands of round trips under a sanitizer.
  const std::string small = trelltest::generatedBody(48 * 1024 + 13);
  ASSERT_TRUE(nginx.addFile("f.bin", large));
  ASSERT_TRUE(nginx.addFile("small.bin", small));
  HttpTransfer t;
  const size_t sizes[] = {3, 1000, 16385, 70007, 1 << 20};
  for (size_t size : sizes) {
    const std::string& content = size < 1000 ? small : large;
    HttpTransferRequest req;
    req.url = nginx.baseUrl() + (size < 1000 ? "/small.bin" : "/f.bin");
    ASSERT_TRUE(t.start(req));
    std::vector<char> buf(size);
    std::string body;
    HttpTransfer::ReadResult r = HttpTransfer::ReadResult::kData;
    // Bounded by a stall, not by the whole body: thousands of tiny reads under a sanitizer on
    // a loaded machine take minutes, and only a transfer that stops moving is a fault here.
    auto lastProgress = Clock::now();
    while (r == HttpTransfer::ReadResult::kData &&
           Clock::now() - lastProgress < std::chrono::seconds(60)) {
      size_t got = 0;
      r = t.read(buf.data(), size, &got, 5000);
      ASSERT_LE(got, size);
      if (got > 0) lastProgress = Clock::now();
      body.append(buf.data(), got);
      // Nothing taken from the network waits in a buffer of its own for a later read.
      ASSERT_EQ(t.bodyBytesReceived(), body.size()) << "read size " << size;
    }
    EXPECT_EQ(r, HttpTransfer::ReadResult::kEnd) << "read size " << size;
    EXPECT_TRUE(body == content) << "read size " << size;
  }
  ASSERT_TRUE(nginx.waitForAccessLog(std::size(sizes)));
  EXPECT_EQ(nginx.connectionCount(), 1);
}

// Catches: a read woken for every small piece a paced server sends (one wake-up, poll and copy
// per 4 KiB), and a connection that keeps the body's low-water mark into its next exchange, whose
// short head then never wakes the read.
TEST(PumpedTransferThrottled, SmallPiecesAreTakenInSlicesAndTheConnectionIsReusable) {
  const std::string folder = trelltest::makeTempDir("slices");
  ASSERT_FALSE(folder.empty());
  const std::string body = trelltest::generatedBody(1 << 20);
  std::ofstream(folder + "/f.bin", std::ios::binary) << body;
  std::ofstream(folder + "/small.bin", std::ios::binary) << "tail";
  // 4 KiB pieces, one a millisecond: 256 of them for the body.
  constexpr int kPiece = 4096;
  trelltest::ThrottleServer server(folder, 4 << 20, kPiece);
  ASSERT_TRUE(server.ok()) << server.error();
  // The count of reads below holds while the server keeps its pace. On a machine busy enough to
  // hold it back, its pieces come further apart than a read waits for a slice, and a read then
  // rightly takes what came: the server's threads (made after this) go ahead of the load.
  if (geteuid() == 0) {
    ASSERT_EQ(setpriority(PRIO_PROCESS, server.pid(), -10), 0);
  }
  HttpTransfer t;
  struct Case {
    const char* path;
    const std::string* content;
  };
  const std::string tail = "tail";
  int bodyReads = 0;
  for (const Case& c : {Case{"/f.bin", &body}, Case{"/small.bin", &tail}}) {
    HttpTransferRequest req;
    req.url = server.baseUrl() + c.path;
    ASSERT_TRUE(t.start(req));
    std::vector<char> buf(1 << 20);
    std::string got;
    int reads = 0;
    HttpTransfer::ReadResult r = HttpTransfer::ReadResult::kData;
    const auto start = Clock::now();
    while (r == HttpTransfer::ReadResult::kData &&
           Clock::now() - start < std::chrono::seconds(120)) {
      size_t n = 0;
      r = t.read(buf.data(), buf.size(), &n, 60000);
      if (n > 0) ++reads;
      got.append(buf.data(), n);
    }
    ASSERT_EQ(r, HttpTransfer::ReadResult::kEnd) << c.path;
    ASSERT_TRUE(got == *c.content) << c.path;
    if (c.content == &body) {
      bodyReads = reads;
    } else {
      // Far sooner than the read's bound, which a short answer that never wakes it waits out.
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the short answer waited";
    }
  }
  EXPECT_LE(bodyReads, static_cast<int>(body.size() / kPiece / 4));
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].requests, 2);
}

// Catches: a pump that waits out its whole bound once the first body bytes arrive after a head
// that came on its own. With no read's buffer to take them libcurl holds them and stops watching
// the socket; every request whose head and body are sent apart (a proxy, nginx on a delayed link)
// lost the engine's whole read bound before its first byte.
TEST(PumpedTransferScripted, BodyAfterALoneHeadEndsThePumpAtOnce) {
  trelltest::ScriptedServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  ScriptedResponse r;
  r.path = "/f";
  r.bodySize = 200 * 1024;
  r.stallBodyMs = 100;  // the head goes out alone
  server.script({r});
  HttpTransfer t;
  HttpTransferRequest req;
  req.url = server.baseUrl() + "/f";
  ASSERT_TRUE(t.start(req));
  constexpr int kBoundMs = 60000;
  const auto start = Clock::now();
  // As the engine's reader does: the transfer is pumped until its head and first bytes are in.
  while (!t.headersComplete() && !t.finished() && Clock::now() - start < std::chrono::seconds(120))
    t.pump(kBoundMs);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kBoundMs / 2));
  ASSERT_TRUE(t.headersComplete());
  EXPECT_EQ(t.status(), 200);
  std::string body;
  std::vector<char> buf(64 * 1024);
  HttpTransfer::ReadResult result = HttpTransfer::ReadResult::kData;
  while (result == HttpTransfer::ReadResult::kData &&
         Clock::now() - start < std::chrono::seconds(60)) {
    size_t got = 0;
    result = t.read(buf.data(), buf.size(), &got, 5000);
    body.append(buf.data(), got);
  }
  EXPECT_EQ(result, HttpTransfer::ReadResult::kEnd);
  EXPECT_TRUE(body == trelltest::generatedBody(200 * 1024));
}

TEST(BlockingTransferProxy, OnlyTheGivenProxyIsUsedNeverTheEnvironment) {
  trelltest::ScriptedServer origin;
  ASSERT_TRUE(origin.ok()) << origin.error();
  ScriptedResponse hello;
  hello.body = "hello";
  origin.script({hello});
  trelltest::TinyProxy proxy("user", "secret");
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  // A bogus proxy in the environment must not be picked up by the library on its own.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  BlockingTransfer s;
  ASSERT_EQ(s.open(get(origin.baseUrl() + "/direct")), HttpError::kNone) << s.errorText();
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");

  HttpRequest via = get(origin.baseUrl() + "/via");
  via.proxy = proxy.url();
  ASSERT_EQ(s.open(via), HttpError::kNone);
  EXPECT_EQ(s.head().status, 407);
  via.proxyUserName = "user";
  via.proxyPassword = "wrong";
  via.proxyAuthSchemes = platform::kHttpAuthBasic;
  ASSERT_EQ(s.open(via), HttpError::kNone);
  EXPECT_EQ(s.head().status, 401);
  via.proxyPassword = "secret";
  ASSERT_EQ(s.open(via), HttpError::kNone);
  EXPECT_EQ(s.head().status, 200);
  std::string body;
  EXPECT_EQ(s.readAll(body), HttpError::kNone);
  EXPECT_EQ(body, "hello");
  auto reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/direct");
  EXPECT_EQ(reqs[1].path, "/via");
  EXPECT_FALSE(reqs[1].hasHeader("Proxy-Authorization"));
}

TEST(BlockingTransferTls, PeersAreVerified) {
  std::string dir = trelltest::makeTempDir("tls");
  std::string cert, key;
  if (!trelltest::makeSelfSignedCertificate(dir, cert, key))
    GTEST_SKIP() << "the openssl tool is missing (scripts/deps installs it)";
  trelltest::ScriptedServer tls(cert, key);
  ASSERT_TRUE(tls.ok()) << tls.error();
  ScriptedResponse hello;
  hello.body = "secret";
  tls.script({hello});
  BlockingTransfer s;
  EXPECT_EQ(s.open(get(tls.baseUrl() + "/")), HttpError::kTlsUntrusted) << s.errorText();
  HttpRequest trusted = get(tls.baseUrl() + "/");
  trusted.caFile = cert;
  ASSERT_EQ(s.open(trusted), HttpError::kNone) << s.errorText();
  std::string body;
  EXPECT_EQ(s.readAll(body), HttpError::kNone);
  EXPECT_EQ(body, "secret");
  // Trusted certificate, wrong name.
  HttpRequest wrongName = get("https://localhost:" + std::to_string(tls.port()) + "/");
  wrongName.caFile = cert;
  EXPECT_EQ(s.open(wrongName), HttpError::kTls) << s.errorText();
}

}  // namespace

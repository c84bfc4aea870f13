#include "trellutils/http_connector.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/servers/test_servers.h"
#include "tests/support/gzip_body.h"
#include "tests/support/log_capture.h"

namespace {

using trell::HTTPConnector;
using trell::HTTPConnectorRequest;
using trelltest::ScriptedResponse;
using Headers = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

std::string gzipOf(const std::string& data) { return trelltest::gzipped(data); }

platform::ProxySettings direct() { return {}; }

class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    connector.setLogger(&log);
    connector.setProxySource(direct);
  }
  HTTPConnectorRequest request(const std::string& path, const std::string& method = "GET") {
    HTTPConnectorRequest r;
    r.urlBase = "http://127.0.0.1";
    r.port = server.port();
    r.path = path;
    r.method = method;
    // Far above what a loaded machine takes, so that only a fault meets it.
    r.timeout = 120;
    return r;
  }
  // The scripted server as the HTTP proxy of every request.
  void proxyThroughServer() {
    std::string url = server.baseUrl();
    connector.setProxySource([url] { return platform::ProxySettings{url, url, ""}; });
  }

  trelltest::ScriptedServer server;
  trelltest::CaptureLogger log;
  HTTPConnector connector;
};

TEST_F(Connector, InvalidArgumentsSendNothing) {
  std::string body;
  auto r = request("/x");
  r.urlBase.clear();
  EXPECT_EQ(connector.SendHTTPRequest(r, nullptr, body), 4);
  r = request("/x");
  r.method.clear();
  EXPECT_EQ(connector.SendHTTPRequest(r, nullptr, body), 4);
  EXPECT_EQ(log.count("Invalid arguments to SendHTTPRequest", 50), 2u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Connector, DefaultHeadersBodyRuleAndContentLengthFormat) {
  server.script({ScriptedResponse{}});
  std::string body;
  auto get = request("/get");
  get.body = "ignored for GET";
  EXPECT_EQ(connector.SendHTTPRequest(get, nullptr, body), 0);
  auto post = request("/post", "POST");
  post.body = std::string(123, 'b');
  post.headers = {{"User-Agent", "Caller/1"}, {"X-Empty", ""}};
  post.acceptGzip = true;
  EXPECT_EQ(connector.SendHTTPRequest(post, nullptr, body), 0);
  auto emptyPost = request("/empty", "POST");
  EXPECT_EQ(connector.SendHTTPRequest(emptyPost, nullptr, body), 0);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_TRUE(reqs[0].body.empty());
  EXPECT_FALSE(reqs[0].hasHeader("Content-Length"));
  EXPECT_EQ(reqs[0].header("User-Agent"), "Nimbrel");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  EXPECT_FALSE(reqs[0].hasHeader("Accept-Encoding"));

  EXPECT_EQ(reqs[1].body, std::string(123, 'b'));
  EXPECT_EQ(reqs[1].header("User-Agent"), "Caller/1");
  EXPECT_FALSE(reqs[1].hasHeader("X-Empty"));
  EXPECT_EQ(reqs[1].header("Accept-Encoding"), "compress, gzip");
  bool found = false;
  for (const auto& line : reqs[1].rawHeaders) found |= line == "Content-Length:   123";
  EXPECT_TRUE(found) << "Content-Length is formatted with %5d";

  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_FALSE(reqs[2].hasHeader("Content-Length"));
}

TEST_F(Connector, StatusCodesHeadersAndBodies) {
  ScriptedResponse notFound;
  notFound.path = "/404";
  notFound.status = 404;
  notFound.body = "missing";
  notFound.headers = {{"X-Why", "gone"}};
  ScriptedResponse redirect;
  redirect.path = "/302";
  redirect.status = 302;
  redirect.headers = {{"Location", "/elsewhere"}};
  ScriptedResponse error;
  error.path = "/500";
  error.status = 500;
  ScriptedResponse odd;
  odd.path = "/600";
  odd.status = 600;
  ScriptedResponse many;
  many.path = "/many";
  many.body = "ok";
  for (int i = 0; i < 25; ++i)
    many.headers.push_back({"X-Field-" + std::to_string(i), "value " + std::to_string(i)});
  server.script({notFound, redirect, error, odd, many});

  Headers headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(request("/404"), &headers, body), 404);
  EXPECT_EQ(body, "missing");
  EXPECT_EQ(headers["X-Why"], "gone");
  headers.clear();
  EXPECT_EQ(connector.SendHTTPRequest(request("/302"), &headers, body), 0);
  EXPECT_EQ(headers["Location"], "/elsewhere");
  EXPECT_EQ(server.requests().size(), 2u) << "redirects are not followed";
  EXPECT_EQ(connector.SendHTTPRequest(request("/500"), &headers, body), 500);
  EXPECT_EQ(connector.SendHTTPRequest(request("/600"), &headers, body), 0);

  // More than 20 fields: every one of them arrives, nothing overflows.
  headers.clear();
  EXPECT_EQ(connector.SendHTTPRequest(request("/many"), &headers, body), 0);
  for (int i = 0; i < 25; ++i)
    EXPECT_EQ(headers["X-Field-" + std::to_string(i)], "value " + std::to_string(i)) << i;
  EXPECT_EQ(body, "ok");
}

TEST_F(Connector, GzipBodiesAreInflatedAndBadOnesAreFailures) {
  std::string plain = "<ack>" + std::string(5000, 'a') + "</ack>";
  ScriptedResponse gz;
  gz.path = "/gz";
  gz.body = plain;
  gz.gzip = true;
  ScriptedResponse damaged;
  damaged.path = "/damaged";
  std::string cut = gzipOf(plain);
  damaged.body = cut.substr(0, cut.size() / 2);
  damaged.headers = {{"Content-Encoding", "gzip"}};
  ScriptedResponse bomb;
  bomb.path = "/bomb";
  bomb.body = gzipOf(std::string(100u << 20, '\0'));
  bomb.headers = {{"Content-Encoding", "gzip"}};
  ScriptedResponse lowerCase;
  lowerCase.path = "/lower";
  lowerCase.body = gzipOf("x");
  lowerCase.headers = {{"content-encoding", "gzip"}};
  server.script({gz, damaged, bomb, lowerCase});

  Headers headers;
  std::string body;
  auto r = request("/gz");
  r.acceptGzip = false;  // inflated all the same
  EXPECT_EQ(connector.SendHTTPRequest(r, &headers, body), 0);
  EXPECT_EQ(body, plain);
  // Without a header map nothing is inflated.
  EXPECT_EQ(connector.SendHTTPRequest(r, nullptr, body), 0);
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);

  // Half a stream used to be "delivered" with whatever came out of it.
  body.clear();
  EXPECT_EQ(connector.SendHTTPRequest(request("/damaged"), &headers, body), 68);
  EXPECT_EQ(log.count("Some error occured in unzip", 40), 1u);
  auto start = Clock::now();
  EXPECT_EQ(connector.SendHTTPRequest(request("/bomb"), &headers, body), 68);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  // Only the exact field name counts.
  EXPECT_EQ(connector.SendHTTPRequest(request("/lower"), &headers, body), 0);
  EXPECT_EQ(body, gzipOf("x"));
}

TEST_F(Connector, FailuresAreNeverReportedAsDelivered) {
  ScriptedResponse cut;
  cut.path = "/cut";
  cut.bodySize = 100000;
  cut.cutAfter = 100;
  ScriptedResponse huge;
  huge.path = "/huge";
  huge.bodySize = HTTPConnector::kMaxBodyBytes + 1;
  ScriptedResponse stall;
  stall.path = "/stall";
  stall.stallMs = 60000;
  server.script({cut, huge, stall});
  std::string body;
  Headers headers;
  EXPECT_EQ(connector.SendHTTPRequest(request("/cut"), &headers, body), 68);
  EXPECT_EQ(connector.SendHTTPRequest(request("/huge"), &headers, body), 68);
  EXPECT_LE(body.size(), HTTPConnector::kMaxBodyBytes);

  // No answer at all within the time-out: 2, not "delivered".
  auto r = request("/stall");
  r.timeout = 1;
  auto start = Clock::now();
  body.clear();
  EXPECT_EQ(connector.SendHTTPRequest(r, &headers, body), 2);
  EXPECT_TRUE(body.empty());
  // Against the stall's sixty seconds; the bound only allows for a loaded machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

  HTTPConnectorRequest refused = request("/");
  refused.port = 1;
  EXPECT_EQ(connector.SendHTTPRequest(refused, &headers, body), 65);
}

TEST_F(Connector, ProxyAuthenticationPasses) {
  proxyThroughServer();
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> rules;
    std::string user;
    int expected;
    size_t requests;
  };
  ScriptedResponse challenge;
  challenge.times = 1;
  challenge.status = 407;
  challenge.headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}};
  ScriptedResponse guarded;
  guarded.proxyAuth = "alice:pw";
  guarded.body = "through";
  ScriptedResponse alwaysAsk;
  alwaysAsk.proxyAuth = "alice:other";
  ScriptedResponse serverAsks;
  serverAsks.status = 401;
  serverAsks.headers = {{"WWW-Authenticate", "Basic realm=\"server\""}};
  ScriptedResponse proxyThenServer = challenge;
  ScriptedResponse serverThenOk;
  serverThenOk.basicAuth = "x:y";
  // 407, 407 (the second proxy pass), then 401 and 407 in turn: the unbounded path.
  std::vector<ScriptedResponse> alternating = {challenge, challenge};
  for (int i = 0; i < 20; ++i) {
    ScriptedResponse step = i % 2 ? challenge : serverAsks;
    step.times = 1;
    alternating.push_back(step);
  }
  const Case cases[] = {
      {"407 then 200", {challenge, guarded}, "alice", 0, 2},
      {"407, 407 with a user: second pass, then 191", {alwaysAsk}, "alice", 191, 3},
      {"407, 407 without a user: 191", {alwaysAsk}, "", 191, 2},
      {"first 401 has no credential pass", {serverAsks}, "alice", 401, 1},
      {"407 then 401: one server pass", {proxyThenServer, serverAsks}, "alice", 401, 3},
      {"407, 401, 407 without a second proxy pass ends on the 407",
       {challenge,
        [&] {
          ScriptedResponse once = serverAsks;
          once.times = 1;
          return once;
        }(),
        challenge},
       "alice",
       190,
       3},
      {"407 and 401 alternating for ever are bounded", alternating, "alice", 191,
       static_cast<size_t>(HTTPConnector::kMaxAttempts)},
  };
  for (const auto& c : cases) {
    server.script(c.rules);
    size_t before = server.requests().size();
    HTTPConnector conn;
    conn.setProxySource([url = server.baseUrl()] { return platform::ProxySettings{url, url, ""}; });
    if (!c.user.empty()) {
      ASSERT_TRUE(conn.setProxyCredentials(c.user, "pw"));
    }
    std::string body;
    Headers headers;
    EXPECT_EQ(conn.SendHTTPRequest(request("/p"), &headers, body), c.expected) << c.name;
    auto reqs = server.requests();
    EXPECT_EQ(reqs.size() - before, c.requests) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(body, "through");
      EXPECT_EQ(reqs.back().header("Proxy-Authorization"), "Basic YWxpY2U6cHc=");
      EXPECT_EQ(reqs.back().target, "http://127.0.0.1:" + std::to_string(server.port()) + "/p");
    }
  }
}

TEST_F(Connector, ThroughTinyproxyWithBasicAuth) {
  ScriptedResponse hello;
  hello.body = "origin says hi";
  server.script({hello});
  trelltest::TinyProxy proxy("proxyuser", "proxypass");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto viaProxy = [&proxy] { return platform::ProxySettings{proxy.url(), proxy.url(), ""}; };
  // tinyproxy refuses a POST by answering 407 and resetting the connection with the body
  // unread: the challenge must still be taken up.
  const std::string postBody(3000, 'e');
  struct {
    const char* name;
    std::string user, password;
    int expected;
    bool post = false;
  } cases[] = {
      {"right credentials: 407 then 200", "proxyuser", "proxypass", 0},
      {"POST, right credentials: 407 and a reset, then 200", "proxyuser", "proxypass", 0, true},
      // tinyproxy answers wrong credentials with 401, which the server pass cannot satisfy.
      {"wrong credentials", "proxyuser", "nope", 401},
      {"no credentials", "", "", 191},
      {"POST, no credentials", "", "", 191, true},
  };
  for (const auto& c : cases) {
    HTTPConnector conn;
    conn.setProxySource(viaProxy);
    if (!c.user.empty()) conn.setProxyCredentials(c.user, c.password);
    std::string body;
    Headers headers;
    HTTPConnectorRequest r0 = request("/t", c.post ? "POST" : "GET");
    if (c.post) r0.body = postBody;
    int r = conn.SendHTTPRequest(r0, &headers, body);
    EXPECT_EQ(r, c.expected) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(body, "origin says hi");
    }
  }
}

TEST_F(Connector, NoSecretsInTheLog) {
  proxyThroughServer();
  ScriptedResponse challenge;
  challenge.times = 1;
  challenge.status = 407;
  challenge.headers = {{"Proxy-Authenticate", "Basic realm=\"p\""}};
  ScriptedResponse ok;
  ok.body = "fine";
  server.script({challenge, ok});
  connector.setProxyCredentials("bob", "PROXYSECRET");
  auto r = request("/submit?token=QUERYSECRET&x=1", "POST");
  r.urlBase = "http://user:URLSECRET@127.0.0.1";
  r.body = "password=BODYSECRET";
  std::string body;
  Headers headers;
  EXPECT_EQ(connector.SendHTTPRequest(r, &headers, body), 0);
  std::string all = log.all();
  EXPECT_NE(all.find("URL: http://***@127.0.0.1:" + std::to_string(server.port()) + "/submit?***"),
            std::string::npos)
      << all;
  for (const char* secret : {"PROXYSECRET", "QUERYSECRET", "URLSECRET", "BODYSECRET"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(Connector, CancelEndsTheAttemptAtOnceAndDoesNotStick) {
  ScriptedResponse stall;
  stall.stallMs = 60000;
  server.script({stall});
  auto sending = std::async(std::launch::async, [&] {
    std::string body;
    return connector.SendHTTPRequest(request("/slow"), nullptr, body);
  });
  std::string id;
  for (auto deadline = Clock::now() + std::chrono::seconds(60);
       id.empty() && Clock::now() < deadline;)
    id = connector.getRequestId();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(server.waitForRequests(1, 60000));
  auto start = Clock::now();
  EXPECT_TRUE(HTTPConnector::cancelRequest(id));
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sending.get(), 5);
  // Against the stall's sixty seconds and the request's time-out of two minutes.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(HTTPConnector::cancelRequest(id));
  EXPECT_FALSE(HTTPConnector::cancelRequest("{not-running}"));
  // A later time-out is a time-out, not a cancel.
  auto r = request("/slow");
  r.timeout = 1;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(r, nullptr, body), 2);
}

TEST(ConnectorTls, UntrustedCertificateIsRefused) {
  std::string dir = trelltest::makeTempDir("tls");
  std::string cert, key;
  if (!trelltest::makeSelfSignedCertificate(dir, cert, key))
    GTEST_SKIP() << "the openssl tool is missing (scripts/deps installs it)";
  trelltest::ScriptedServer tls(cert, key);
  ASSERT_TRUE(tls.ok()) << tls.error();
  tls.script({ScriptedResponse{}});
  HTTPConnector connector;
  connector.setProxySource(direct);
  HTTPConnectorRequest r;
  r.urlBase = "https://127.0.0.1";
  r.port = tls.port();
  r.path = "/";
  r.method = "POST";
  r.body = "<events/>";
  r.timeout = 120;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(r, nullptr, body), 97);
  EXPECT_TRUE(tls.requests().empty());
}

TEST(ConnectorCredentials, EmptyProxyUserIsRefused) {
  trelltest::CaptureLogger log;
  HTTPConnector connector;
  connector.setLogger(&log);
  EXPECT_FALSE(connector.setProxyCredentials("", "pw"));
  EXPECT_EQ(log.count("Empty userName while setting proxy credentials for HTTP request", 10), 1u);
  EXPECT_TRUE(connector.setProxyCredentials("u", ""));
}

TEST(ReplaceAllInString, ReplacesEveryOccurrenceOnce) {
  struct {
    std::string text, from, to, expected;
  } cases[] = {
      {"100% of 50%", "%", "%%", "100%% of 50%%"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abcabc", "bc", "", "aa"},
      {"none", "x", "y", "none"},
      {"", "x", "y", ""},
      {"same", "", "y", "same"},
  };
  for (auto c : cases) {
    trell::replaceAllInString(c.text, c.from, c.to);
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace

namespace {

TEST(ConnectorNginx, FilesAndMissingFiles) {
  trelltest::NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  ASSERT_TRUE(nginx.addFile("ack.xml", "<ack/>"));
  HTTPConnector connector;
  connector.setProxySource(direct);
  HTTPConnectorRequest r;
  r.urlBase = "http://127.0.0.1";
  r.port = nginx.port();
  r.path = "/ack.xml";
  r.method = "GET";
  r.timeout = 120;
  Headers headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(r, &headers, body), 0);
  EXPECT_EQ(body, "<ack/>");
  EXPECT_EQ(headers["Content-Length"], "6");
  EXPECT_FALSE(headers["ETag"].empty());
  r.path = "/missing.xml";
  body.clear();
  EXPECT_EQ(connector.SendHTTPRequest(r, &headers, body), 404);
  EXPECT_NE(body.find("404"), std::string::npos);
  // nginx does not take a POST to a static file.
  r.path = "/ack.xml";
  r.method = "POST";
  r.body = "<events/>";
  EXPECT_EQ(connector.SendHTTPRequest(r, &headers, body), 405);
}

}  // namespace

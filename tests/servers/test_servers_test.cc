// The shared servers start, answer as configured, log what they saw and stop again.
#include "tests/servers/test_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "tests/servers/event_service_server.h"

namespace {

using trelltest::rawHttpExchange;
using trelltest::ScriptedResponse;
using Clock = std::chrono::steady_clock;

std::string get(int port, const std::string& path, const std::string& extra = "") {
  return rawHttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                                   "Connection: close\r\n\r\n");
}

std::string bodyOf(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

TEST(ScriptedServer, AnswersByRuleAndLogsEveryRequest) {
  trelltest::ScriptedServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  ScriptedResponse first;
  first.path = "/seq";
  first.times = 1;
  first.status = 503;
  first.retryAfter = "7";
  ScriptedResponse then;
  then.path = "/seq";
  then.body = "second";
  then.headers = {{"X-One", "1"}};
  server.script({first, then});

  std::string r1 = get(server.port(), "/seq?token=abc");
  EXPECT_EQ(r1.rfind("HTTP/1.1 503", 0), 0u) << r1;
  EXPECT_NE(r1.find("Retry-After: 7\r\n"), std::string::npos);
  std::string r2 = get(server.port(), "/seq", "X-Probe:   spaced\r\n");
  EXPECT_EQ(r2.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(r2.find("X-One: 1\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(r2), "second");
  EXPECT_EQ(get(server.port(), "/other").rfind("HTTP/1.1 404", 0), 0u);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/seq?token=abc");
  EXPECT_EQ(reqs[0].path, "/seq");
  EXPECT_EQ(reqs[0].rule, 0);
  EXPECT_EQ(reqs[1].rule, 1);
  EXPECT_EQ(reqs[2].rule, -1);
  EXPECT_EQ(reqs[1].header("x-probe"), "spaced");
  EXPECT_EQ(reqs[1].rawHeaders[1], "X-Probe:   spaced");
  EXPECT_EQ(server.connectionCount(), 3);
}

TEST(ScriptedServer, RangesFaultsAndGzip) {
  trelltest::ScriptedServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  ScriptedResponse ranged;
  ranged.path = "/file";
  ranged.bodySize = 1000;
  ranged.ranges = true;
  ranged.changingEtag = true;
  ScriptedResponse ignoring = ranged;
  ignoring.path = "/ignore";
  ignoring.ignoreRange = true;
  ScriptedResponse wrongRange = ranged;
  wrongRange.path = "/wrongrange";
  wrongRange.contentRange = "bytes 5-6/1000";
  ScriptedResponse cut;
  cut.path = "/cut";
  cut.bodySize = 100000;
  cut.cutAfter = 10;
  ScriptedResponse gz;
  gz.path = "/gz";
  gz.body = std::string(5000, 'g');
  gz.gzip = true;
  server.script({ranged, ignoring, wrongRange, cut, gz});

  std::string r = get(server.port(), "/file", "Range: bytes=2-5\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 206", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Range: bytes 2-5/1000\r\n"), std::string::npos);
  EXPECT_NE(r.find("ETag: \"v1\"\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(r), trelltest::generatedBody(1000).substr(2, 4));
  EXPECT_NE(get(server.port(), "/file").find("ETag: \"v2\"\r\n"), std::string::npos);
  r = get(server.port(), "/ignore", "Range: bytes=2-5\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(bodyOf(r).size(), 1000u);
  r = get(server.port(), "/wrongrange", "Range: bytes=2-5\r\n");
  EXPECT_NE(r.find("Content-Range: bytes 5-6/1000\r\n"), std::string::npos);
  r = get(server.port(), "/cut");
  EXPECT_NE(r.find("Content-Length: 100000\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(r).size(), 10u);
  r = get(server.port(), "/gz");
  EXPECT_NE(r.find("Content-Encoding: gzip\r\n"), std::string::npos);
  std::string z = bodyOf(r);
  ASSERT_GT(z.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
}

TEST(ScriptedServer, StallsWithoutBlockingOtherConnectionsAndStopsWithTheObject) {
  pid_t pid;
  int port;
  {
    trelltest::ScriptedServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    ScriptedResponse stall;
    stall.path = "/stall";
    stall.stallMs = 60000;
    ScriptedResponse quick;
    quick.path = "/quick";
    quick.body = "fast";
    server.script({stall, quick});
    auto start = Clock::now();
    EXPECT_EQ(rawHttpExchange(server.port(), "GET /stall HTTP/1.1\r\nHost: x\r\n\r\n", 300), "");
    EXPECT_EQ(bodyOf(get(server.port(), "/quick")), "fast");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    port = server.port();
    (void)pid;
  }
  // Stopped: nothing listens on the port any more.
  EXPECT_EQ(rawHttpExchange(port, "GET / HTTP/1.1\r\n\r\n", 500), "");
}

TEST(NginxServer, ServesRangesEtagHeadAndCountsConnections) {
  trelltest::NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  ASSERT_TRUE(nginx.addFile("dir/data.bin", trelltest::generatedBody(10000)));
  std::string r = get(nginx.port(), "/dir/data.bin", "Range: bytes=100-199\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 206", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Range: bytes 100-199/10000\r\n"), std::string::npos);
  EXPECT_NE(r.find("ETag: \""), std::string::npos);
  EXPECT_EQ(bodyOf(r), trelltest::generatedBody(10000).substr(100, 100));
  r = rawHttpExchange(nginx.port(),
                      "HEAD /dir/data.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(r.find("Content-Length: 10000\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(r), "");
  // Two requests on one connection.
  r = rawHttpExchange(nginx.port(),
                      "GET /dir/data.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\r\n\r\n"
                      "GET /dir/data.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1-1\r\n"
                      "Connection: close\r\n\r\n");
  ASSERT_TRUE(nginx.waitForAccessLog(4));
  auto log = nginx.accessLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].range, "bytes=100-199");
  EXPECT_EQ(log[1].method, "HEAD");
  EXPECT_EQ(log[3].connectionRequests, 2);
  EXPECT_EQ(log[2].connection, log[3].connection);
  EXPECT_EQ(nginx.connectionCount(), 3);
}

// Catches: a server taken as started because another one answers on the port it tried (another
// test's, which bound the port first): the test then talked to the other test's files. The end-
// to-end case seen at "201, not downloaded intact" under a full parallel run, passing alone.
TEST(NginxServer, AnotherServerOnItsPortIsNeverTakenForIt) {
  // The other server: a listener on a port of its own, answering nothing.
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(other, 16), 0);
  ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int taken = ntohs(address.sin_port);

  trelltest::NginxOptions options;
  options.firstPort = taken;
  trelltest::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  EXPECT_NE(nginx.port(), taken);
  ASSERT_TRUE(nginx.addFile("mine.txt", "ours"));
  EXPECT_EQ(bodyOf(get(nginx.port(), "/mine.txt")), "ours");
  close(other);
}

TEST(NginxServer, LimitRateLocationIsSlow) {
  trelltest::NginxOptions options;
  options.limitRate = {{"slow", "20k"}};
  trelltest::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  ASSERT_TRUE(nginx.addFile("big.bin", std::string(60000, 'x')));
  auto start = Clock::now();
  std::string r = get(nginx.port(), "/slow/big.bin");
  EXPECT_EQ(bodyOf(r).size(), 60000u);
  EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(500));  // 3 s at the nominal rate
}

TEST(TinyProxy, AsksForCredentialsRefusesWrongOnesAndForwardsGoodOnes) {
  trelltest::ScriptedServer origin;
  ASSERT_TRUE(origin.ok()) << origin.error();
  ScriptedResponse hello;
  hello.body = "through the proxy";
  origin.script({hello});
  trelltest::TinyProxy proxy("user", "secret");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  std::string target = origin.baseUrl() + "/x";
  auto via = [&](const std::string& auth) {
    return rawHttpExchange(proxy.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                             auth + "Connection: close\r\n\r\n");
  };
  EXPECT_EQ(via("").rfind("HTTP/1.0 407", 0), 0u);
  // dXNlcjp3cm9uZw== is user:wrong; tinyproxy answers it with 401, not 407.
  EXPECT_EQ(via("Proxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n").rfind("HTTP/1.0 401", 0), 0u);
  std::string ok = via("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  EXPECT_EQ(bodyOf(ok), "through the proxy");
  EXPECT_EQ(origin.requests().size(), 1u);
}

// Catches: a proxy that adds no delay (a latency benchmark measuring nothing), or one that
// alters or cuts what it carries.
TEST(DelayProxy, EveryRoundTripCostsTheDelayAndBytesPassIntact) {
  trelltest::NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 7 % 251));
  ASSERT_TRUE(nginx.addFile("f.bin", data));
  constexpr int kDelayMs = 40;
  trelltest::DelayProxy proxy(nginx.port(), kDelayMs);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto start = Clock::now();
  std::string r = get(proxy.port(), "/f.bin");
  const auto took = Clock::now() - start;
  EXPECT_TRUE(bodyOf(r) == data);
  // A handshake's round trip and the request's: four one-way delays at least.
  EXPECT_GE(took, std::chrono::milliseconds(4 * kDelayMs - 5));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// Catches: a link rate that is not applied (a delayed link would then be as fast as loopback), a
// rate given to each connection instead of shared by them, and pacing that loses or reorders
// bytes.
TEST(DelayProxy, ARateLimitsTheLinkToItsBytesPerSecond) {
  trelltest::NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  std::string data;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) data.push_back(static_cast<char>(i * 13 % 253));
  ASSERT_TRUE(nginx.addFile("f.bin", data));
  constexpr long kRate = 8 * 1024 * 1024;
  trelltest::DelayProxy proxy(nginx.port(), 5, kRate);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto start = Clock::now();
  std::string r = get(proxy.port(), "/f.bin");
  const auto took = Clock::now() - start;
  EXPECT_TRUE(bodyOf(r) == data);
  // 3 MiB at 8 MiB/s: 375 ms at least, whatever the load; unlimited, it takes a few ms.
  EXPECT_GE(took, std::chrono::milliseconds(370));
  EXPECT_LT(took, std::chrono::seconds(30));

  // Two connections at once share the link: 6 MiB take 750 ms at least.
  start = Clock::now();
  auto other = std::async(std::launch::async, [&] { return get(proxy.port(), "/f.bin"); });
  std::string mine = get(proxy.port(), "/f.bin");
  std::string theirs = other.get();
  const auto tookBoth = Clock::now() - start;
  EXPECT_TRUE(bodyOf(mine) == data);
  EXPECT_TRUE(bodyOf(theirs) == data);
  EXPECT_GE(tookBoth, std::chrono::milliseconds(740));
  EXPECT_LT(tookBoth, std::chrono::seconds(30));
}

}  // namespace

namespace {

// Catches: a Python stand-in started through whatever python3 comes first on PATH, which on a
// machine with a version manager is a shim taking seconds to start under load.
TEST(PythonStandIns, StartUnderTheSystemInterpreterWhateverPathSays) {
  const std::string bin = trelltest::makeTempDir("path-python");
  ASSERT_FALSE(bin.empty());
  {
    std::ofstream shim(bin + "/python3");
    shim << "#!/bin/sh\necho 'the python3 on PATH was used' >&2\nexit 3\n";
  }
  ASSERT_EQ(chmod((bin + "/python3").c_str(), 0755), 0);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  trelltest::ScriptedServer scripted;
  testservers::EventServiceServer events;
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(scripted.ok()) << scripted.error();
  EXPECT_TRUE(events.running()) << events.error();
  EXPECT_EQ(trelltest::pythonPath()[0], '/');
}

}  // namespace

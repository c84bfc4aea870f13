// The throttling server holds each connection to its bucket, across requests, and answers
// ranges exactly.
#include "tests/servers/throttle_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

// The i / 251 term shifts the sequence by one every 251 bytes, so the content does not repeat
// every 256 bytes as i * 7 alone would. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xff = 1. An
// answer cut from a wrong offset therefore shows up as different bytes, not only as a wrong
// length.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Fills a temporary folder with pattern() files of the given sizes. It has to be built before the
// server that gets `root`. Each stream closes at the end of its loop pass, so the files are
// complete on disk before a request can ask for them.
struct Served {
  std::string root;
  explicit Served(const std::vector<std::pair<std::string, size_t>>& files) {
    root = trelltest::makeTempDir("throttle-root");
    for (auto& [name, size] : files) {
      std::ofstream out(root + "/" + name, std::ios::binary);
      out << pattern(size);
    }
  }
};

// Sends `request` on one connection and reads until `expected` bytes came, the peer closed or
// `limit` passed. Returns what arrived and the time it took.
std::pair<std::string, double> exchange(int port, const std::string& request, size_t expected,
                                        std::chrono::milliseconds limit) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The clock starts before the connect, so the returned time is never shorter than the time the
  // server had for sending. That keeps the upper bounds of the form depth + rate * seconds fair.
  auto start = Clock::now();
  std::string out;
  // A failed connect or an incomplete send leaves `out` empty. The helper reports no error itself;
  // the caller's check of the status line fails instead.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    auto deadline = start + limit;
    char buf[65536];
    // With SIZE_MAX as `expected` the size never ends the loop, so only a close, an error or the
    // limit does.
    while (out.size() < expected && Clock::now() < deadline) {
      pollfd p{s, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The time left can reach zero or less between the loop test and this call, and a negative
      // timeout would make poll wait forever, so at least 1 ms is passed. Any result but 1 is a
      // timeout or an error and ends the reading.
      if (poll(&p, 1, std::max<int>(static_cast<int>(left.count()), 1)) != 1) break;
      ssize_t n = recv(s, buf, sizeof(buf), 0);
      // Zero is an orderly close and a negative value an error such as a reset. Both keep what had
      // arrived until then.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(s);
  return {out, seconds};
}

// `extra` holds whole header lines, each with its own \r\n, because the blank line that ends the
// head is added right after it.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Counts everything behind the first blank line, and gives 0 when the head never ended. With
// several answers in one response the later heads would count as body too, so it only suits a
// single answer.
size_t bodyBytes(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? 0 : response.size() - p - 4;
}

TEST(ThrottleServer, AConnectionGetsNoMoreThanDepthPlusRateTimesTime) {
  // At 256 KiB/s these 4 MiB take almost 16 seconds beyond the first burst, so the 1.5 second
  // limit cuts the transfer while the server is still being held back. A file that finished early
  // would prove nothing about the rate.
  Served files({{"big.bin", 4 << 20}});
  const double rate = 256 * 1024;
  const int depth = 65536;
  trelltest::ThrottleServer server(files.root, rate, depth);
  ASSERT_TRUE(server.ok()) << server.error();
  auto [response, seconds] =
      exchange(server.port(), get("/big.bin"), SIZE_MAX, std::chrono::milliseconds(1500));
  size_t body = bodyBytes(response);
  // For 1.5 seconds the bound is 65536 + 262144 * 1.5 = 458752 bytes. Only body bytes are
  // compared, so the head does not count against it.
  EXPECT_LE(body, depth + rate * seconds) << "seconds " << seconds;
  // Alive, not merely slow: well over the bucket's first burst.
  EXPECT_GT(body, static_cast<size_t>(depth + 65536)) << "seconds " << seconds;
}

// Catches: a bucket below one send piece refused, or a first piece sent whole (16 KiB at once)
// where the bucket allows only a few bytes: the server must trickle.
TEST(ThrottleServer, ASmallBucketTrickles) {
  Served files({{"t.bin", 65536}});
  // Five bytes a second from a bucket of five: after 2.5 seconds at most 5 + 12.5, so 17 whole
  // bytes, may have come.
  const double rate = 5;
  const int depth = 5;
  trelltest::ThrottleServer server(files.root, rate, depth);
  ASSERT_TRUE(server.ok()) << server.error();
  auto [response, seconds] =
      exchange(server.port(), get("/t.bin"), SIZE_MAX, std::chrono::milliseconds(2500));
  // The test needs a head that is not charged to the bucket. At 17 bytes in 2.5 seconds a charged
  // head would use up the whole allowance and no body byte could follow.
  ASSERT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
  const size_t body = bodyBytes(response);
  EXPECT_LE(body, depth + rate * seconds) << "seconds " << seconds;
  EXPECT_GE(body, static_cast<size_t>(depth));
}

TEST(ThrottleServer, RequestsOnOneConnectionShareItsBucket) {
  // Five answers of one bucket depth each: a fresh bucket per request would send them all at
  // once; a shared one needs four refills.
  Served files({{"a.bin", 65536}});
  const double rate = 128 * 1024;
  trelltest::ThrottleServer server(files.root, rate, 65536);
  ASSERT_TRUE(server.ok()) << server.error();
  std::string requests;
  for (int i = 0; i < 4; i++) requests += get("/a.bin");
  // Only the last request asks for a close. The server then ends the connection after the fifth
  // answer, and the exchange returns without waiting for its 60 second limit.
  requests += get("/a.bin", "Connection: close\r\n");
  auto [response, seconds] = exchange(server.port(), requests, SIZE_MAX, std::chrono::seconds(60));
  size_t answers = 0;
  // Stepping p past each match keeps find from returning the same one again. The file content
  // cannot add false matches: neighbouring pattern bytes differ by 7 or 8, while 'H' and 'T' are
  // 12 apart.
  for (size_t p = 0; (p = response.find("HTTP/1.1 200 OK", p)) != std::string::npos; p++) answers++;
  ASSERT_EQ(answers, 5u);
  // The first answer uses up the full bucket and the other four wait for 4 * 65536 bytes at 131072
  // a second, which is 2 seconds. The factor 0.9 lowers the bound to 1.8 to leave room for timing
  // error.
  EXPECT_GE(seconds, 0.9 * (4 * 65536) / rate);
  auto connections = server.connections();
  // One recorded connection with five requests shows that the wait came from a shared bucket and
  // not from separate connections.
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].requests, 5);
}

TEST(ThrottleServer, AnswersRangesExactlyAndRefusesBadOnes) {
  const size_t size = 4096;
  Served files({{"r.bin", size}});
  // The rate is so high that pacing plays no part for a 4096 byte file; only the answers matter
  // here.
  trelltest::ThrottleServer server(files.root, 16 << 20);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string content = pattern(size);
  struct Case {
    std::string range;
    int status;
    size_t first, last;
  };
  // The file's last byte is 4095. "-10" asks for the final ten bytes, so 4096 - 10 = 4086 to 4095,
  // and an end past the file is cut back to 4095. A start at 4096 is already outside, 300-200 runs
  // backwards and "items" is not a byte unit; the server is expected to answer those with 416.
  // `first` and `last` are not read for them.
  const Case cases[] = {
      {"bytes=0-0", 206, 0, 0},
      {"bytes=100-199", 206, 100, 199},
      {"bytes=1000-", 206, 1000, 4095},
      {"bytes=-10", 206, 4086, 4095},
      {"bytes=4000-9999", 206, 4000, 4095},
      {"bytes=4096-", 416, 0, 0},
      {"bytes=300-200", 416, 0, 0},
      {"items=0-1", 416, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto [response, seconds] =
        exchange(server.port(), get("/r.bin", "Range: " + c.range + "\r\nConnection: close\r\n"),
                 SIZE_MAX, std::chrono::seconds(20));
    ASSERT_EQ(response.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    // Checked before the branch, so refused ranges must carry an ETag as well.
    EXPECT_NE(response.find("\r\nETag: \""), std::string::npos);
    if (c.status == 206) {
      std::string want = "Content-Range: bytes " + std::to_string(c.first) + "-" +
                         std::to_string(c.last) + "/4096\r\n";
      EXPECT_NE(response.find(want), std::string::npos) << response.substr(0, 300);
      EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4),
                content.substr(c.first, c.last - c.first + 1));
    } else {
      // A refusal has to name the full size with "*" in place of a range, and send no body.
      EXPECT_NE(response.find("Content-Range: bytes */4096\r\n"), std::string::npos);
      EXPECT_EQ(bodyBytes(response), 0u);
    }
  }
  auto [head, seconds] =
      exchange(server.port(), "HEAD /r.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
               SIZE_MAX, std::chrono::seconds(20));
  // HEAD must announce the length that GET would send, yet stop after the head.
  EXPECT_NE(head.find("Content-Length: 4096\r\n"), std::string::npos);
  EXPECT_EQ(bodyBytes(head), 0u);
  auto [missing, s2] = exchange(server.port(), get("/nope", "Connection: close\r\n"), SIZE_MAX,
                                std::chrono::seconds(20));
  EXPECT_EQ(missing.substr(0, 12), "HTTP/1.1 404");
}

TEST(ThrottleServer, ServesOnlyFilesInsideItsRootAndOnlyToGetAndHead) {
  Served files({{"in.bin", 10}});
  // A file beside the root, which a climbing path would reach.
  std::string outside = files.root + "-secret";
  std::ofstream(outside) << "secret";
  // The last path component of the outside file, so that "/../" plus this name, resolved from the
  // root, lands exactly on it.
  std::string name = outside.substr(outside.rfind('/') + 1);
  std::string inner = files.root + "/sub";
  ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
  // This link's own path lies inside the root and only its target is outside, so a check of the
  // request path's text alone would let it through.
  ASSERT_EQ(symlink(outside.c_str(), (inner + "/link").c_str()), 0);
  trelltest::ThrottleServer server(files.root, 16 << 20);
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    std::string request;
    std::string status;
  };
  // Dot segments are fine while the result stays inside the root, hence 200 for "/sub/../in.bin".
  // The percent-encoded dots must be refused like plain ones. "/sub" is a folder, not a file, and
  // "%00" would cut the name to "in.bin" if it were decoded into a C string.
  const Case cases[] = {
      {get("/in.bin"), "200"},
      {get("/sub/../in.bin"), "200"},
      {get("/../" + name), "404"},
      {get("/%2e%2e/" + name), "404"},
      {get("/sub/%2E%2E/../" + name), "404"},
      {get("/sub/link"), "404"},
      {get("/sub"), "404"},
      {get("/in.bin%00x"), "404"},
      {"POST /in.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "405"},
      {"DELETE /in.bin HTTP/1.1\r\nHost: x\r\n\r\n", "405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    std::string request = c.request;
    // Each request ends with the blank line's \r\n, so inserting two bytes before the end puts the
    // header inside the head.
    request.insert(request.size() - 2, "Connection: close\r\n");
    auto [response, seconds] = exchange(server.port(), request, SIZE_MAX, std::chrono::seconds(20));
    EXPECT_EQ(response.substr(0, 12), "HTTP/1.1 " + c.status);
    // The word is in the outside file's content and also in its name, so a response that merely
    // repeats the requested path fails as well.
    EXPECT_EQ(response.find("secret"), std::string::npos);
  }
}

TEST(ThrottleServer, ClosesAConnectionWhoseHeadNeverEnds) {
  Served files({{"in.bin", 10}});
  trelltest::ThrottleServer server(files.root, 16 << 20);
  ASSERT_TRUE(server.ok()) << server.error();
  // The blank line that ends a head is never sent, so the server has to give up by itself.
  std::string flood = "GET /in.bin HTTP/1.1\r\nX: " + std::string(200000, 'a');
  auto [response, seconds] = exchange(server.port(), flood, SIZE_MAX, std::chrono::seconds(20));
  EXPECT_TRUE(response.empty()) << response.substr(0, 100);
  // The exchange would stop by itself after 20 seconds. Ending below 15 shows that the server
  // closed the connection.
  EXPECT_LT(seconds, 15.0);
  // Still serving.
  auto [after, s2] = exchange(server.port(), get("/in.bin", "Connection: close\r\n"), SIZE_MAX,
                              std::chrono::seconds(20));
  EXPECT_EQ(after.substr(0, 12), "HTTP/1.1 200");
}

// Catches: the benchmark's outside-style server running past its pace, ahead of it by more than
// its depth after a pause, or answering a range wrongly.
TEST(PythonThrottleServer, PacesEachConnectionAndAnswersRanges) {
  // 2 MiB at 512 KiB/s need about 4 seconds, so the server is still sending when the 1.5 second
  // limit ends the exchange.
  const size_t size = 2 << 20;
  Served files({{"p.bin", size}});
  const double rate = 512 * 1024;
  const int depth = 65536;
  trelltest::ThrottleServer server(files.root, rate, depth,
                                   trelltest::ThrottleServer::Kind::kPython);
  ASSERT_TRUE(server.ok()) << server.error();
  auto [response, seconds] =
      exchange(server.port(), get("/p.bin"), SIZE_MAX, std::chrono::milliseconds(1500));
  const size_t body = bodyBytes(response);
  // One piece may go out before its pause.
  EXPECT_LE(body, depth + 16384 + rate * seconds) << "seconds " << seconds;
  EXPECT_GT(body, static_cast<size_t>(depth + 65536)) << "seconds " << seconds;

  const std::string content = pattern(size);
  auto [ranged, s2] =
      exchange(server.port(), get("/p.bin", "Range: bytes=100-40099\r\nConnection: close\r\n"),
               SIZE_MAX, std::chrono::seconds(20));
  ASSERT_EQ(ranged.substr(0, 12), "HTTP/1.1 206");
  EXPECT_NE(ranged.find("Content-Range: bytes 100-40099/" + std::to_string(size)),
            std::string::npos);
  // Bytes 100 to 40099 inclusive are 40000 bytes. Comparing inside EXPECT_TRUE keeps a mismatch
  // from printing both binary strings.
  EXPECT_TRUE(ranged.substr(ranged.find("\r\n\r\n") + 4) == content.substr(100, 40000));
  auto [bad, s3] =
      exchange(server.port(), get("/p.bin", "Range: bytes=9999999-\r\nConnection: close\r\n"),
               SIZE_MAX, std::chrono::seconds(20));
  EXPECT_EQ(bad.substr(0, 12), "HTTP/1.1 416");
  const auto connections = server.connections();
  // Entry 1 is the second exchange, the one with the valid range. The assertion guards that index.
  ASSERT_GE(connections.size(), 2u);
  EXPECT_EQ(connections[1].asked.at(0).range, "bytes=100-40099");
}

}  // namespace

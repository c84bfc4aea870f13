// cancel from another thread while a reader is inside the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/download/support/connection_support.h"

namespace dle {
namespace {

using namespace connsupport;

// Long waits: a stalling server must not end the read before the cancel does.
struct PatientDownload : Download {
  explicit PatientDownload(int port) : Download(port, "f") {
    context.timeouts = HttpTimeouts{};
    context.timeouts.stallSeconds = 60;
  }
};

// A server that sends the head and a little of the body, then goes silent.
void stallingAnswer(const ScriptedRequest& req, ScriptedConnection& conn,
                    const std::atomic<bool>& stopping) {
  if (req.method == "GET") {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 'x'));
  }
  conn.stall(std::chrono::seconds(120), stopping);
  conn.close();
}

TEST(DownloadHttpCancel, CancelDuringReadIsPromptAndTheReaderLeavesFirst) {
  ScriptedServer server([&](const ScriptedRequest& r, ScriptedConnection& c) {
    stallingAnswer(r, c, server.stopping);
  });
  PatientDownload d(server.port);
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  std::atomic<uint64_t> received{0};
  std::atomic<bool> readerDone{false};
  std::atomic<int> lastResult{-1};
  std::thread reader([&] {
    char buf[4096];
    int r;
    do {
      uint32_t got = 0;
      r = conn.readChunk(buf, got, sizeof buf);
      received += got;
    } while (r == DownloadHttpConnection::kReadMore);
    lastResult = r;
    readerDone = true;
  });
  auto until = Clock::now() + std::chrono::seconds(60);
  while (received < 500 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(received.load(), 500u);
  auto began = Clock::now();
  EXPECT_TRUE(conn.cancel());
  auto took = Clock::now() - began;
  // cancel waits for the reader to leave the stream, and the reader leaves at once: far sooner
  // than the minute the stalled read would wait on its own.
  EXPECT_LT(took, std::chrono::seconds(20));
  until = Clock::now() + std::chrono::seconds(20);
  while (!readerDone && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(readerDone.load());
  reader.join();
  EXPECT_EQ(lastResult.load(), DownloadHttpConnection::kReadError);
  EXPECT_TRUE(conn.cancel());  // a second cancel is harmless
  uint32_t got = 0;
  char b[8];
  EXPECT_EQ(conn.readChunk(b, got, sizeof b), DownloadHttpConnection::kReadError);
}

TEST(DownloadHttpCancel, CancelDuringHeadIsPrompt) {
  ScriptedServer server([&](const ScriptedRequest& r, ScriptedConnection& c) {
    stallingAnswer(r, c, server.stopping);
  });
  PatientDownload d(server.port);
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  std::atomic<bool> done{false};
  std::atomic<bool> result{true};
  std::thread head([&] {
    uint64_t size = 0;
    result = conn.getRemoteFileSize(size);
    done = true;
  });
  auto until = Clock::now() + std::chrono::seconds(60);
  while (server.requests().empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto began = Clock::now();
  conn.cancel();
  head.join();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
  EXPECT_FALSE(result.load());
}

TEST(DownloadHttpCancel, RacingCancelAgainstReadsNeverBreaksTheConnection) {
  const std::string body(200000, 'q');
  ScriptedServer server([&](const ScriptedRequest&, ScriptedConnection& c) {
    c.send(httpAnswer(200, "OK", {}, body));
  });
  for (int round = 0; round < 20; ++round) {
    PatientDownload d(server.port);
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendFullRequest());
    std::thread reader([&] {
      char buf[1024];
      int r;
      uint64_t total = 0;
      do {
        uint32_t got = 0;
        r = conn.readChunk(buf, got, sizeof buf);
        total += got;
      } while (r == DownloadHttpConnection::kReadMore);
      EXPECT_LE(total, body.size());
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    conn.cancel();
    reader.join();
    // The connection is usable again after init.
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendRangeRequest(0, 0));
  }
}

}  // namespace
}  // namespace dle

// Writers, the reader's own closing and descriptor reuse racing each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/ipc_paths.h"
#include "trellutils/communication_bridge.h"

namespace {

using Bridge = trell::CommunicationBridge;
using Packet = trell::CommunicationBridge::CBPacket;
using Clock = std::chrono::steady_clock;

// When the peer goes away the reader closes the channel. If it closed the write descriptor
// under a writer, the writer's next write could land in whatever file reused that number.
TEST(CommunicationBridgeThreads, ReaderClosingNeverRedirectsAWriterIntoAnotherFile) {
  std::string scratch = platform::pipeFolder() + "/scratch_" + std::to_string(getpid());
  mkdir(scratch.c_str(), 0700);
  for (int round = 0; round < 5; ++round) {
    std::string name = "race_" + std::to_string(getpid()) + "_" + std::to_string(round);
    std::string base = platform::pipeFolder() + "/" + name;
    mkfifo((base + "_IN").c_str(), 0600);
    mkfifo((base + "_OUT").c_str(), 0600);
    Bridge b;
    auto init = std::async(std::launch::async, [&] {
      return b.initCommBridge(1, name, true, 60000, nullptr, nullptr);
    });
    int drain = open((base + "_OUT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int in = -1;
    for (auto deadline = Clock::now() + std::chrono::seconds(60);
         in == -1 && Clock::now() < deadline;) {
      in = open((base + "_IN").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (in == -1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(init.get(), 0);
    ASSERT_GE(in, 0);
    // One packet so that the next end of file counts as the peer leaving.
    uint32_t h[3] = {10, 1, 2};
    ASSERT_EQ(write(in, h, 12), 12);
    ASSERT_EQ(write(in, "a", 2), 2);

    std::atomic<bool> stop{false};
    std::atomic<long> drained{0};
    std::thread drainer([&] {
      char buf[65536];
      while (!stop) {
        ssize_t n = read(drain, buf, sizeof(buf));
        if (n > 0) drained += n;
        if (n <= 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&] {
        Packet p;
        p.type = 10;
        p.payload = "PACKETBYTES";
        while (!stop && b.writePacket(p) == 0) {
        }
      });
    }
    // Churn descriptor numbers while the channel closes.
    std::thread opener([&] {
      for (int i = 0; !stop; ++i) {
        std::string f = scratch + "/f" + std::to_string(i % 8);
        int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
      }
    });
    // The writers must be under way when the peer leaves, however late they were scheduled.
    for (auto deadline = Clock::now() + std::chrono::seconds(60);
         drained.load() == 0 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(drained.load(), 0) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(in);  // the peer leaves
    Packet p;
    bool sawNotice = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
      int rc = b.readPacket(p);
      if (rc == -4) break;
      if (rc == 0 && p.type == 4) sawNotice = true;
      if (rc == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& t : writers) t.join();
    opener.join();
    drainer.join();
    close(drain);
    EXPECT_TRUE(sawNotice) << "round " << round;
    EXPECT_EQ(b.closeBridge(), 0);
    for (int i = 0; i < 8; ++i) {
      struct stat st;
      std::string f = scratch + "/f" + std::to_string(i);
      if (stat(f.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_size, 0) << f;
      }
    }
  }
}

TEST(CommunicationBridgeThreads, ConcurrentWritersKeepPacketsWhole) {
  std::string name = "whole_" + std::to_string(getpid());
  std::string base = platform::pipeFolder() + "/" + name;
  mkfifo((base + "_IN").c_str(), 0600);
  mkfifo((base + "_OUT").c_str(), 0600);
  Bridge writer;
  Bridge reader;
  auto a = std::async(std::launch::async, [&] {
    return writer.initCommBridge(1, name, true, 60000, nullptr, nullptr);
  });
  auto b = std::async(std::launch::async, [&] {
    return reader.initCommBridge(3, name, true, 60000, nullptr, nullptr);
  });
  ASSERT_EQ(a.get(), 0);
  ASSERT_EQ(b.get(), 0);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Packet p;
        p.type = 10;
        p.id = static_cast<uint32_t>(t);
        p.payload = std::string(1000 + t * 3000, static_cast<char>('a' + t));
        EXPECT_EQ(writer.writePacket(p), 0);
      }
    });
  }
  int got = 0;
  for (auto deadline = Clock::now() + std::chrono::seconds(60);
       got < kThreads * kEach && Clock::now() < deadline;) {
    Packet p;
    int rc = reader.readPacket(p);
    if (rc == 0) {
      ASSERT_EQ(p.type, 10u);
      ASSERT_LT(p.id, 4u);
      EXPECT_EQ(p.payload, std::string(1000 + p.id * 3000, static_cast<char>('a' + p.id)));
      ++got;
    } else {
      ASSERT_EQ(rc, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, kThreads * kEach);
  writer.closeBridge();
  reader.closeBridge();
}

}  // namespace

namespace {

// A waiting open holds the bridge lock for its whole time-out; only its cancel check can end
// it early, and the bridge must be usable again afterwards.
TEST(CommunicationBridgeThreads, CancelledOpenGivesUpPromptlyAndTheBridgeOpensLater) {
  std::string name = "cancel_" + std::to_string(getpid());
  std::atomic<bool> cancel{false};
  Bridge b;
  b.setOpenCancelCheck([&] { return cancel.load(); });
  auto init = std::async(std::launch::async, [&] {
    return b.initCommBridge(1, name, true, 3600000, nullptr, nullptr);
  });
  EXPECT_EQ(init.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto cancelledAt = Clock::now();
  cancel = true;
  ASSERT_EQ(init.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Against an hour's time-out; the bound only allows for a loaded machine.
  EXPECT_LT(Clock::now() - cancelledAt, std::chrono::seconds(30));
  EXPECT_EQ(init.get(), 6);
  Packet p;
  EXPECT_EQ(b.readPacket(p), -4) << "a cancelled open leaves the bridge closed";
  // A check that already holds refuses the open before the first try.
  EXPECT_EQ(b.initCommBridge(1, name, true, 3600000, nullptr, nullptr), 6);

  cancel = false;
  Bridge peer;
  auto other = std::async(std::launch::async, [&] {
    return peer.initCommBridge(3, name, true, 60000, nullptr, nullptr);
  });
  EXPECT_EQ(b.initCommBridge(1, name, true, 60000, nullptr, nullptr), 0);
  EXPECT_EQ(other.get(), 0);
  Packet out;
  out.type = 10;
  out.payload = "after";
  out.length = 6;
  EXPECT_EQ(b.writePacket(out), 0);
  b.closeBridge();
  peer.closeBridge();
}

}  // namespace

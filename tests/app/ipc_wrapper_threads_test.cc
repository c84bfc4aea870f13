#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc_wrapper.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "platform/guid.h"
#include "platform/root_prefix.h"
#include "tests/app/standin_runner.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Three threads send while the reader dispatches the app's messages and a stop arrives: every
// packet reaches the app whole, every USER_ACTION is dispatched, and the reader ends promptly.
TEST(ChannelThreads, SendersReaderAndStopTogether) {
  std::string dir = platform::underRoot("/var/tmp/ipc-threads");
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string record = dir + "/peer.record";
  std::string pipe = "hxa" + platform::newGuidText();
  constexpr int kActions = 40, kSenders = 3, kPerSender = 100;

  std::vector<std::string> args = {"--pipe=" + pipe, "--record=" + record, "--do=wait QAR_STARTED"};
  for (int i = 0; i < kActions; ++i)
    args.push_back(i % 2 ? "--do=send USER_ACTION RETRY" : "--do=send USER_ACTION CANCEL u p");
  pipestest::Peer peer("desktop_standin", args);
  ASSERT_GT(peer.pid, 0);

  QarSessionProxy session;
  std::atomic<int> retries{0}, credentials{0};
  IpcChannelHooks hooks;
  hooks.session = &session;
  hooks.peerOwner = std::make_pair(getuid(), getgid());
  // Not the app's five seconds: the stand-in's first message may come late on a busy machine.
  hooks.startWaitMs = 60000;
  hooks.sendPendingRetryTelemetry = [&] {
    ++retries;
    return true;
  };
  hooks.setTelemetryProxyCredentials = [&](const std::string&, const std::string&) {
    ++credentials;
  };
  IPCWrapper ipc(hooks);
  ipc.setPipeName(pipe);
  ASSERT_TRUE(ipc.initChannel());

  std::atomic<int> loopResult{-1};
  std::atomic<bool> readerEnded{false};
  std::thread reader([&] {
    loopResult = ipc.readLoop();
    readerEnded = true;
  });
  // Each sender sends its share, then goes on until the reader has ended, so that the stop
  // lands in the middle of the traffic. Each keeps the codes whose send succeeded.
  std::vector<std::thread> senders;
  std::vector<std::vector<int>> sentCodes(kSenders);
  std::vector<std::atomic<int>> attempts(kSenders);
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 100000 && (i < kPerSender || !readerEnded); ++i) {
        int code = t * 100000 + i;
        if (ipc.sendError("", code, 0, false)) sentCodes[t].push_back(code);
        if (i % 10 == 0) (void)session.getProxyCredentials();
        ++attempts[t];
      }
    });
  }
  EXPECT_TRUE(
      pipestest::eventually([&] { return retries.load() + credentials.load() == kActions; }, 60s));
  EXPECT_EQ(retries.load(), kActions / 2);
  EXPECT_EQ(session.getProxyUserName(), "u");

  // The stop comes once every sender has had its share through, however slow their start.
  EXPECT_TRUE(pipestest::eventually(
      [&] {
        for (const auto& a : attempts)
          if (a.load() < kPerSender) return false;
        return true;
      },
      60s));
  auto stopAt = std::chrono::steady_clock::now();
  ipc.stopRequested = true;
  reader.join();
  // One poll round when quick; the bound leaves room for a starved machine under a sanitizer.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 60s);
  for (auto& s : senders) s.join();
  EXPECT_EQ(loopResult.load(), 0);
  EXPECT_FALSE(ipc.sendQuit()) << "the channel is closed after the stop";
  EXPECT_EQ(peer.waitExit(), 0);

  std::set<std::string> errors, expected;
  for (const auto& line : pipestest::readLines(record))
    if (line.rfind("ERROR ", 0) == 0) errors.insert(line);
  for (const auto& codes : sentCodes)
    for (int code : codes)
      expected.insert("ERROR errorType= errorCode=" + std::to_string(code) +
                      " errorSubCode=0 isRecoverable=false");
  EXPECT_GE(expected.size(), static_cast<size_t>(kSenders * kPerSender))
      << "a send before the stop failed";
  // Every packet that was sent arrived whole, and only those.
  EXPECT_EQ(errors, expected);
}

}  // namespace

// Many API threads against one client and its sender thread, with credentials and endpoint
// replaced meanwhile and terminate racing late callers. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "telemetry/evs_api.h"
#include "telemetry/evs_client.h"
#include "tests/servers/event_service_server.h"
#include "tests/support/log_capture.h"
#include "trellutils/xml_parser.h"

using testservers::EventServiceServer;

namespace {

std::string valueOf(const std::string& xml, const std::string& query) {
  trell::XMLParser parser;
  std::string value;
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(query, value);
  return value;
}

struct Sent {
  std::string guid;
  int thread;
  int index;
  int mode;
};

}  // namespace

// Every event sent from many threads, queued or immediate, reaches the service exactly once,
// and each thread's queued events arrive in the order that thread queued them.
TEST(EvsSenderThreads, ConcurrentSendersAllEventsPostedOnce) {
  EventServiceServer server;
  ASSERT_TRUE(server.running()) << server.error();
  trelltest::CaptureLogger logger;
  ASSERT_EQ(evs_initialize(&logger, 7, "user", "pass"), 0);
  EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest");
  const char* app = nullptr;
  ASSERT_EQ(evs_registerClientApp(&app, "hxaq_client", "4.0.1.188", "hxaq"), 0);

  constexpr int kThreads = 6;
  constexpr int kEach = 12;
  std::mutex sentLock;
  std::vector<Sent> sent;
  std::atomic<bool> stopChurn{false};
  std::atomic<int> failures{0};

  // Replaces credentials and endpoint while posts read them.
  std::thread churn([&] {
    int i = 0;
    while (!stopChurn.load()) {
      std::string user = "user" + std::to_string(i++ % 7);
      if (evs_setProxyCredentials(user.c_str(), "pass") != 0) ++failures;
      EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const char* event = nullptr;
        if (evs_createEvent(&event, "CODE", "SUB", nullptr, nullptr, nullptr, nullptr) != 0) {
          ++failures;
          continue;
        }
        evs_addEventProperty(event, "thread", std::to_string(t).c_str());
        evs_addEventProperty(event, "index", std::to_string(i).c_str());
        // Every fourth event of a thread goes at once, on this thread.
        int mode = i % 4 == 3 ? kEvsSendNow : kEvsSendQueued;
        std::string guid = event;
        if (evs_sendEvent(app, event, mode) != 0) ++failures;
        std::lock_guard<std::mutex> guard(sentLock);
        sent.push_back({guid, t, i, mode});
      }
    });
  }
  for (auto& w : workers) w.join();
  stopChurn = true;
  churn.join();
  // What is checked here is once and in order, not the stop deadline: the queue is let drain
  // first, as a starved machine may post these slower than the stop allows.
  const size_t all = static_cast<size_t>(kThreads * kEach);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       server.requests().size() < all && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(evs_terminate(), 0);
  EXPECT_EQ(failures.load(), 0);

  auto got = server.requests();
  ASSERT_EQ(got.size(), all);
  std::map<std::string, int> seen;
  std::map<int, int> lastQueuedIndex;
  std::map<std::string, Sent> byGuid;
  for (const auto& s : sent) byGuid[s.guid] = s;
  for (const auto& r : got) {
    ASSERT_TRUE(r.valid);
    std::string guid = valueOf(r.body, "/eventList/HostedEvent/eventGuid");
    ++seen[guid];
    auto it = byGuid.find(guid);
    ASSERT_NE(it, byGuid.end()) << guid;
    if (it->second.mode == kEvsSendQueued) {
      auto last = lastQueuedIndex.find(it->second.thread);
      if (last != lastQueuedIndex.end()) {
        EXPECT_GT(it->second.index, last->second);
      }
      lastQueuedIndex[it->second.thread] = it->second.index;
    }
  }
  EXPECT_EQ(seen.size(), sent.size());
  for (const auto& [guid, n] : seen) EXPECT_EQ(n, 1) << guid;
  EXPECT_FALSE(logger.contains("pass\""));
}

// Several client lifetimes in a row, each ending while events were just queued from several
// threads: every lifetime posts all of its events before terminate returns.
TEST(EvsSenderThreads, RepeatedLifetimesDrainTheirQueues) {
  EventServiceServer server;
  ASSERT_TRUE(server.running()) << server.error();
  size_t expected = 0;
  for (int round = 0; round < 4; ++round) {
    trelltest::CaptureLogger logger;
    ASSERT_EQ(evs_initialize(&logger, 7, nullptr, nullptr), 0);
    EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest");
    const char* app = nullptr;
    ASSERT_EQ(evs_registerClientApp(&app, "a", "1", "p"), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
      workers.emplace_back([app] {
        for (int i = 0; i < 4; ++i) {
          const char* event = nullptr;
          if (evs_createEvent(&event, "C", "S", nullptr, nullptr, nullptr, nullptr) == 0) {
            evs_sendEvent(app, event, kEvsSendQueued);
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    ASSERT_EQ(evs_terminate(), 0);
    expected += 12;
    EXPECT_EQ(server.requests().size(), expected) << "round " << round;
  }
}

// Callers that keep using the API while another thread terminates: no call may run inside a
// client being destroyed. Handles of the old client are unknown to the next one (-7).
TEST(EvsSenderThreads, TerminateRacingLateCallers) {
  EventServiceServer server;
  ASSERT_TRUE(server.running()) << server.error();
  ASSERT_EQ(evs_initialize(nullptr, 7, nullptr, nullptr), 0);
  EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest");
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      // A registration handle dies with its client, so these callers name the application with
      // text of their own; the sender skips it as unknown, which is all this test needs.
      const std::string app = "caller-owned";
      while (!stop.load()) {
        const char* event = nullptr;
        int r = evs_createEvent(&event, "C", "S", nullptr, nullptr, nullptr, nullptr);
        if (r != 0) {
          ++unexpected;
          continue;
        }
        r = evs_addEventProperty(event, "k", "v");
        if (r != 0 && r != -7) ++unexpected;
        r = evs_sendEvent(app.c_str(), event, kEvsSendQueued);
        // 0 queued; -7 the client was replaced since the event was made; -1 the sender
        // refused; never anything else.
        if (r != 0 && r != -7 && r != -1) ++unexpected;
        // Keeps the queue short enough for each stop to drain it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(evs_terminate(), 0);
  }
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(evs_terminate(), 0);
  EXPECT_EQ(unexpected.load(), 0);
}

#include <gtest/gtest.h>

#include <chrono>

#include "shape.h"
#include "telemetry/evs_api.h"
#include "telemetry/evs_async_sender.h"
#include "telemetry/evs_client.h"
#include "tests/servers/event_service_server.h"
#include "tests/support/log_capture.h"
#include "trellutils/xml_parser.h"

using testservers::EventServiceServer;
using testservers::RecordedRequest;
using Clock = std::chrono::steady_clock;

namespace {

std::string valueOf(const std::string& xml, const std::string& query) {
  trell::XMLParser parser;
  std::string value = "<absent>";
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(query, value);
  return value;
}

unsigned int countOf(const std::string& xml, const std::string& query) {
  trell::XMLParser parser;
  unsigned int count = 0;
  if (parser.initWithXMLString(xml)) parser.getNodeListForXQuery(query, &count);
  return count;
}

class EvsPosting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << server.error();
    ASSERT_EQ(evs_initialize(&logger, 7, nullptr, nullptr), 0);
    EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest?env=qa2");
    ASSERT_EQ(evs_registerClientApp(&app, "hxaq_client", "4.0.1.188", "hxaq"), 0);
  }
  void TearDown() override { evs_terminate(); }

  const char* newEvent(const char* code = "CODE") {
    const char* event = nullptr;
    EXPECT_EQ(evs_createEvent(&event, code, "SUB", "user-1", nullptr, nullptr, nullptr), 0);
    return event;
  }

  // Waits (bounded) until the stand-in has recorded n requests.
  std::vector<RecordedRequest> waitForRequests(size_t n, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    std::vector<RecordedRequest> got = server.requests();
    while (got.size() < n && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = server.requests();
    }
    return got;
  }

  EventServiceServer server;
  trelltest::CaptureLogger logger;
  const char* app = nullptr;
};

}  // namespace

// The posting table: what the service answers decides the number of exchanges and the result.
TEST_F(EvsPosting, AcknowledgementTable) {
  struct Case {
    std::vector<std::string> modes;
    int result;
    size_t requests;
    bool gaveUp;
  } cases[] = {
      {{"ack"}, 0, 1, false},
      {{"nonxml", "nonxml"}, 0, 2, true},
      {{"wrongguid", "wrongguid"}, 0, 2, true},  // upper case is no match
      {{"noattr", "otherguid"}, 0, 2, true},
      {{"nonxml", "ack"}, 0, 2, false},
      {{"404"}, -1, 1, false},
      {{"500"}, -1, 1, false},
  };
  for (const auto& c : cases) {
    std::string what = c.modes[0] + "/" + (c.modes.size() > 1 ? c.modes[1] : "");
    ASSERT_TRUE(server.reset());
    ASSERT_TRUE(server.setModes(c.modes, "ack"));
    const char* kRetry = "Events sent successfully but response didn't come; trying once again...";
    int gaveUpBefore = logger.countContaining("Retrial also failed; Ignoring this event...", 30);
    int retriesBefore = logger.countContaining(kRetry, 30);
    const char* event = newEvent();
    const std::string guid = event;
    EXPECT_EQ(evs_sendEvent(app, event, kEvsSendNow), c.result) << what;
    std::vector<RecordedRequest> got = server.requests();
    ASSERT_EQ(got.size(), c.requests) << what;
    for (const auto& r : got) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, "/evmessaging/rest?env=qa2");
      EXPECT_TRUE(r.valid) << r.body;
      EXPECT_EQ(valueOf(r.body, "/eventList/HostedEvent/eventGuid"), guid);
    }
    if (c.requests == 2) {
      long long gap = got[1].timeMs - got[0].timeMs;
      // The pause is one second; a starved machine may stretch it, never by twenty.
      EXPECT_GE(gap, 900) << what;
      EXPECT_LE(gap, 21000) << what;
    }
    EXPECT_EQ(logger.countContaining(kRetry, 30) - retriesBefore, c.requests == 2 ? 1 : 0) << what;
    EXPECT_EQ(
        logger.countContaining("Retrial also failed; Ignoring this event...", 30) - gaveUpBefore,
        c.gaveUp ? 1 : 0)
        << what;
    // A failed immediate send keeps the event pending; a completed one does not.
    EXPECT_EQ(evs_addEventProperty(event, "after", "x"), c.result == 0 ? -7 : 0) << what;
  }
  EXPECT_GE(logger.countContaining("SendEvent failed. HTTPConnectorResponse is : 404", 50), 1);
  EXPECT_GE(logger.countContaining("SendEvent failed. HTTPConnectorResponse is : 500", 50), 1);
  EXPECT_GE(logger.countContaining("Events sent successfully. Response Guid Matched", 20), 1);
}

// The posted document carries the stamped event; a re-post after a failure is stamped anew
// without a second "TimeStamp".
TEST_F(EvsPosting, FailedImmediateSendCanBeSentAgain) {
  ASSERT_TRUE(server.setModes({"500"}, "ack"));
  const char* event = newEvent();
  ASSERT_EQ(evs_addEventProperty(event, "OS", "Linux"), 0);
  ASSERT_EQ(evs_addEventProperty(event, "qarWorkflowID", "{MINE}"), 0);
  EXPECT_EQ(evs_sendEvent(app, event, kEvsSendNow), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(evs_sendEvent(app, event, kEvsSendNow), 0);
  EXPECT_EQ(evs_sendEvent(app, event, kEvsSendNow), -7);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  const std::string& body = got[1].body;
  EXPECT_EQ(valueOf(body, "/eventList/HostedEvent/eventSource"), "hxaq.hxaq_client.4.0.1.188");
  EXPECT_EQ(valueOf(body, "/eventList/HostedEvent/userGuid"), "user-1");
  EXPECT_EQ(countOf(body, "/eventList/HostedEvent/eventReqActionCode"), 0u);
  EXPECT_EQ(countOf(body, "//eventParam[@name='TimeStamp']"), 1u);
  EXPECT_EQ(valueOf(body, "//eventParam[3]/@name"), "TimeStamp");
  EXPECT_EQ(valueOf(body, "//eventParam[@name='qarWorkflowID']"), "{MINE}");
  EXPECT_NE(valueOf(got[0].body, "/eventList/HostedEvent/eventDts"),
            valueOf(body, "/eventList/HostedEvent/eventDts"));
  EXPECT_TRUE(hasShape(valueOf(body, "/eventList/HostedEvent/eventDts"), kTimestampShape));
}

// Immediate-send results that do not come from the service.
TEST_F(EvsPosting, ImmediateSendErrors) {
  const char* event = newEvent();
  EXPECT_EQ(evs_sendEvent("no-such-app", event, kEvsSendNow), -8);
  EXPECT_EQ(evs_addEventProperty(event, "still", "pending"), 0);
  // A reset connection is a connector failure: -1, no retry.
  ASSERT_TRUE(server.setModes({"reset"}, "ack"));
  EXPECT_EQ(evs_sendEvent(app, event, kEvsSendNow), -1);
  EXPECT_EQ(server.requests().size(), 1u);
  // Without an endpoint (never initialised) the connector refuses: -1.
  EvsClient::getInstance()->overrideEndpoint("", "/evmessaging/rest");
  EXPECT_EQ(evs_sendEvent(app, event, kEvsSendNow), -1);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A slow service: the exchange ends at its time-out with -5 and is not retried.
TEST_F(EvsPosting, TimeoutIsNotRetried) {
  ASSERT_TRUE(server.setModes({}, "delay", 60.0));
  const char* event = newEvent();
  ASSERT_EQ(evs_addEventProperty(event, "k", "v"), 0);
  EVSData data{nullptr, nullptr};
  // The sender's budget shortens the 30-second time-out; the same path as at shut-down.
  std::pair<std::string, std::string> reg;
  ASSERT_TRUE(EvsClient::getInstance()->getRegistration(app, reg));
  EVSFramework::HostedEvent e;
  e.eventGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.eventCode = "C";
  e.eventSubCode = "S";
  data.event = &e;
  data.clientApp = app;
  auto start = Clock::now();
  EvsPostBudget budget;
  budget.remaining = [] { return std::chrono::milliseconds(1500); };
  int r = EvsClient::getInstance()->postEvent(&data, budget);
  auto took = Clock::now() - start;
  EXPECT_EQ(r, -5);
  // Two seconds with the budget, thirty without it: apart whatever the load.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_GE(logger.countContaining("SendEvent failed. HTTPConnectorResponse is : 2", 50), 1);
}

// Queued events are all posted, in order of queueing, before terminate returns.
TEST_F(EvsPosting, QueuedEventsPostedInOrderBeforeTerminate) {
  std::vector<std::string> guids;
  for (const char* code : {"FIRST", "SECOND", "THIRD"}) {
    const char* event = newEvent(code);
    guids.push_back(event);
    ASSERT_EQ(evs_sendEvent(app, event, kEvsSendQueued), 0);
  }
  ASSERT_EQ(evs_terminate(), 0);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(valueOf(got[i].body, "/eventList/HostedEvent/eventGuid"), guids[i]);
  }
  EXPECT_EQ(valueOf(got[0].body, "/eventList/HostedEvent/eventCode"), "FIRST");
  EXPECT_EQ(valueOf(got[2].body, "/eventList/HostedEvent/eventCode"), "THIRD");
  EXPECT_EQ(logger.countContaining("Async thread is completed. Now exiting from function.", 30), 1);
  EXPECT_EQ(logger.countContaining("Waiting for the async thread to get the task completed", 30),
            1);
}

// A queued event whose registration is unknown is skipped silently; the next one still goes.
TEST_F(EvsPosting, UnknownRegistrationSkippedByTheSender) {
  const char* lost = newEvent("LOST");
  const char* kept = newEvent("KEPT");
  ASSERT_EQ(evs_sendEvent("no-such-app", lost, kEvsSendQueued), 0);
  ASSERT_EQ(evs_sendEvent(app, kept, kEvsSendQueued), 0);
  ASSERT_EQ(evs_terminate(), 0);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(valueOf(got[0].body, "/eventList/HostedEvent/eventCode"), "KEPT");
}

// A service that never answers cannot hold shut-down: terminate returns by its deadline and
// says which events it dropped.
TEST_F(EvsPosting, SlowServiceBoundedByTheStopDeadline) {
  ASSERT_TRUE(server.setModes({}, "hang", 60.0));
  std::vector<std::string> guids;
  for (int i = 0; i < 3; ++i) {
    const char* event = newEvent();
    guids.push_back(event);
    ASSERT_EQ(evs_sendEvent(app, event, kEvsSendQueued), 0);
  }
  // Let the first post reach the service, so the stop meets an exchange in flight.
  ASSERT_GE(waitForRequests(1, std::chrono::seconds(60)).size(), 1u);
  auto start = Clock::now();
  ASSERT_EQ(evs_terminate(), 0);
  auto took = Clock::now() - start;
  // The hung exchange would hold it for sixty seconds.
  EXPECT_LT(took, EvsAsyncSender::kStopDeadline + std::chrono::seconds(20));
  int dropped = 0;
  for (const auto& g : guids)
    dropped += logger.countContaining("Event with guid '" + g + "' is dropped", 40);
  EXPECT_GE(dropped, 1);
  EXPECT_EQ(logger.countContaining("Async thread did not finish in time", 40), 1);
  EXPECT_LE(server.requests().size(), 3u);
}

// An empty queue: the stop returns at once.
TEST_F(EvsPosting, TerminateWithEmptyQueueIsQuick) {
  auto start = Clock::now();
  ASSERT_EQ(evs_terminate(), 0);
  // The fault is a wait for the whole stop deadline.
  EXPECT_LT(Clock::now() - start, EvsAsyncSender::kStopDeadline / 2);
}

// No password of the proxy reaches the service or a log line.
TEST_F(EvsPosting, ProxyPasswordNeverPostedNorLogged) {
  ASSERT_EQ(evs_setProxyCredentials("proxyuser", "Pr0xyS3cret"), 0);
  const char* event = newEvent();
  ASSERT_EQ(evs_sendEvent(app, event, kEvsSendNow), 0);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.find("Pr0xyS3cret"), std::string::npos);
  for (const auto& [name, value] : got[0].headers) {
    EXPECT_EQ(value.find("Pr0xyS3cret"), std::string::npos) << name;
  }
  EXPECT_FALSE(logger.contains("Pr0xyS3cret"));
  // The whole body is logged at trace level, but an access token is not.
  const char* withToken = newEvent();
  ASSERT_EQ(evs_addEventProperty(withToken, "t", "eyJhbGciOi.eyJzdWIiOi.sig"), 0);
  ASSERT_EQ(evs_sendEvent(app, withToken, kEvsSendNow), 0);
  EXPECT_FALSE(logger.contains("eyJhbGciOi.eyJzdWIiOi"));
  EXPECT_GE(logger.countContaining("http Request message is : ", 10), 2);
}

// The sender refuses events while its thread is not running; terminate does not wait for a
// thread that never started.
TEST(EvsSenderWithoutThread, EnqueueRefusedAndStopReturns) {
  EvsAsyncSender::failNextStartForTesting(true, false);
  trelltest::CaptureLogger logger;
  ASSERT_EQ(evs_initialize(&logger, 7, nullptr, nullptr), 0);
  const char* app = nullptr;
  ASSERT_EQ(evs_registerClientApp(&app, "a", "1", "p"), 0);
  const char* event = nullptr;
  ASSERT_EQ(evs_createEvent(&event, "C", "S", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(evs_sendEvent(app, event, kEvsSendQueued), -1);
  EXPECT_EQ(logger.countContaining("Thread is not live. So event with guid '" + std::string(event) +
                                       "' will NOT not be sent",
                                   30),
            1);
  EXPECT_EQ(evs_addEventProperty(event, "still", "pending"), 0);
  auto start = Clock::now();
  EXPECT_EQ(evs_terminate(), 0);
  EXPECT_LT(Clock::now() - start, EvsAsyncSender::kStopDeadline / 2);
  EvsAsyncSender::failNextStartForTesting(false, false);
}

// Without its wake event the thread still posts what is queued (by looking at the queue now and
// then, never by spinning), and the stop still drains it.
TEST(EvsSenderWithoutWakeEvent, QueuedEventsStillPosted) {
  EventServiceServer server;
  ASSERT_TRUE(server.running()) << server.error();
  EvsAsyncSender::failNextStartForTesting(false, true);
  trelltest::CaptureLogger logger;
  ASSERT_EQ(evs_initialize(&logger, 7, nullptr, nullptr), 0);
  EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest");
  const char* app = nullptr;
  ASSERT_EQ(evs_registerClientApp(&app, "a", "1", "p"), 0);
  for (int i = 0; i < 2; ++i) {
    const char* event = nullptr;
    ASSERT_EQ(evs_createEvent(&event, "C", "S", nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(evs_sendEvent(app, event, kEvsSendQueued), 0);
  }
  // Idle for a while: a spinning thread would log a wait failure thousands of times.
  auto end = Clock::now() + std::chrono::seconds(60);
  while (server.requests().size() < 2 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.requests().size(), 2u);
  // Each failed wait is logged and followed by a pause of 50 ms: five more of them cannot come
  // in less than four pauses, however loaded the machine, while a spinning thread logs them at
  // once.
  const size_t before = logger.countContaining("failure in WaitforEvent", 40);
  const auto start = Clock::now();
  const auto bound = start + std::chrono::seconds(60);
  while (logger.countContaining("failure in WaitforEvent", 40) < before + 5 &&
         Clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(logger.countContaining("failure in WaitforEvent", 40), before + 5);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4 * 50));
  ASSERT_EQ(evs_terminate(), 0);
  EXPECT_EQ(server.requests().size(), 2u);
}

#include "telemetry/evs_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/root_prefix.h"
#include "shape.h"
#include "telemetry/evs_api.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

class EvsApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(evs_initialize(&logger, 7, nullptr, nullptr), 0); }
  void TearDown() override { evs_terminate(); }

  const char* newEvent() {
    const char* event = nullptr;
    EXPECT_EQ(evs_createEvent(&event, "CODE", "SUB", nullptr, nullptr, nullptr, nullptr), 0);
    return event;
  }

  trelltest::CaptureLogger logger;
};

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

// Null and empty arguments are refused with -3 before anything is stored.
TEST_F(EvsApi, ArgumentChecks) {
  const char* out = nullptr;
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"create: null out", evs_createEvent(nullptr, "C", "S", nullptr, nullptr, nullptr, nullptr)},
      {"create: null code",
       evs_createEvent(&out, nullptr, "S", nullptr, nullptr, nullptr, nullptr)},
      {"create: null sub", evs_createEvent(&out, "C", nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"create: empty code", evs_createEvent(&out, "", "S", nullptr, nullptr, nullptr, nullptr)},
      {"create: empty sub", evs_createEvent(&out, "C", "", nullptr, nullptr, nullptr, nullptr)},
      {"register: null out", evs_registerClientApp(nullptr, "n", "v", "p")},
      {"register: null name", evs_registerClientApp(&out, nullptr, "v", "p")},
      {"register: null version", evs_registerClientApp(&out, "n", nullptr, "p")},
      {"register: null prefix", evs_registerClientApp(&out, "n", "v", nullptr)},
      {"property: null event", evs_addEventProperty(nullptr, "n", "v")},
      {"property: null name", evs_addEventProperty("e", nullptr, "v")},
      {"property: null value", evs_addEventProperty("e", "n", nullptr)},
      {"send: null event", evs_sendEvent("app", nullptr, 2)},
      {"send: null app", evs_sendEvent(nullptr, "e", 2)},
      {"credentials: null user", evs_setProxyCredentials(nullptr, "p")},
      {"credentials: null password", evs_setProxyCredentials("u", nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, -3) << c.what;
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(EvsClient::getInstance()->pendingCount(), 0u);
}

// The event maps match handles by address: the same GUID text at another address is no event.
TEST_F(EvsApi, HandleMatchesByPointerNotByText) {
  const char* event = newEvent();
  ASSERT_NE(event, nullptr);
  std::string copy = event;
  EXPECT_EQ(evs_addEventProperty(copy.c_str(), "n", "v"), -7);
  EXPECT_EQ(logger.countContaining("There is no event with eventguid '" + copy + "'", 30), 1);
  EXPECT_EQ(evs_sendEvent("app", copy.c_str(), 2), -7);
  EXPECT_EQ(
      logger.countContaining("Invalid Event to be send. There is no event with GUID: '" + copy, 50),
      1);
  EXPECT_EQ(evs_addEventProperty(event, "n", "v"), 0);
  EXPECT_TRUE(hasShape(event, kLowerGuidShape));
  EXPECT_EQ(logger.countContaining("Event Guid generated is: '" + copy + "'", 30), 1);
}

// A queued event leaves the pending map at once: a second send or a late property is -7.
// Queueing does not look at the registration, so an unknown app still returns 0.
TEST_F(EvsApi, QueuedEventIsNoLongerPending) {
  const char* event = newEvent();
  EXPECT_EQ(evs_sendEvent("not-a-registration", event, 2), 0);
  EXPECT_EQ(evs_sendEvent("not-a-registration", event, 2), -7);
  EXPECT_EQ(evs_addEventProperty(event, "late", "x"), -7);
  EXPECT_EQ(EvsClient::getInstance()->pendingCount(), 0u);
  EXPECT_EQ(EvsClient::getInstance()->sentCount(), 1u);
}

TEST_F(EvsApi, RegistrationsAreIndependent) {
  const char* a = nullptr;
  const char* b = nullptr;
  ASSERT_EQ(evs_registerClientApp(&a, "hxaq_client", "4.0.1.188", "hxaq"), 0);
  ASSERT_EQ(evs_registerClientApp(&b, "hxaq_client", "4.0.1.188", "hxaq"), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(std::string(a), std::string(b));
  std::pair<std::string, std::string> reg;
  ASSERT_TRUE(EvsClient::getInstance()->getRegistration(a, reg));
  EXPECT_EQ(reg.second, "hxaq.hxaq_client.4.0.1.188");
  EXPECT_NE(reg.first.find("<clientAppName>hxaq_client</clientAppName>"), std::string::npos);
  const char* c = nullptr;
  ASSERT_EQ(evs_registerClientApp(&c, "", "", ""), 0);
  ASSERT_TRUE(EvsClient::getInstance()->getRegistration(c, reg));
  EXPECT_EQ(reg.second, "..");
}

// Null proxy strings at a second initialize keep the stored ones; each is taken on its own.
TEST_F(EvsApi, CredentialsKeptAcrossInitialize) {
  ASSERT_EQ(evs_initialize(&logger, 7, "user", "secret"), 0);
  ASSERT_EQ(evs_initialize(&logger, 7, nullptr, nullptr), 0);
  std::string user, password;
  EvsClient::getInstance()->getProxyCredentials(user, password);
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "secret");
  ASSERT_EQ(evs_initialize(&logger, 7, "other", nullptr), 0);
  EvsClient::getInstance()->getProxyCredentials(user, password);
  EXPECT_EQ(user, "other");
  EXPECT_EQ(password, "secret");
  ASSERT_EQ(evs_setProxyCredentials("", ""), 0);
  EvsClient::getInstance()->getProxyCredentials(user, password);
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
  // Neither the password nor the user ever reaches a log line.
  EXPECT_FALSE(logger.contains("secret"));
}

TEST(EvsEndpoints, EnvironmentTable) {
  struct Case {
    int environment;
    const char* host;
    const char* path;
  } cases[] = {
      {1, "evs-dev.example.invalid", "/evmessaging/rest"},
      {2, "evs-qa.example.invalid", "/evmessaging/rest"},
      {3, "evs-qa.example.invalid", "/evmessaging/rest?env=qa2"},
      {4, "evs-stage.example.invalid", "/evmessaging/rest"},
      {5, "evs-stage.example.invalid", "/evmessaging/rest?env=PR-Prod"},
      {6, "evs-stage.example.invalid", "/evmessaging/rest"},
      {0, "evs.example.invalid", "/evmessaging/rest"},
      {7, "evs.example.invalid", "/evmessaging/rest"},
      {42, "evs.example.invalid", "/evmessaging/rest"},
      {-1, "evs.example.invalid", "/evmessaging/rest"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(evs_initialize(nullptr, c.environment, nullptr, nullptr), 0);
    EXPECT_EQ(EvsClient::getInstance()->getServiceUrlBase(), std::string("https://") + c.host)
        << c.environment;
    EXPECT_EQ(EvsClient::getInstance()->getServicePath(), c.path) << c.environment;
  }
  EXPECT_EQ(evs_terminate(), 0);
  EXPECT_EQ(evs_terminate(), 0);  // no client: nothing to do
  // A call after terminate makes a fresh client without endpoint.
  EXPECT_EQ(EvsClient::getInstance()->getServiceUrlBase(), "");
  EXPECT_EQ(evs_terminate(), 0);
}

// The workflow-id file: the first 38 characters of a long enough file; anything shorter,
// missing or not a regular file (a planted link) gets a fresh id written in its place.
TEST(WorkflowIdFile, Cases) {
  const std::string dir = platform::underRoot("/wid");
  fs::create_directories(dir);
  const std::string path = dir + "/temp_qar_wid";
  const std::string id38 = "{11111111-2222-3333-4444-555555555555}";

  fs::remove(path);
  std::string made = readOrCreateWorkflowId(path);
  EXPECT_TRUE(hasShape(made, kWorkflowIdShape)) << made;
  EXPECT_EQ(trelltest::readAll(path), made);  // exactly the id, no line end
  EXPECT_EQ(readOrCreateWorkflowId(path), made);

  writeAll(path, id38 + "XY");  // 40 characters
  EXPECT_EQ(readOrCreateWorkflowId(path), id38);
  EXPECT_EQ(trelltest::readAll(path), id38 + "XY");  // a good file is left alone

  writeAll(path, id38.substr(0, 37));  // 37 characters
  made = readOrCreateWorkflowId(path);
  EXPECT_TRUE(hasShape(made, kWorkflowIdShape)) << made;
  EXPECT_EQ(trelltest::readAll(path), made);

  // Bytes no event document can carry: replaced, or every later event would fail to post.
  for (std::string bad : {std::string("\x01") + id38.substr(1), id38.substr(0, 37) + '\0',
                          "{\xC3\xA9" + id38.substr(3)}) {
    writeAll(path, bad);
    made = readOrCreateWorkflowId(path);
    EXPECT_TRUE(hasShape(made, kWorkflowIdShape)) << made;
    EXPECT_EQ(trelltest::readAll(path), made);
  }

  // A link planted in place of the file is neither read nor followed when writing.
  const std::string target = dir + "/secret";
  writeAll(target, id38 + "-secret-text");
  fs::remove(path);
  fs::create_symlink(target, path);
  made = readOrCreateWorkflowId(path);
  EXPECT_NE(made, id38);
  EXPECT_TRUE(hasShape(made, kWorkflowIdShape)) << made;
  EXPECT_EQ(trelltest::readAll(target), id38 + "-secret-text");
  EXPECT_FALSE(fs::is_symlink(path));

  // No path: a new id each time, nothing written anywhere.
  std::string a = readOrCreateWorkflowId("");
  std::string b = readOrCreateWorkflowId("");
  EXPECT_TRUE(hasShape(a, kWorkflowIdShape));
  EXPECT_NE(a, b);
}

// The client's own path: the console user's application data under the root prefix.
TEST(WorkflowIdFile, ClientPathUnderConsoleUserFolder) {
  std::string path = EvsClient::getInstance()->getWorkflowIdFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.rfind(platform::rootPrefix(), 0), 0u) << path;
  EXPECT_NE(path.find("/Tovin/Trell/temp_qar_wid"), std::string::npos) << path;
  std::string id = EvsClient::getInstance()->getWorkflowId();
  EXPECT_EQ(trelltest::readAll(path), id);
  EXPECT_EQ(EvsClient::getInstance()->getWorkflowId(), id);
  evs_terminate();
}

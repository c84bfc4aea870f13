// The stored-credentials client over a real store in the default per-user place under the test
// root, written the way the component that remembers the credentials writes it.
#include "app/kvs_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kvs/kvs.h"
#include "tests/kvs/kvs_test_util.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

class KvsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { haveIdentity = kvstest::installIdentity(true, true); }
  void SetUp() override {
    if (!haveIdentity) GTEST_SKIP() << kvstest::kNeedsRoot;
    ASSERT_EQ(_kvs_getDefaultPrefsFilePath(nullptr, storePath), 0);
    fs::remove(storePath);
    fs::create_directories(fs::path(storePath).parent_path());
  }
  void TearDown() override {
    // Secrets never reach a log line, from the client or from the store below it.
    for (trelltest::ChannelCapture* target : {&qarLog, &kvsLog}) {
      for (const auto& line : target->take()) {
        EXPECT_EQ(line.text.find(kSecret), std::string::npos) << line.text;
      }
    }
  }

  void put(const std::string& key, const std::string& plain) {
    ASSERT_EQ(kvstest::writeEncryptedRecord(storePath, "Trell", "ProxyCredentials", key, plain,
                                            kvstest::storeKey(kvstest::KeyKind::kKey2)),
              kKvdSuccess);
  }

  static inline bool haveIdentity = false;
  static constexpr const char* kSecret = "pa55-w0rd-secret";
  std::string storePath;
  trelltest::ChannelCapture qarLog{"Qar"};
  trelltest::ChannelCapture kvsLog{kvs::kLogChannel};
};

}  // namespace

TEST_F(KvsClientTest, ReadsBothCredentials) {
  put("ProxyUsername", "alice");
  put("ProxyPassword", kSecret);
  KvsClient client;
  ASSERT_TRUE(client.createLibRef());
  std::string user = "old-user", password = "old-pass";
  EXPECT_TRUE(client.readProxyCredentials(user, password));
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(password, kSecret);
  EXPECT_TRUE(client.freeLibRef());
  EXPECT_EQ(client.reference(), nullptr);
  EXPECT_TRUE(client.isInitialised());  // stays set after the free
  EXPECT_TRUE(client.freeLibRef());     // nothing left to free
}

// What cannot be read leaves the caller's texts as they were.
TEST_F(KvsClientTest, MissingValuesLeaveTextsAlone) {
  struct Case {
    const char* what;
    bool user;
    bool password;
    bool result;
    const char* userAfter;
    const char* passwordAfter;
  } cases[] = {
      {"no records", false, false, false, "old-user", "old-pass"},
      {"password only", false, true, false, "old-user", "old-pass"},
      {"user only", true, false, false, "bob", "old-pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(storePath);
    if (c.user) put("ProxyUsername", "bob");
    if (c.password) put("ProxyPassword", kSecret);
    KvsClient client;
    ASSERT_TRUE(client.createLibRef());
    std::string user = "old-user", password = "old-pass";
    EXPECT_EQ(client.readProxyCredentials(user, password), c.result);
    EXPECT_EQ(user, c.userAfter);
    EXPECT_EQ(password, c.passwordAfter);
  }
}

// A value that no key of this machine decrypts reads as no value.
TEST_F(KvsClientTest, UndecryptableValueIsNoValue) {
  put("ProxyUsername", "carol");
  ASSERT_EQ(kvstest::writeEncryptedRecord(storePath, "Trell", "ProxyCredentials", "ProxyPassword",
                                          kSecret, "0123456789abcdef0123456789abcdef"),
            kKvdSuccess);
  KvsClient client;
  ASSERT_TRUE(client.createLibRef());
  std::string user, password = "old-pass";
  EXPECT_FALSE(client.readProxyCredentials(user, password));
  EXPECT_EQ(user, "carol");
  EXPECT_EQ(password, "old-pass");
}

TEST_F(KvsClientTest, ArgumentsAndReferenceChecks) {
  KvsClient unopened;
  std::string value = "v";
  EXPECT_FALSE(unopened.getValueForKey("Trell", "ProxyCredentials", "ProxyUsername", value));
  std::string user = "u", password = "p";
  EXPECT_FALSE(unopened.readProxyCredentials(user, password));
  EXPECT_TRUE(unopened.freeLibRef());  // nothing was created: nothing to free
  EXPECT_EQ(value, "v");

  put("ProxyUsername", "dave");
  KvsClient client;
  ASSERT_TRUE(client.createLibRef());
  for (auto [d, s, k] :
       {std::tuple{"", "ProxyCredentials", "ProxyUsername"},
        std::tuple{"Trell", "", "ProxyUsername"}, std::tuple{"Trell", "ProxyCredentials", ""}}) {
    EXPECT_FALSE(client.getValueForKey(d, s, k, value));
    EXPECT_EQ(value, "v");
  }
  EXPECT_TRUE(client.getValueForKey("Trell", "ProxyCredentials", "ProxyUsername", value));
  EXPECT_EQ(value, "dave");
  EXPECT_TRUE(qarLog.contains("Invalid arguments in KVSGetValueForKey"));
}

// An empty stored value is a value: the text becomes empty.
TEST_F(KvsClientTest, EmptyValue) {
  KvdSession session;
  ASSERT_EQ(kvd_openSession(session, storePath, false), kKvdSuccess);
  ASSERT_EQ(kvd_setValueWithFields(session, "Trell", "ProxyCredentials", "ProxyUsername", ""),
            kKvdSuccess);
  KvsClient client;
  ASSERT_TRUE(client.createLibRef());
  std::string value = "v";
  EXPECT_TRUE(client.getValueForKey("Trell", "ProxyCredentials", "ProxyUsername", value));
  EXPECT_EQ(value, "");
}

// The terminate step's open-and-close leaves no reference behind and succeeds with or without a
// store file.
TEST_F(KvsClientTest, OpenAndClose) {
  EXPECT_TRUE(openAndCloseStoredSettings());
  put("ProxyUsername", "erin");
  EXPECT_TRUE(openAndCloseStoredSettings());
}

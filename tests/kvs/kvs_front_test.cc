// The front API over a real store with a whole machine identity under the test root: a round
// trip through the writer and the reader for each key kind, the size query, the codes, the
// deletion of a value no key can decrypt, and recovery of a damaged file during a read.
#include <gtest/gtest.h>
#include <pwd.h>

#include "kvs/kvs.h"
#include "kvs/machine_signature.h"
#include "kvs_test_util.h"

namespace {

using kvstest::allRows;
using kvstest::KeyKind;

// Checks the front calls that open, read and free a store reference, by their return codes, the
// bytes left in the caller's buffer and the lines they log. For the fixture's tests, SetUp opens a
// reference on a store in a scratch folder named after the running test, and TearDown frees it.
// Records get in either encrypted, through put, or as given, through putRaw on the reference's own
// session; read then fetches them as a caller would. The plain tests at the end need no fixture:
// they cover the freeing of null and filled structures and the choice of the default path.
class KvsFrontTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; the result is kept in a static so that each
  // SetUp can skip when the identity could not be installed.
  static void SetUpTestSuite() { haveIdentity = kvstest::installIdentity(true, true); }
  void SetUp() override {
    if (!haveIdentity) GTEST_SKIP() << kvstest::kNeedsRoot;
    path = kvstest::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "/kvs.db";
    ref = kvs_createLibRef(path.c_str());
    ASSERT_NE(ref, nullptr);
  }
  void TearDown() override {
    // gtest calls TearDown even after SetUp skipped or failed, and ref is then still null.
    if (ref) {
      EXPECT_EQ(kvs_freeLibRef(&ref), 0);
    }
  }

  // Returns void because ASSERT_EQ leaves the function with a plain return.
  void put(const std::string& key, const std::string& plain, KeyKind kind) {
    ASSERT_EQ(kvstest::writeEncryptedRecord(path, "Trell", "ProxyCredentials", key, plain,
                                            kvstest::storeKey(kind)),
              kKvdSuccess);
  }
  // Stores the text without encrypting it, so a read with decrypt on would take a non-empty value
  // for cipher text.
  void putRaw(const std::string& key, const std::string& value) {
    ASSERT_EQ(kvd_setValueWithFields(ref->session, "Trell", "ProxyCredentials", key, value),
              kKvdSuccess);
  }
  // The two-step read of the caller: size, then value.
  int read(const std::string& key, std::string& value, bool decrypt = true) {
    unsigned size = 0;
    int rc =
        kvs_getValueForKey(ref, "Trell", "ProxyCredentials", key.c_str(), nullptr, &size, decrypt);
    if (rc != 0) return rc;
    // The size includes the closing NUL, so "alice" needs 6 bytes. The 'x' fill means that the NUL
    // which ends the string below was written by the call.
    std::vector<char> buf(size, 'x');
    char* p = buf.data();
    rc = kvs_getValueForKey(ref, "Trell", "ProxyCredentials", key.c_str(), &p, &size, decrypt);
    // On failure the caller's string keeps its old content.
    if (rc == 0) value.assign(buf.data());
    return rc;
  }

  static inline bool haveIdentity = false;
  std::string path;
  KVSLibStruct* ref = nullptr;
};

TEST_F(KvsFrontTest, RoundTripForEachKeyKind) {
  struct Case {
    const char* key;
    const char* plain;
    KeyKind kind;
  } cases[] = {
      {"ProxyUsername", "alice", KeyKind::kKey1},
      {"ProxyPassword", "pa$$ 'word' \"x\" 日本", KeyKind::kKey2},
      {"Other", "a value longer than one AES block, to need several", KeyKind::kDefault},
  };
  // All records are stored before the first read, and the reader is never told the key kind: it
  // has to find the right key for each value itself.
  for (const auto& c : cases) put(c.key, c.plain, c.kind);
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(read(c.key, value), 0) << c.key;
    EXPECT_EQ(value, c.plain) << c.key;
  }
}

TEST_F(KvsFrontTest, SizeQueryAndBufferSizes) {
  put("ProxyUsername", "abc", KeyKind::kKey2);
  unsigned size = 0;
  EXPECT_EQ(
      kvs_getValueForKey(ref, "Trell", "ProxyCredentials", "ProxyUsername", nullptr, &size, true),
      0);
  // Three characters of plain text and the NUL, not the length of the stored cipher text.
  EXPECT_EQ(size, 4u);
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  char* p = buf;
  // One byte short: "abc" fits but its NUL does not. The call must refuse and still report the 4
  // bytes needed.
  size = 3;
  EXPECT_EQ(kvs_getValueForKey(ref, "Trell", "ProxyCredentials", "ProxyUsername", &p, &size, true),
            -4);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buf[0], 'x') << "nothing copied into a small buffer";
  size = 4;
  EXPECT_EQ(kvs_getValueForKey(ref, "Trell", "ProxyCredentials", "ProxyUsername", &p, &size, true),
            0);
  // The fifth byte is still 'x', so an exact fit writes nothing past the given size.
  EXPECT_EQ(std::string(buf, 5), std::string("abc\0x", 5));
  // Bytes 4 to 7 still hold 'x' here, so the zeros expected below must come from this call.
  size = 8;
  EXPECT_EQ(kvs_getValueForKey(ref, "Trell", "ProxyCredentials", "ProxyUsername", &p, &size, true),
            0);
  EXPECT_EQ(std::string(buf, 8), std::string("abc\0\0\0\0\0", 8)) << "rest filled with NUL";
}

// Each case has exactly one bad argument. The null buffer is not one of them, since it marks a
// size query.
TEST_F(KvsFrontTest, ArgumentChecksComeFirst) {
  unsigned size = 0;
  struct Case {
    KVSLibStruct* ref;
    const char* domain;
    const char* subDomain;
    const char* key;
    unsigned* length;
  } cases[] = {
      {nullptr, "D", "S", "K", &size}, {ref, nullptr, "S", "K", &size},
      {ref, "D", nullptr, "K", &size}, {ref, "D", "S", nullptr, &size},
      {ref, "D", "S", "K", nullptr},   {ref, "", "S", "K", &size},
      {ref, "D", "", "K", &size},      {ref, "D", "S", "", &size},
  };
  // Even a store that is gone answers -3 first.
  ASSERT_EQ(kvd_closeSession(ref->session), kKvdSuccess);
  for (const auto& c : cases) {
    EXPECT_EQ(kvs_getValueForKey(c.ref, c.domain, c.subDomain, c.key, nullptr, c.length, true), -3);
  }
  // With valid arguments the call gets past the checks and meets the closed session.
  EXPECT_EQ(kvs_getValueForKey(ref, "D", "S", "K", nullptr, &size, true), -1)
      << "closed and not pending";
  // Opens the session again, so that TearDown frees a reference in its usual state.
  ASSERT_EQ(kvd_initDbWithPath(ref->session, path, false), kKvdSuccess);
}

TEST_F(KvsFrontTest, EmptyValuePlainValueAndMissingRecord) {
  // Read below with decrypt on: an empty value succeeds although it was never encrypted.
  putRaw("Empty", "");
  // 32 hex digits make 16 bytes, one AES block, so only the decrypt flag tells the reader to leave
  // this text alone.
  putRaw("Cipher", "00112233445566778899AABBCCDDEEFF");
  std::string value = "unchanged";
  EXPECT_EQ(read("Empty", value), 0);
  EXPECT_EQ(value, "");
  unsigned size = 0;
  EXPECT_EQ(kvs_getValueForKey(ref, "Trell", "ProxyCredentials", "Empty", nullptr, &size, true), 0);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(read("Cipher", value, false), 0);
  EXPECT_EQ(value, "00112233445566778899AABBCCDDEEFF") << "no decryption asked";
  EXPECT_EQ(read("Missing", value), -8);
  EXPECT_EQ(allRows(path).size(), 2u);
}

TEST_F(KvsFrontTest, UndecryptableValueIsDeletedWhenEveryKeyIsTrustworthy) {
  put("ProxyUsername", "alice", KeyKind::kKey1);
  // Encrypted with a key of 32 'W' characters, which is none of the store's own keys.
  ASSERT_EQ(kvstest::writeEncryptedRecord(path, "Trell", "ProxyCredentials", "ProxyPassword",
                                          "secret", std::string(32, 'W')),
            kKvdSuccess);
  kvstest::ScopedCapture capture;
  std::string value;
  // The size query alone already deletes the record, so read returns before its second call, and
  // the next read finds nothing.
  EXPECT_EQ(read("ProxyPassword", value), -10);
  EXPECT_TRUE(capture.contains(
      "Deleting record with fields domain:Trell subDomain:ProxyCredentials key:ProxyPassword"));
  EXPECT_EQ(read("ProxyPassword", value), -8);
  EXPECT_EQ(read("ProxyUsername", value), 0) << "other records untouched";
  EXPECT_EQ(value, "alice");
}

TEST_F(KvsFrontTest, DamagedFileDuringReadIsRecreatedAndRetried) {
  put("ProxyUsername", "alice", KeyKind::kKey1);
  {
    // Mode "r+b" overwrites the first 100 bytes in place without truncating the file, while ref
    // still has its session open on it.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::string junk(100, 'Z');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  kvstest::ScopedCapture capture;
  std::string value;
  // The retry runs against a recreated, empty store: the lookup works but "alice" is gone, hence
  // the code for a missing record.
  EXPECT_EQ(read("ProxyUsername", value), -8);
  EXPECT_TRUE(capture.contains("_kvs_handle_KVDReturnedStatus called with kvdStatus as:18"));
  EXPECT_TRUE(capture.contains(
      "Initial call to kvd_getRecordsWithFields was a failure, retrying after recovery"));
  EXPECT_TRUE(kvd_isSessionOpen(ref->session));
}

TEST_F(KvsFrontTest, SuccessfulReadStillReportsStatusZero) {
  putRaw("P", "v");
  kvstest::ScopedCapture capture;
  std::string value;
  EXPECT_EQ(read("P", value, false), 0);
  // The status handler is called after a success too; only a failure leads to the retry.
  EXPECT_TRUE(capture.contains("_kvs_handle_KVDReturnedStatus called with kvdStatus as:0"));
  EXPECT_FALSE(capture.contains("retrying after recovery"));
}

TEST(KvsFreeTest, NullReferences) {
  // Both a null argument and a pointer to a null reference count as success.
  EXPECT_EQ(kvs_freeLibRef(nullptr), 0);
  KVSLibStruct* none = nullptr;
  EXPECT_EQ(kvs_freeLibRef(&none), 0);
  EXPECT_EQ(none, nullptr);
}

TEST(KvsFreeTest, RecordBuffer) {
  EXPECT_FALSE(_kvs_freeRecordData(nullptr));
  char*** empty = nullptr;
  EXPECT_FALSE(_kvs_freeRecordData(&empty));
  // Room for two records and a third entry that calloc leaves null, which ends the list. In each
  // record slots 1 and 2 stay null, so the freeing code must cope with gaps.
  auto** list = static_cast<char***>(calloc(3, sizeof(char**)));
  for (int i = 0; i < 2; ++i) {
    list[i] = static_cast<char**>(calloc(4, sizeof(char*)));
    list[i][0] = strdup("d");
    list[i][3] = strdup("v");
  }
  EXPECT_TRUE(_kvs_freeRecordData(&list));  // leaks would show under ASan
  EXPECT_EQ(list, nullptr);
}

// The default store lives in the process user's own folder, and that same user's name enters
// the keys: a record can never be judged with another user's keys.
TEST(KvsDefaultPathTest, StoreFolderAndKeyUserAreTheSameUser) {
  std::string user;
  ASSERT_TRUE(kvs::getLogonUserName(user));
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  // The name must belong to the effective user, not merely to some existing account.
  ASSERT_EQ(pw->pw_uid, geteuid());
  std::string expected = platform::underRoot(pw->pw_dir) + "/.local/share/Tovin/Trell/kvs.db";
  std::string built;
  ASSERT_TRUE(_kvs_buildPrefsFilePath(built, false));
  EXPECT_EQ(built, expected);
  // A null path selects the default store, which must be the path built above.
  KVSLibStruct* ref = kvs_createLibRef(nullptr);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->dbLocation, expected);
  EXPECT_TRUE(trelltest::readAll(expected).size() > 0);
  EXPECT_EQ(kvs_freeLibRef(&ref), 0);
  std::filesystem::create_directories(platform::underRoot("/var/lib"));
  EXPECT_TRUE(_kvs_buildPrefsFilePath(built, true));
  EXPECT_EQ(built, platform::underRoot("/var/lib") + "/Tovin/Trell/kvs.db");
}

}  // namespace

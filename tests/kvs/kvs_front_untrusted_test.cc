// A value that no key of this process decrypts is kept when the keys are not the ones every
// process of this user derives: key2 from the random fallback or from a partial identity.
#include <gtest/gtest.h>

#include "kvs/kvs.h"
#include "kvs_test_util.h"

namespace {

int readValue(KVSLibStruct* ref, const char* key) {
  unsigned size = 0;
  return kvs_getValueForKey(ref, "Trell", "ProxyCredentials", key, nullptr, &size, true);
}

// Runs first, in a child, before this process builds any key: no identity source at all.
TEST(KvsUntrustedKeysTest, RandomFallbackNeverDeletes) {
  if (!kvstest::installIdentity(false, false)) GTEST_SKIP() << kvstest::kNeedsRoot;
  std::string path = kvstest::scratchDir("fallback") + "/kvs.db";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KVSLibStruct* ref = kvs_createLibRef(path.c_str());
    if (!ref) _exit(10);
    // Written with key2 of this very process; readable here, and still never a reason to delete
    // what another process wrote.
    if (kvstest::writeEncryptedRecord(path, "Trell", "ProxyCredentials", "Mine", "v",
                                      kvstest::storeKey(kvstest::KeyKind::kDefault)) != 0) {
      _exit(11);
    }
    // Not a whole number of blocks: no key can ever take it, so a random key2 cannot decrypt
    // it by a lucky padding byte either.
    KvdSession writer;
    if (kvd_openSession(writer, path, false) != 0 ||
        kvd_setValueWithFields(writer, "Trell", "ProxyCredentials", "Foreign", "ABCDEF") != 0) {
      _exit(12);
    }
    if (readValue(ref, "Mine") != 0) _exit(13);
    if (readValue(ref, "Foreign") != -1) _exit(14);
    if (readValue(ref, "Foreign") != -1) _exit(15);
    kvs_freeLibRef(&ref);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(kvstest::allRows(path).size(), 2u) << "both records still stored";
}

// The usual container: a machine-id but no physical Ethernet interface.
TEST(KvsUntrustedKeysTest, MissingAddressNeverDeletes) {
  if (!kvstest::installIdentity(true, false)) GTEST_SKIP() << kvstest::kNeedsRoot;
  std::string path = kvstest::scratchDir("partial") + "/kvs.db";
  KVSLibStruct* ref = kvs_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(kvstest::writeEncryptedRecord(path, "Trell", "ProxyCredentials", "Readable", "alice",
                                          kvstest::storeKey(kvstest::KeyKind::kKey1)),
            kKvdSuccess);
  ASSERT_EQ(kvstest::writeEncryptedRecord(path, "Trell", "ProxyCredentials", "Foreign", "x",
                                          std::string(32, 'W')),
            kKvdSuccess);
  kvstest::ScopedCapture capture;
  EXPECT_EQ(readValue(ref, "Readable"), 0);
  EXPECT_EQ(readValue(ref, "Foreign"), -1);
  EXPECT_FALSE(capture.contains("Deleting record"));
  EXPECT_EQ(kvstest::allRows(path).size(), 2u);
  EXPECT_EQ(kvs_freeLibRef(&ref), 0);
}

}  // namespace

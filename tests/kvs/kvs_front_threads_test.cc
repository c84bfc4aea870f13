// Several threads open their own references at once: the process-wide keys are built once and
// read safely while other threads are still building them, and log lines from every thread go
// through the one semaphore.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kvs/kvs.h"
#include "kvs_test_util.h"

namespace {

TEST(KvsFrontThreadsTest, ConcurrentOpensAndReads) {
  if (!kvstest::installIdentity(true, true)) GTEST_SKIP() << kvstest::kNeedsRoot;
  std::string path = kvstest::scratchDir("threads") + "/kvs.db";
  // Written with keys computed here, before any reference exists.
  ASSERT_EQ(kvstest::writeEncryptedRecord(path, "Trell", "ProxyCredentials", "ProxyUsername",
                                          "alice", kvstest::storeKey(kvstest::KeyKind::kKey2)),
            kKvdSuccess);
  constexpr int kThreads = 8;
  constexpr int kReads = 20;
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      KVSLibStruct* ref = kvs_createLibRef(path.c_str());
      if (!ref) {
        bad++;
        return;
      }
      for (int i = 0; i < kReads; ++i) {
        char buf[16] = {};
        char* p = buf;
        unsigned size = sizeof(buf);
        int rc =
            kvs_getValueForKey(ref, "Trell", "ProxyCredentials", "ProxyUsername", &p, &size, true);
        (rc == 0 && std::string(buf) == "alice" ? good : bad)++;
      }
      if (kvs_freeLibRef(&ref) != 0) bad++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(good.load(), kThreads * kReads);
}

}  // namespace

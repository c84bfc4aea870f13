// A store held under BEGIN EXCLUSIVE by another connection: opening gives
// the busy code after their retries, and every row is still there afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "kvd_busy_support.h"
#include "kvs/kvd.h"
#include "kvs/kvs.h"
#include "kvs_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvstest::ExclusiveHolder;
using kvstest::kRows;
using kvstest::makeStore;

TEST(KvdBusyTest, OpeningAHeldStoreIsBusyAndKeepsEveryRow) {
  std::string path = makeStore("open");
  {
    ExclusiveHolder holder(path);
    ASSERT_TRUE(holder.ok);
    KvdSession s;
    auto start = Clock::now();
    EXPECT_EQ(kvd_openSession(s, path, false), kKvdErrBusy);
    auto took = Clock::now() - start;
    EXPECT_FALSE(kvd_isSessionOpen(s));
    // Busy timeout plus the retries, with a generous ceiling.
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(120));
    // The front API gives up the same way.
    EXPECT_EQ(kvs_createLibRef(path.c_str()), nullptr);
  }
  EXPECT_EQ(kvstest::allRows(path), kRows);
}

}  // namespace

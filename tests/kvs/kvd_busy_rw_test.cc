// A store held under BEGIN EXCLUSIVE by another connection: reading and writing give
// the busy code after their retries, and every row is still there afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kvd_busy_support.h"
#include "kvs/kvd.h"
#include "kvs/kvs.h"
#include "kvs_test_util.h"

namespace {

using kvstest::ExclusiveHolder;
using kvstest::kRows;
using kvstest::makeStore;

TEST(KvdBusyTest, ReadAndWriteOnAHeldStoreAreBusyAndKeepEveryRow) {
  std::string path = makeStore("read");
  KVSLibStruct* ref = kvs_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  {
    ExclusiveHolder holder(path);
    ASSERT_TRUE(holder.ok);
    unsigned size = 0;
    EXPECT_EQ(kvs_getValueForKey(ref, "D", "S", "a", nullptr, &size, false), -1);
    EXPECT_EQ(kvd_setValueWithFields(ref->session, "D", "S", "c", "3"), kKvdErrBusy);
    EXPECT_TRUE(kvd_isSessionOpen(ref->session));
  }
  EXPECT_EQ(kvstest::allRows(path), kRows);
  // Once the other connection lets go, the same reference reads and writes again.
  unsigned size = 0;
  EXPECT_EQ(kvs_getValueForKey(ref, "D", "S", "a", nullptr, &size, false), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(kvd_setValueWithFields(ref->session, "D", "S", "c", "3"), kKvdSuccess);
  EXPECT_EQ(kvs_freeLibRef(&ref), 0);
}

}  // namespace

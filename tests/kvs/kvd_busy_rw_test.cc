// A store held under BEGIN EXCLUSIVE by another connection: reading and writing give
// the busy code after their retries, and every row is still there afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "kvs/kvd.h"
#include "kvs/kvs.h"
#include "kvs_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kRows = {"D/S/a=1", "D/S/b=2", "Trell/ProxyCredentials/x=y"};

class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    ok = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ExclusiveHolder() {
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  sqlite3* db = nullptr;
  bool ok = false;
};

std::string makeStore(const std::string& name) {
  std::string path = kvstest::scratchDir(name) + "/kvs.db";
  KvdSession s;
  EXPECT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  EXPECT_EQ(kvd_setValueWithFields(s, "D", "S", "a", "1"), kKvdSuccess);
  EXPECT_EQ(kvd_setValueWithFields(s, "D", "S", "b", "2"), kKvdSuccess);
  EXPECT_EQ(kvd_setValueWithFields(s, "Trell", "ProxyCredentials", "x", "y"), kKvdSuccess);
  return path;
}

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

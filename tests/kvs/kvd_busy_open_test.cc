// A store held under BEGIN EXCLUSIVE by another connection: opening gives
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

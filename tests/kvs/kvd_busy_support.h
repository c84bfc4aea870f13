// Shared by the busy-store tests: a store with three known rows, and a second connection that
// holds it under BEGIN EXCLUSIVE for as long as it lives.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "kvs/kvd.h"
#include "kvs_test_util.h"

namespace kvstest {

inline const std::vector<std::string> kRows = {"D/S/a=1", "D/S/b=2", "Trell/ProxyCredentials/x=y"};

class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    // Whatever still holds the store from the set-up is waited for, within a bound.
    sqlite3_busy_timeout(db, 60000);
    ok = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ExclusiveHolder() {
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  sqlite3* db = nullptr;
  bool ok = false;
};

// A new store named `name` below the scratch folder, holding kRows.
inline std::string makeStore(const std::string& name) {
  std::string path = scratchDir(name) + "/kvs.db";
  KvdSession s;
  EXPECT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  EXPECT_EQ(kvd_setValueWithFields(s, "D", "S", "a", "1"), kKvdSuccess);
  EXPECT_EQ(kvd_setValueWithFields(s, "D", "S", "b", "2"), kKvdSuccess);
  EXPECT_EQ(kvd_setValueWithFields(s, "Trell", "ProxyCredentials", "x", "y"), kKvdSuccess);
  return path;
}

}  // namespace kvstest

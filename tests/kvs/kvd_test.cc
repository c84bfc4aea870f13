// The kvd_ layer on real SQLite files: schema, reopen, recovery of a damaged file, quoting,
// statement texts, deletes, the probe, status mapping, and that no stored value reaches a log.
#include "kvs/kvd.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "kvs/kvs_logger.h"
#include "kvs_test_util.h"

namespace {

using kvstest::allRows;
using kvstest::scratchDir;
namespace fs = std::filesystem;

// Drives the kvd_ calls against SQLite files on disk and checks the result by a second route:
// metaValue and integrityOf open the file with their own connection, so a session that merely
// remembers the right answer does not pass. SetUp names a folder after the running test and
// composes a path in it; the tests create the store themselves. Where a file must be changed
// between two opens, the first session sits in an inner scope or is closed by hand before that.
// Cases run as nobody first call publicStoreKeeping, which replaces both dir and path.
class KvdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is one shared instance, so its level is set again before each test; several tests
    // depend on what gets logged.
    kvs::Logger::instance().setVerbosity(6, "KVS", nullptr);
    dir = scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    path = dir + "/store/kvs.db";
  }
  // A store holding "D/S/K=keep me" in a folder anyone may change, the file with `fileMode`;
  // for the cases run as nobody. The test removes `dir`.
  void publicStoreKeeping(mode_t fileMode) {
    dir = kvstest::publicScratchDir();
    // A failed ASSERT_ returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_FALSE(dir.empty());
    path = dir + "/store/kvs.db";
    {
      KvdSession s;
      ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
      ASSERT_EQ(kvd_setValueWithFields(s, "D", "S", "K", "keep me"), kKvdSuccess);
    }
    // Both modes are set after the session has ended, because an open narrows the file to 0600 and
    // would undo fileMode. Deleting a file takes write permission on its folder, not on the file,
    // so 0777 here makes deletion possible and the file's survival meaningful.
    ASSERT_EQ(chmod((dir + "/store").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), fileMode), 0);
  }
  std::string dir;
  std::string path;
};

std::string metaValue(const std::string& dbPath, const char* key) {
  sqlite3* db = nullptr;
  sqlite3_open(dbPath.c_str(), &db);
  std::string out = "<none>";
  std::string sql = std::string("SELECT value FROM kvs_meta WHERE key='") + key + "'";
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int, char** v, char**) {
        *static_cast<std::string*>(o) = v[0] ? v[0] : "<null>";
        // Any other result would make sqlite3_exec stop with SQLITE_ABORT.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST_F(KvdTest, NewPathGetsFolderSchemaAndMetaRows) {
  std::string folder = dir + "/a/b";
  path = folder + "/kvs.db";
  // Under umask 022 a folder made with 0777 ends up 0755 and a file made with 0644 stays 0644, so
  // the 0700 and 0600 expected below have to be asked for by the store code. The mask belongs to
  // the whole process and is put back after the open.
  mode_t old = umask(022);
  KvdSession session;
  ASSERT_EQ(kvd_openSession(session, path, false), kKvdSuccess);
  umask(old);
  EXPECT_TRUE(kvd_isSessionOpen(session));
  EXPECT_EQ(session.dbPath, path);
  for (const std::string& f : {dir + "/a", folder}) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    // The parent folder is checked too, since both levels were missing.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the store holds encrypted credentials";
  EXPECT_EQ(metaValue(path, "schema_version"), "1");
  EXPECT_EQ(metaValue(path, "schema_compatibility_version"), "1");
  std::string a, b;
  EXPECT_EQ(kvd_getKvdSchemaVersion(session, a, b), kKvdSuccess);
  EXPECT_EQ(a + b, "11");
  EXPECT_EQ(kvd_closeSession(session), kKvdSuccess);
  EXPECT_EQ(kvd_closeSession(session), kKvdSuccess) << "closing a closed session";
}

TEST_F(KvdTest, ReopenKeepsData) {
  {
    KvdSession s;
    ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
    ASSERT_EQ(kvd_setValueWithFields(s, "Trell", "ProxyCredentials", "ProxyUsername", "u1"),
              kKvdSuccess);
  }
  // Started only after the first session is gone, so the line looked for comes from the reopen and
  // not from the creation.
  kvstest::ScopedCapture capture;
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  EXPECT_TRUE(capture.contains(
      "Schema version and schema compatibility version are same or greater than current"));
  std::vector<kvsData> out;
  ASSERT_EQ(kvd_getRecordsWithFields(s, {"domain", "subDomain", "key", "value"}, "Trell",
                                     "ProxyCredentials", "ProxyUsername", out),
            kKvdSuccess);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].domain, "Trell");
  EXPECT_EQ(out[0].subDomain, "ProxyCredentials");
  EXPECT_EQ(out[0].key, "ProxyUsername");
  EXPECT_EQ(out[0].value, "u1");
}

// Catches: root opening (and creating, or recreating over) whatever file a planted kvs.db link
// names, or deleting the link as if the store were ours to replace.
TEST_F(KvdTest, StoreReachedThroughALinkIsRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const std::string& target)> plant;
  } cases[] = {
      {"link to nothing", [](const std::string&) {}},
      {"link to a text file", [](const std::string& t) { kvstest::writeFile(t, "precious"); }},
      {"link to another store",
       [](const std::string& t) {
         // The target is made a valid store under its real name first, so a refusal can only be
         // due to the link and not to bad content.
         KvdSession other;
         ASSERT_EQ(kvd_openSession(other, t, false), kKvdSuccess);
         ASSERT_EQ(kvd_setValueWithFields(other, "D", "S", "K", "theirs"), kKvdSuccess);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // c is a reference into the array, so the subtraction gives its index: the targets are 0.db,
    // 1.db and 2.db, and no case sees the file of another.
    const std::string target = dir + "/elsewhere/" + std::to_string(&c - cases) + ".db";
    fs::create_directories(dir + "/elsewhere");
    fs::create_directories(dir + "/store");
    // Clears the link left by the previous round, without which symlink would fail. fs::remove
    // takes away the link and not its target, and a missing path in the first round is no error.
    fs::remove(path);
    c.plant(target);
    const std::string before = fs::exists(target) ? trelltest::readAll(target) : "<none>";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    kvstest::ScopedCapture capture;
    KvdSession s;
    EXPECT_NE(kvd_openSession(s, path, false), kKvdSuccess);
    EXPECT_FALSE(kvd_isSessionOpen(s));
    // is_symlink looks at the link itself; fs::exists would follow it and be false for the
    // dangling one.
    EXPECT_TRUE(fs::is_symlink(path)) << "the link is not ours to delete";
    EXPECT_EQ(fs::exists(target) ? trelltest::readAll(target) : "<none>", before);
    EXPECT_TRUE(capture.contains("kvs.db is a symbolic link, leaving it as it is"));
  }
}

// Catches: a store left readable by every local user after it was opened.
TEST_F(KvdTest, ExistingStoreIsNarrowedToItsOwner) {
  {
    KvdSession s;
    ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(KvdTest, GarbageFileIsRecreatedEmpty) {
  // An SQLite file begins with a fixed header string, so 4096 times 'G' is not taken for a
  // database. The open has to replace it by itself, with no recreate call from the test.
  kvstest::writeFile(path, std::string(4096, 'G'));
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  EXPECT_EQ(metaValue(path, "schema_version"), "1");
  EXPECT_TRUE(allRows(path).empty());
}

TEST_F(KvdTest, QuotesAndSqlTextAreStoredExactly) {
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  // Each pair breaks a different shortcut: a quote in the key, a value that would end the
  // statement, a value of two quotes that must not shrink to one, an empty value that must still
  // come back as a row, and % signs that must not be read as a format. The domain has a quote as
  // well, so the lookup is tested along with the write.
  struct Case {
    std::string key;
    std::string value;
  } cases[] = {
      {"O'Brien", "it's"}, {"k", "x'); DROP TABLE kvs_data; --"},  {"k2", "''"},
      {"k3", ""},          {"k4", "line\nbreak \"double\" %s %n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(kvd_setValueWithFields(s, "Do'main", "Sub", c.key, c.value), kKvdSuccess) << c.key;
  }
  for (const auto& c : cases) {
    std::vector<kvsData> out;
    ASSERT_EQ(kvd_getRecordsWithFields(s, {"value"}, "Do'main", "Sub", c.key, out), kKvdSuccess);
    ASSERT_EQ(out.size(), 1u) << c.key;
    EXPECT_EQ(out[0].value, c.value) << c.key;
  }
  // Five rows for five keys: no text ran as SQL, and no key replaced another.
  EXPECT_EQ(allRows(path).size(), std::size(cases));
}

TEST(KvdWhereClauseTest, Texts) {
  // An empty argument is left out of the clause, and AND stands only between the parts that
  // remain, so a lone key gives "WHERE key = 'k'". With all three empty there is no WHERE at all,
  // and the statement would cover the whole table.
  struct Case {
    const char* domain;
    const char* subDomain;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Trell", "", "", "WHERE domain = 'Trell'"},
      {"Trell", "ProxyCredentials", "",
       "WHERE domain = 'Trell' AND subDomain = 'ProxyCredentials'"},
      {"Trell", "ProxyCredentials", "ProxyUsername",
       "WHERE domain = 'Trell' AND subDomain = 'ProxyCredentials' AND key = 'ProxyUsername'"},
      {"", "", "k", "WHERE key = 'k'"},
      {"a'b", "", "", "WHERE domain = 'a''b'"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // The function appends, so the text already in the string has to survive in front of the
    // clause.
    std::string out = "SELECT value FROM  kvs_data ";
    kvd_buildWhereClause(c.domain, c.subDomain, c.key, out);
    EXPECT_EQ(out, std::string("SELECT value FROM  kvs_data ") + c.expected);
  }
}

TEST_F(KvdTest, SelectTextsAsRun) {
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  // A column that does not exist makes SQLite refuse the statement, and the failure line carries
  // its full text, which is how the test gets to see it. Columns are joined by a bare comma, and
  // the final period belongs to the log line.
  struct Case {
    std::vector<std::string> columns;
    const char* logged;
  } cases[] = {
      {{"nosuch"}, "Sql Query Failed SELECT nosuch FROM  kvs_data WHERE domain = 'D'."},
      {{"value", "nosuch"},
       "Sql Query Failed SELECT value,nosuch FROM  kvs_data WHERE domain = 'D'."},
  };
  for (const auto& c : cases) {
    kvstest::ScopedCapture capture;
    std::vector<kvsData> out;
    EXPECT_EQ(kvd_getRecordsWithFields(s, c.columns, "D", "", "", out), kKvdErrGeneral);
    EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
  }
  std::vector<kvsData> out;
  EXPECT_EQ(kvd_getRecordsWithFields(s, {}, "D", "", "", out), kKvdErrInvalidArgs);
}

TEST_F(KvdTest, DeleteWithEmptyKeyRemovesTheWholeSubDomain) {
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  for (const char* k : {"a", "b"}) ASSERT_EQ(kvd_setValueWithFields(s, "D", "S", k, "v"), 0);
  ASSERT_EQ(kvd_setValueWithFields(s, "D", "Other", "a", "v"), 0);
  ASSERT_EQ(kvd_setValueWithFields(s, "D", "S2", "a", "v"), 0);

  // "S" and "Other" also hold a key "a" and keep it, so the match is on the subdomain as well as
  // the key.
  EXPECT_EQ(kvd_deleteRecordWithFields(s, "D", "S2", "a"), kKvdSuccess);
  EXPECT_EQ(allRows(path), (std::vector<std::string>{"D/Other/a=v", "D/S/a=v", "D/S/b=v"}));
  // An empty key widens the delete: both "a" and "b" go in one call, while "Other" in the same
  // domain stays. A caller must therefore not pass an empty key when it means a single record.
  EXPECT_EQ(kvd_deleteRecordWithFields(s, "D", "S", ""), kKvdSuccess);
  EXPECT_EQ(allRows(path), (std::vector<std::string>{"D/Other/a=v"}));
  EXPECT_EQ(kvd_deleteRecordWithFields(s, "", "S", "a"), kKvdErrInvalidArgs);
  EXPECT_EQ(kvd_setValueWithFields(s, "D", "", "a", "v"), kKvdErrInvalidArgs);
}

TEST_F(KvdTest, ProbeLeavesNothingAndPendingLogic) {
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  EXPECT_EQ(kvd_probeWritable(s), kKvdSuccess);
  EXPECT_TRUE(allRows(path).empty());
  EXPECT_EQ(kvd_consumeRecreatedDB(s), kKvdSuccess);
  EXPECT_TRUE(kvd_isSessionOpen(s)) << "not pending: nothing changes";

  // On a session that was never opened, write, delete and recreate answer kKvdErrNotInitialized
  // but a read answers kKvdErrInvalidArgs, so code looking for a closed session has to know both.
  KvdSession closed;
  EXPECT_EQ(kvd_setValueWithFields(closed, "D", "S", "K", "V"), kKvdErrNotInitialized);
  EXPECT_EQ(kvd_deleteRecordWithFields(closed, "D", "S", "K"), kKvdErrNotInitialized);
  EXPECT_EQ(kvd_tryDBDeleteRecreate(closed), kKvdErrNotInitialized);
  std::vector<kvsData> out;
  EXPECT_EQ(kvd_getRecordsWithFields(closed, {"value"}, "D", "S", "K", out), kKvdErrInvalidArgs);
}

TEST_F(KvdTest, CorruptAfterOpeningIsReportedAndRecreatedOnRequest) {
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  ASSERT_EQ(kvd_setValueWithFields(s, "D", "S", "K", "V"), kKvdSuccess);
  ASSERT_EQ(kvd_closeSession(s), kKvdSuccess);
  // Damage the header after a valid open so the next statement sees it.
  ASSERT_EQ(kvd_initDbWithPath(s, path, false), kKvdSuccess);
  {
    // "r+b" overwrites in place; "wb" would cut the file to nothing, which SQLite accepts as a new
    // database. The 100 bytes cover exactly the SQLite file header.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::string junk(100, 'Z');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  std::vector<kvsData> out;
  EXPECT_EQ(kvd_getRecordsWithFields(s, {"value"}, "D", "S", "K", out), kKvdErrCorrupt);
  // The read only reported the damage; the replacement happens on this separate call, which leaves
  // the session open on the new, empty store.
  EXPECT_EQ(kvd_tryDBDeleteRecreate(s), kKvdSuccess);
  EXPECT_TRUE(kvd_isSessionOpen(s));
  out.clear();
  EXPECT_EQ(kvd_getRecordsWithFields(s, {"value"}, "D", "S", "K", out), kKvdSuccess);
  EXPECT_TRUE(out.empty());
}

// A sound file gives the single row "ok", a damaged one gives rows describing the problems, which
// are joined here. If the file cannot be opened the result is empty, so only a comparison with
// "ok" tells that it is intact.
std::string integrityOf(const std::string& dbPath) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* o, int, char** v, char**) {
        *static_cast<std::string*>(o) += v[0] ? v[0] : "<null>";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

// Catches: a store damaged past its first page passing the open (whose count reads only that
// page), failing its integrity check run after run with nothing in the log.
TEST_F(KvdTest, DamageBeyondTheFirstPageIsFoundAtOpenAndTheStoreRemade) {
  {
    KvdSession s;
    ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
    ASSERT_EQ(kvd_setValueWithFields(s, "D", "S", "K", "V"), kKvdSuccess);
  }
  // The second page (the data table's root) overwritten; the header and the schema intact.
  unsigned char header[18] = {};
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
    // The page size is stored big-endian at offset 16: bytes 0x10 and 0x00 give 16 << 8 | 0 =
    // 4096. A 65536 byte page is stored as 1, which the check below turns down.
    const long pageSize = header[16] << 8 | header[17];
    ASSERT_GE(pageSize, 512);
    // The first page starts at offset 0, so the second starts at pageSize. A stream open for
    // update also needs this seek between the read above and the write below.
    ASSERT_EQ(std::fseek(f, pageSize, SEEK_SET), 0);
    std::string junk(static_cast<size_t>(pageSize), '\x5a');
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), f), junk.size());
    std::fclose(f);
  }
  // Shows that SQLite itself sees the damage before the open; otherwise the "ok" expected
  // afterwards would prove nothing.
  ASSERT_NE(integrityOf(path), "ok");
  kvstest::ScopedCapture capture;
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  EXPECT_TRUE(capture.contains("kvs database failed its check")) << "nothing in the log";
  EXPECT_EQ(integrityOf(path), "ok");
  std::vector<kvsData> out;
  EXPECT_EQ(kvd_getRecordsWithFields(s, {"value"}, "D", "S", "K", out), kKvdSuccess);
  EXPECT_TRUE(out.empty()) << "the damaged store was kept";
}

TEST(KvdStatusTest, SqliteResultsMap) {
  // The last two rows are extended codes, which hold the primary code in their low byte:
  // SQLITE_IOERR_SHORT_READ is 522, and 522 & 0xff is 10, SQLITE_IOERR. SQLITE_LOCKED maps to the
  // general code, unlike SQLITE_BUSY, so a check for kKvdErrBusy does not catch it.
  struct Case {
    int rc;
    KvsStatus status;
  } cases[] = {
      {SQLITE_OK, kKvdSuccess},
      {SQLITE_ROW, kKvdSuccess},
      {SQLITE_DONE, kKvdSuccess},
      {SQLITE_NOMEM, kKvdErrNoMemory},
      {SQLITE_IOERR, kKvdErrIO},
      {SQLITE_FULL, kKvdErrIO},
      {SQLITE_CONSTRAINT, kKvdErrConstraint},
      {SQLITE_NOTFOUND, kKvdErrNotFound},
      {SQLITE_EMPTY, kKvdErrNotFound},
      {SQLITE_PERM, kKvdErrAuth},
      {SQLITE_READONLY, kKvdErrAuth},
      {SQLITE_CANTOPEN, kKvdErrAuth},
      {SQLITE_AUTH, kKvdErrAuth},
      {SQLITE_BUSY, kKvdErrBusy},
      {SQLITE_CORRUPT, kKvdErrCorrupt},
      {SQLITE_NOTADB, kKvdErrCorrupt},
      {SQLITE_ERROR, kKvdErrGeneral},
      {SQLITE_LOCKED, kKvdErrGeneral},
      {SQLITE_MISMATCH, kKvdErrGeneral},
      {SQLITE_IOERR_SHORT_READ, kKvdErrIO},
      {SQLITE_BUSY_SNAPSHOT, kKvdErrBusy},
  };
  for (const auto& c : cases) EXPECT_EQ(kvd_mapSqliteResult(c.rc), c.status) << c.rc;
}

// A failing write logs its statement, but never the value it carried.
TEST_F(KvdTest, NoStoredValueInAnyLogLine) {
  const std::string secret = "s3cr3t-Pa55w0rd";
  KvdSession s;
  ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
  ASSERT_EQ(kvd_setValueWithFields(s, "D", "S", "ok", secret), kKvdSuccess);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The trigger makes every insert fail while the file stays sound, so the write reaches its
    // failure log without any recovery of the store. The row "ok" is written before it, leaving
    // the secret there for the read below.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON kvs_data BEGIN SELECT "
                           "RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  kvstest::ScopedCapture capture;
  EXPECT_NE(kvd_setValueWithFields(s, "D", "S", "K", secret), kKvdSuccess);
  std::vector<kvsData> out;
  EXPECT_EQ(kvd_getRecordsWithFields(s, {"value"}, "D", "S", "ok", out), kKvdSuccess);
  auto lines = capture.take();
  // With no lines captured the loop would pass without checking anything; this flag demands that
  // the failing insert was among them.
  bool sawFailure = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
    if (l.text.find("Sql Query Failed INSERT OR REPLACE INTO kvs_data") != std::string::npos) {
      sawFailure = true;
    }
  }
  EXPECT_TRUE(sawFailure) << "the failing insert is still logged";
}

// Without write permission on the file the store is reported unusable, never deleted, even
// when the folder would allow deleting it.
TEST_F(KvdTest, UnreadableFileIsNotDeleted) {
  ASSERT_NO_FATAL_FAILURE(publicStoreKeeping(0600));
  // The body runs in a child process, where a failed EXPECT_ would not reach this test's result,
  // so each step has its own exit number: 2 means the file is gone. -1 means the child could not
  // run as nobody.
  int rc = kvstest::runAsNobody([&] {
    KvdSession s;
    KvsStatus status = kvd_openSession(s, path, false);
    if (status == kKvdSuccess) return 1;
    if (access(path.c_str(), F_OK) != 0) return 2;
    return 0;
  });
  if (rc == -1) GTEST_SKIP() << "needs root to run a child as nobody";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(allRows(path), (std::vector<std::string>{"D/S/K=keep me"}));
  std::filesystem::remove_all(dir);
}

// A store this user may read but not write: the first write fails with the permission code and
// the file with its records stays, although the folder would allow deleting it.
TEST_F(KvdTest, ReadOnlyFileIsNeverDeletedOnWrite) {
  ASSERT_NO_FATAL_FAILURE(publicStoreKeeping(0644));
  int rc = kvstest::runAsNobody([&] {
    KvdSession s;
    // The user nobody does not own a store made by root and cannot narrow its mode, yet the open
    // has to succeed for reading.
    if (kvd_openSession(s, path, false) != kKvdSuccess) return 1;
    std::vector<kvsData> out;
    if (kvd_getRecordsWithFields(s, {"value"}, "D", "S", "K", out) != kKvdSuccess) return 2;
    if (out.size() != 1 || out[0].value != "keep me") return 3;
    if (kvd_setValueWithFields(s, "D", "S", "New", "v") != kKvdErrAuth) return 4;
    if (kvd_probeWritable(s) != kKvdErrAuth) return 5;
    if (kvd_deleteRecordWithFields(s, "D", "S", "K") != kKvdErrAuth) return 6;
    if (access(path.c_str(), F_OK) != 0) return 7;
    return 0;
  });
  if (rc == -1) GTEST_SKIP() << "needs root to run a child as nobody";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(allRows(path), (std::vector<std::string>{"D/S/K=keep me"}));
  std::filesystem::remove_all(dir);
}

TEST_F(KvdTest, PendingRecreationIsConsumed) {
  struct Case {
    const char* what;
    bool garbage;  // else the file is gone
  } cases[] = {{"still damaged", true}, {"removed meanwhile", false}};
  for (const auto& c : cases) {
    KvdSession s;
    ASSERT_EQ(kvd_openSession(s, path, false), kKvdSuccess);
    ASSERT_EQ(kvd_closeSession(s), kKvdSuccess);
    // Set by hand on a closed session. The consuming call gets no path, so it has to find the
    // store through what the session kept after closing.
    s.recreatePending = true;
    if (c.garbage) {
      // Both rounds use the same path; the second opens the empty store that the first one left
      // behind.
      kvstest::writeFile(path, std::string(2048, 'G'));
    } else {
      std::filesystem::remove(path);
    }
    EXPECT_EQ(kvd_consumeRecreatedDB(s), kKvdSuccess) << c.what;
    EXPECT_FALSE(s.recreatePending) << c.what;
    EXPECT_TRUE(kvd_isSessionOpen(s)) << c.what;
    EXPECT_TRUE(allRows(path).empty()) << "the probe left nothing: " << c.what;
  }
}

}  // namespace

/*
 * Keeps records of domain, subDomain, key and value in a SQLite file, one connection per
 * KvdSession. Opening leads through kvd_initDbWithPath to kvd_createUpdateDb, which builds the
 * schema in an empty file or checks an existing one, and only then is the session usable. Reads
 * and writes are assembled as SQL text and run through a shared retry loop, with SQLite's codes
 * mapped to KvsStatus. That status steers recovery: kKvdErrCorrupt is what allows the file to be
 * deleted and made anew, so a wrong mapping could cost the user's data.
 */
#include "kvs/kvd.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kvs/kvs_logger.h"
#include "kvs/native_utils.h"

namespace {

using kvs::Logger;

constexpr const char* kKvdTag = "KVS";
// SQLite itself waits up to this long for a lock within one attempt. With six runs and a pause of
// 500 ms after each, a blocked statement can hold its caller for about 6 * 2 + 6 * 0.5 = 15
// seconds.
constexpr int kBusyTimeoutMs = 2000;
constexpr int kBusyRuns = 6;
constexpr auto kBusyPause = std::chrono::milliseconds(500);

// The names are put in double quotes when the statement is built, which is why a space is allowed
// here.
constexpr const char* kCreateTransaction = "CREATE DB";
constexpr const char* kSetTransaction = "setValueTransaction";

// The process's one-shot permission recovery of the first write.
std::atomic<bool> g_permissionRecoveryPending{true};

using kvs::log;

// A text as an SQL literal body: quotes doubled, exactly as sqlite3_mprintf's %q.
std::string q(const std::string& text) {
  // The surrounding quotes are left to the caller: O'Brien becomes O''Brien, ready to stand
  // between single quotes.
  char* s = sqlite3_mprintf("%q", text.c_str());
  if (!s) return std::string();
  std::string out(s);
  // The text was allocated by SQLite and must go back through its own free function.
  sqlite3_free(s);
  return out;
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing and is not taken for a free
  // place to create the store.
  return lstat(path.c_str(), &st) == 0;
}

bool isLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link where the store belongs was planted by someone else: it counts as a damaged store, but
// neither it nor what it names is ours to delete.
bool refuseLink(const std::string& path) {
  if (!isLink(path)) return false;
  log().log50(kKvdTag, "kvs.db is a symbolic link, leaving it as it is: %s", path.c_str());
  return true;
}

bool deleteStoreFile(const std::string& path) {
  // False tells the callers that the place is still occupied, and they do not go on to recreate
  // the store there.
  if (refuseLink(path)) return false;
  return kvs::utilDeleteFileIfExitsAtPath(path.c_str());
}

// Runs one statement text and hands out to the callback as its first argument. Only SQLITE_BUSY is
// tried again, because another connection may let go of its lock; other errors return at once.
template <typename Out>
int runWithRetries(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                   Out* out) {
  int rc = SQLITE_OK;
  for (int run = 0; run < kBusyRuns; ++run) {
    char* err = nullptr;
    rc = sqlite3_exec(db, sql, callback, out, &err);
    // The message is dropped because callers read it from sqlite3_errmsg; freeing null does
    // nothing.
    sqlite3_free(err);
    if (rc != SQLITE_BUSY) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  return rc;
}

}  // namespace

// Closing can block for about 3 seconds, six pauses of 500 ms, while SQLite still reports the
// connection busy.
KvdSession::~KvdSession() {
  kvd_closeSession(*this);
  db = nullptr;
}

KvsStatus kvd_mapSqliteResult(int rc) {
  // The low byte is the primary code, so extended codes land in the same case: SQLITE_IOERR_READ
  // is 266, and 266 & 0xFF is 10, SQLITE_IOERR.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return kKvdSuccess;
    case SQLITE_NOMEM: return kKvdErrNoMemory;
    case SQLITE_IOERR:
    case SQLITE_FULL: return kKvdErrIO;
    case SQLITE_CONSTRAINT: return kKvdErrConstraint;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY: return kKvdErrNotFound;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH: return kKvdErrAuth;
    case SQLITE_BUSY: return kKvdErrBusy;
    case SQLITE_CORRUPT:
    // A file that is not a database at all counts as damaged too. Adding a code to this case makes
    // it a reason to delete the store.
    case SQLITE_NOTADB: return kKvdErrCorrupt;
    default: return kKvdErrGeneral;
  }
}

// Keeps the last non-NULL value it sees, which suits queries that yield one value. A query without
// rows never gets here and leaves the caller's string as it was.
int sqlSingleValueCallback(void* out, int columns, char** values, char** /*names*/) {
  auto* text = static_cast<std::string*>(out);
  // Statements run for their effect alone pass a null out. Zero is still returned, as anything
  // else would make sqlite3_exec abort.
  if (!text || !values) return 0;
  for (int i = 0; i < columns; ++i) {
    if (values[i]) *text = values[i];
  }
  return 0;
}

// Builds one record per row, matching columns by name so that a query may select them in any order
// or leave some out. Fields not selected, or NULL in the row, stay empty. A row whose first column
// is NULL is logged and skipped, and the query goes on.
int sqlKvsDataCallback(void* out, int columns, char** values, char** names) {
  auto* list = static_cast<std::vector<kvsData>*>(out);
  if (!list || !names || !names[0] || !values || !values[0]) {
    log().log40(kKvdTag, "Invalid arguments to sqlKvsDataCallback");
    return 0;
  }
  kvsData record;
  bool filled = false;
  for (int i = 0; i < columns; ++i) {
    if (!names[i] || !values[i]) continue;
    std::string name = names[i];
    std::string* field = nullptr;
    if (name == "domain")
      field = &record.domain;
    else if (name == "subDomain")
      field = &record.subDomain;
    else if (name == "key")
      field = &record.key;
    else if (name == "value")
      field = &record.value;
    // Columns with other names are ignored; a row made up of nothing else adds no record.
    if (!field) continue;
    *field = values[i];
    filled = true;
  }
  if (filled) list->push_back(std::move(record));
  return 0;
}

// out may be null when no result is wanted. sqlForLog replaces the statement in the log, which is
// how kvd_setValueWithFields keeps stored values out of it; without it the full SQL is logged on
// failure.
KvsStatus executeGeneralSQLQuery(sqlite3* db, const char* sql, std::string* out,
                                 const char* sqlForLog) {
  if (!db || !sql) return kKvdErrInvalidArgs;
  int rc = runWithRetries(db, sql, sqlSingleValueCallback, out);
  if (rc == SQLITE_OK) return kKvdSuccess;
  log().log40(kKvdTag, "Error could not executeGeneralSQLQuery. error :%d errorMsg: %s", rc,
              sqlite3_errmsg(db));
  log().log40(kKvdTag, "Sql Query Failed %s.", sqlForLog ? sqlForLog : sql);
  return kvd_mapSqliteResult(rc);
}

// Rows are appended to what out already holds. Finding none is a success and not kKvdErrNotFound,
// so callers must look at the vector.
KvsStatus executeKvsDataSQLQuery(sqlite3* db, const char* sql, std::vector<kvsData>* out) {
  if (!db || !sql) {
    log().log40(kKvdTag, "Invalid arguments to executeKvsDataSQLQuery");
    return kKvdErrInvalidArgs;
  }
  int rc = runWithRetries(db, sql, sqlKvsDataCallback, out);
  if (rc == SQLITE_OK) return kKvdSuccess;
  log().log40(kKvdTag, "Error could not executeGeneralSQLQuery. error :%d errorMsg:%s", rc,
              sqlite3_errmsg(db));
  log().log40(kKvdTag, "Sql Query Failed %s.", sql);
  return kvd_mapSqliteResult(rc);
}

bool kvd_isSessionOpen(const KvdSession& session) { return session.db != nullptr; }

// Opens the store and replaces it at most once if it proves damaged. A session that is already
// open is a success whatever path or flag is passed, and it keeps its old ones.
KvsStatus kvd_openSession(KvdSession& session, const std::string& path, bool flag) {
  if (session.db) {
    log().log30(kKvdTag, "KVS db session is already initialized in kvd_openSession");
    return kKvdSuccess;
  }
  session.flag = flag;
  KvsStatus status;
  if (kvs::utilIsRegularFileAtPath(path.c_str())) {
    kvs::setFileAttributesToDefault(path.c_str());
    // Without create, a file that vanishes after the test above gives kKvdErrFileMissing and is
    // not silently replaced by an empty store.
    status = kvd_initDbWithPath(session, path, false);
  } else {
    status = kvd_initDbWithPath(session, path, true);
  }
  if (status == kKvdSuccess) return status;
  // Only a file SQLite itself calls damaged is replaced. Busy, locked, I/O, memory and
  // permission failures say nothing about the data: the store stays as it is.
  if (status != kKvdErrCorrupt) return status;
  // A symbolic link also arrives here as corrupt; it is not deleted, so the status goes back to
  // the caller and nothing is created.
  if (!deleteStoreFile(path)) return status;
  log().log30(kKvdTag,
              "Deleted kvs.db file with incorrect permissions now recreating one with default "
              "permissions");
  return kvd_initDbWithPath(session, path, true);
}

// Opens the database and prepares its schema. On success the session owns the handle and knows its
// path; on failure session.db is null again or was never set. Without create, a missing file is an
// error.
KvsStatus kvd_initDbWithPath(KvdSession& session, const std::string& path, bool create) {
  if (path.empty()) return kKvdErrInvalidArgs;
  if (refuseLink(path)) return kKvdErrCorrupt;
  bool exists = pathExists(path);
  if (!exists && !create) return kKvdErrFileMissing;
  // The folder and file are made here rather than left to SQLite, so that both are private to the
  // user from the start.
  if (!exists) {
    std::string folder = path;
    if (!kvs::utilRemoveLastPathComponent(folder)) {
      log().log50(kKvdTag, "Failed in removing db name from its path");
      return kKvdErrFileMissing;
    }
    // The store holds credentials whose key material any local user can read.
    if (!kvs::utilCreateDirectoryPath(folder.c_str(), static_cast<uid_t>(-1),
                                      static_cast<gid_t>(-1), 0700)) {
      log().log50(kKvdTag, "Failed in directory creation at path");
      return kKvdErrFileMissing;
    }
    // SQLite would create the file with wider permissions, so it is made first, empty, with mode
    // 0600. O_EXCL and O_NOFOLLOW refuse a file or link that appeared since the test. A failure is
    // not reported here, since the open below meets the same path and gives the error.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  sqlite3* db = nullptr;
  // SQLite's journals take the mode of the database file they belong to.
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    KvsStatus status = kvd_mapSqliteResult(rc);
    log().log40(kKvdTag, "Failed in opening kvs database error:%d  errorMsg:%s", rc,
                db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite usually returns a handle even when opening fails, and it must be closed. The status
    // and message are taken first because they depend on it; closing null does nothing.
    sqlite3_close(db);
    if (status == kKvdErrCorrupt) deleteStoreFile(path);
    return status;
  }
  // Not fatal: without the timeout SQLite reports busy at once, and runWithRetries still repeats
  // the statement.
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    log().log40(kKvdTag, "Failed in setting timeout for the database");
  }
  // Set before the schema work because those functions take the handle from the session; undone
  // below if they fail.
  session.db = db;
  KvsStatus status = kvd_createUpdateDb(session);
  if (status != kKvdSuccess) {
    // The handle is closed before the file may be deleted, so that no connection of this session
    // stays on a removed file.
    if (sqlite3_close(db) != SQLITE_OK) {
      log().log40(kKvdTag, "Failed in closing sqlite db in kvd_initDbWithPath");
    }
    session.db = nullptr;
    if (status == kKvdErrCorrupt) deleteStoreFile(path);
    return status;
  }
  session.dbPath = path;
  return kKvdSuccess;
}

// Tells a new store from an existing one by the number of entries in sqlite_master. Opening alone
// reads little or nothing of the file, so a damaged or foreign file often shows up first in this
// query.
KvsStatus kvd_createUpdateDb(KvdSession& session) {
  if (!session.db) {
    log().log40(kKvdTag, "KVS db is not initialized in kvd_createUpdateDb");
    return kKvdErrNotInitialized;
  }
  std::string count;
  KvsStatus status =
      executeGeneralSQLQuery(session.db, "select count(*) from sqlite_master", &count);
  if (status != kKvdSuccess) {
    log().log40(kKvdTag, "Failed in looking for kvs_data table");
    // The cause goes back as it is: corrupt is recovered, busy or I/O must not be.
    return status;
  }
  // A file just created, even one of zero bytes, is a valid empty database and gives "0".
  if (count == "0") return kvd_createKVDSchema(session);
  // The count reads only the first page: damage further in would stay unnoticed for good.
  std::string check;
  // A sound database answers with the single row "ok"; otherwise the rows describe problems, of
  // which the callback keeps the last for the log.
  status = executeGeneralSQLQuery(session.db, "PRAGMA quick_check", &check);
  if (status != kKvdSuccess || check != "ok") {
    const std::string found = status == kKvdSuccess ? check : "status " + std::to_string(status);
    log().log40(kKvdTag, "kvs database failed its check: %s", found.c_str());
    // As above: only damage is remade, a busy or unreadable store stays as it is.
    return status == kKvdSuccess ? kKvdErrCorrupt : status;
  }
  return kvd_updateKVDSchema(session);
}

// Both tables and the version rows are made in one transaction. If the process dies midway, SQLite
// undoes all of it and the next open finds an empty database again, not half a schema.
KvsStatus kvd_createKVDSchema(KvdSession& session) {
  if (!session.db) {
    log().log40(kKvdTag, "KVS db is not initialized in kvd_createKVDSchema");
    return kKvdErrNotInitialized;
  }
  KvsStatus status = kvd_startTransaction(session, kCreateTransaction);
  if (status != kKvdSuccess) {
    log().log40(kKvdTag, "Failed in begin db create transaction");
  } else {
    status = executeGeneralSQLQuery(
        session.db,
        "CREATE TABLE IF NOT EXISTS kvs_data ( domain varchar(25), subDomain varchar(25), key "
        "varchar(100), value TEXT, PRIMARY KEY (domain, subDomain, key) );",
        nullptr);
    if (status != kKvdSuccess) {
      log().log40(kKvdTag, "Failed in create kvs_data table creation");
    } else {
      status = executeGeneralSQLQuery(session.db,
                                      "CREATE TABLE IF NOT EXISTS kvs_meta ( key varchar(25), "
                                      "value TEXT, constraint pk PRIMARY KEY (key) )",
                                      nullptr);
      if (status != kKvdSuccess) log().log40(kKvdTag, "Failed in create kvs_meta table creation");
    }
  }
  if (status == kKvdSuccess) {
    std::string version = std::to_string(kKvdSchemaVersion);
    // Both versions start out equal. REPLACE lets the rows be written even if they are already
    // there.
    for (const char* metaKey : {"schema_version", "schema_compatibility_version"}) {
      std::string sql = std::string("INSERT OR REPLACE INTO ") + "kvs_meta (key,value) VALUES ('" +
                        metaKey + "','" + version + "')";
      status = executeGeneralSQLQuery(session.db, sql.c_str(), nullptr);
      if (status != kKvdSuccess) break;
    }
  }
  if (status != kKvdSuccess) {
    kvd_rollbackTransaction(session, kCreateTransaction);
    return status;
  }
  if (kvd_endTransaction(session, kCreateTransaction) != kKvdSuccess) {
    log().log40(kKvdTag, "Failed in end kvs db creation");
  }
  return kKvdSuccess;
}

// A missing row is no error: its string stays as the caller passed it, so pass empty strings.
KvsStatus kvd_getKvdSchemaVersion(KvdSession& session, std::string& schemaVersion,
                                  std::string& compatibilityVersion) {
  if (!session.db) {
    log().log40(kKvdTag, "KVS db is not initialized in kvd_getKvdSchemaVersion");
    return kKvdErrNotInitialized;
  }
  KvsStatus status = executeGeneralSQLQuery(
      session.db, "SELECT value FROM kvs_meta WHERE key='schema_version'", &schemaVersion);
  if (status != kKvdSuccess) return status;
  return executeGeneralSQLQuery(
      session.db, "SELECT value FROM kvs_meta WHERE key='schema_compatibility_version'",
      &compatibilityVersion);
}

KvsStatus kvd_updateKVDSchema(KvdSession& session) {
  if (!session.db) {
    log().log40(kKvdTag, "KVS db is not initialized in kvd_updateKVDSchema");
    return kKvdErrNotInitialized;
  }
  std::string version, compatibility;
  KvsStatus status = kvd_getKvdSchemaVersion(session, version, compatibility);
  // A database without kvs_meta fails here with the general error. As that is not kKvdErrCorrupt,
  // the open fails but the file is kept.
  if (status != kKvdSuccess) {
    log().log40(kKvdTag, "Failed in retreiving the current db version");
    return status;
  }
  if (std::atoi(version.c_str()) < kKvdSchemaVersion ||
      std::atoi(compatibility.c_str()) < kKvdSchemaVersion) {
    log().log30(kKvdTag,
                "Db version is less than the version expected by library, functionality not "
                "implemented yet");
  } else {
    log().log30(kKvdTag,
                "Schema version and schema compatibility version are same or greater than "
                "current\n");
  }
  return kKvdSuccess;
}

// The three transaction functions differ only in the verb. It must end in a space, since the
// quoted name follows directly, as in BEGIN TRANSACTION "CREATE DB".
KvsStatus kvd_beginTransaction(KvdSession& session, const std::string& verb,
                               const std::string& name) {
  if (!session.db) {
    log().log40(kKvdTag, "KVS db is not initialized in kvd_beginTransaction");
    return kKvdErrNotInitialized;
  }
  if (verb.empty() || name.empty()) {
    log().log40(kKvdTag, "Invalid arguments to kvd begin transaction");
    return kKvdErrInvalidArgs;
  }
  std::string sql = verb + "\"" + name + "\"";
  return executeGeneralSQLQuery(session.db, sql.c_str(), nullptr);
}

KvsStatus kvd_startTransaction(KvdSession& session, const std::string& name) {
  // A plain BEGIN takes no lock yet, so a store locked by another process usually shows as busy at
  // the first statement inside, not here.
  return kvd_beginTransaction(session, "BEGIN TRANSACTION ", name);
}

KvsStatus kvd_rollbackTransaction(KvdSession& session, const std::string& name) {
  return kvd_beginTransaction(session, "ROLLBACK TRANSACTION ", name);
}

KvsStatus kvd_endTransaction(KvdSession& session, const std::string& name) {
  // END is SQLite's other word for COMMIT. If it fails as busy the transaction stays open, so
  // callers must roll back.
  return kvd_beginTransaction(session, "END TRANSACTION ", name);
}

// Inserts the value or replaces the one stored under the same three fields, which form the primary
// key. None of the three may be empty, but the value may.
KvsStatus kvd_setValueWithFields(KvdSession& session, const std::string& domain,
                                 const std::string& subDomain, const std::string& key,
                                 const std::string& value) {
  if (!session.db) {
    log().log40(kKvdTag, "KVS db is not initialized in kvd_setValueWithFields");
    return kKvdErrNotInitialized;
  }
  if (domain.empty() || subDomain.empty() || key.empty()) {
    log().log40(kKvdTag, "Invalid arguments to kvd_setValueWithFields");
    return kKvdErrInvalidArgs;
  }
  KvsStatus status = kvd_startTransaction(session, kSetTransaction);
  if (status != kKvdSuccess) {
    log().log50(kKvdTag,
                "Failed in begin set transaction in kvd_setValueWithFields with error as : %d",
                status);
    return kKvdErrTransaction;
  }
  // The part before the value is shared by the real statement and the one for the log, so the two
  // cannot drift apart.
  std::string head = std::string("INSERT OR REPLACE INTO ") +
                     "kvs_data (domain, subDomain, key, value) VALUES ('" + q(domain) + "','" +
                     q(subDomain) + "','" + q(key) + "','";
  std::string sql = head + q(value) + "')";
  std::string sqlForLog = head + "<value withheld>')";
  status = executeGeneralSQLQuery(session.db, sql.c_str(), nullptr, sqlForLog.c_str());
  // The exchange lets this branch run once per process, even with several threads. Later
  // permission failures take the general path below, which rolls back and returns kKvdErrAuth as
  // well.
  if (status == kKvdErrAuth && g_permissionRecoveryPending.exchange(false)) {
    // The file is not deleted for this: a permission failure says nothing about its contents,
    // and the records in it may still be read.
    log().log30(kKvdTag, "Permission issue while setting value in database");
    kvd_rollbackTransaction(session, kSetTransaction);
    return kKvdErrAuth;
  }
  if (status != kKvdSuccess) {
    log().log50(kKvdTag,
                "Failed in setting value for key in kvd_setValueWithFields with error as : %d",
                status);
    if (kvd_rollbackTransaction(session, kSetTransaction) != kKvdSuccess) {
      log().log50(kKvdTag, "Failed in rollback set transaction in kvd_setValueWithFields");
    }
    return status;
  }
  status = kvd_endTransaction(session, kSetTransaction);
  if (status != kKvdSuccess) {
    log().log50(kKvdTag, "Failed in end set transaction in kvd_setValueWithFields with error: %d",
                status);
    // SQLite does not nest transactions: one left open here would make the next BEGIN on this
    // session fail.
    kvd_rollbackTransaction(session, kSetTransaction);
    return kKvdErrTransaction;
  }
  return kKvdSuccess;
}

// Appends conditions for the fields that are not empty. Domain "d" and key "k" without a subDomain
// give WHERE domain = 'd' AND key = 'k'. The text before it in out must end in a space.
void kvd_buildWhereClause(const std::string& domain, const std::string& subDomain,
                          const std::string& key, std::string& out) {
  std::string parts;
  auto add = [&parts](const char* column, const std::string& text) {
    if (text.empty()) return;
    if (!parts.empty()) parts += " AND ";
    parts += std::string(column) + " = '" + q(text) + "'";
  };
  add("domain", domain);
  add("subDomain", subDomain);
  add("key", key);
  // With no field given nothing is appended, and the caller's SELECT covers the whole table.
  if (parts.empty()) {
    log().log20(kKvdTag, "since all where clauses are empty, not required to create where clause");
    return;
  }
  out += "WHERE " + parts;
}

// Reads the chosen columns of the matching records and appends them to out. A closed session is
// caught by executeKvsDataSQLQuery, which rejects a null handle.
KvsStatus kvd_getRecordsWithFields(KvdSession& session, const std::vector<std::string>& columns,
                                   const std::string& domain, const std::string& subDomain,
                                   const std::string& key, std::vector<kvsData>& out) {
  if (columns.empty()) {
    log().log40(kKvdTag, "Invalid arguments to kvd_getRecordsWithFields");
    return kKvdErrInvalidArgs;
  }
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ",";
    // Column names go into the SQL as they are, without quoting, so they must be fixed names of
    // kvs_data and not outside text.
    sql += columns[i];
  }
  sql += " FROM  kvs_data ";
  kvd_buildWhereClause(domain, subDomain, key, sql);
  return executeKvsDataSQLQuery(session.db, sql.c_str(), &out);
}

// Deletes one record, or all records of the subDomain when key is empty. Domain and subDomain are
// required, so no call can empty the whole table. Matching nothing is still a success.
KvsStatus kvd_deleteRecordWithFields(KvdSession& session, const std::string& domain,
                                     const std::string& subDomain, const std::string& key) {
  if (!session.db) {
    log().log40(kKvdTag, "KVS db is not initialized in kvd_deleteRecordWithFields");
    return kKvdErrNotInitialized;
  }
  if (domain.empty() || subDomain.empty()) {
    log().log40(kKvdTag, "Invalid arguments to kvd_deleteRecordWithFields");
    return kKvdErrInvalidArgs;
  }
  KvsStatus status = kvd_startTransaction(session, kSetTransaction);
  if (status != kKvdSuccess) {
    log().log50(kKvdTag,
                "Failed in begin set transaction in kvd_deleteRecordWithFields with error as : %d",
                status);
    return kKvdErrTransaction;
  }
  std::string sql = "DELETE FROM kvs_data WHERE domain='" + q(domain) + "' AND " + "subDomain='" +
                    q(subDomain) + "'";
  if (!key.empty()) sql += " AND key='" + q(key) + "'";
  status = executeGeneralSQLQuery(session.db, sql.c_str(), nullptr);
  if (status != kKvdSuccess) {
    log().log50(kKvdTag,
                "Failed in setting value for key in kvd_deleteRecordWithFields with error as : %d",
                status);
    if (kvd_rollbackTransaction(session, kSetTransaction) != kKvdSuccess) {
      log().log50(kKvdTag, "Failed in rollback set transaction in kvd_deleteRecordWithFields");
    }
    return status;
  }
  status = kvd_endTransaction(session, kSetTransaction);
  if (status != kKvdSuccess) {
    log().log50(kKvdTag,
                "Failed in end set transaction in kvd_deleteRecordWithFields with error: %d",
                status);
    kvd_rollbackTransaction(session, kSetTransaction);
    return kKvdErrTransaction;
  }
  return kKvdSuccess;
}

// Closing a closed session is a success, so the destructor may follow an explicit close.
KvsStatus kvd_closeSession(KvdSession& session) {
  if (!session.db) return kKvdSuccess;
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kBusyRuns; ++attempt) {
    rc = sqlite3_close(session.db);
    // sqlite3_close reports busy while statements on the connection are unfinished, and the handle
    // then stays valid, so trying again is allowed.
    if (rc != SQLITE_BUSY) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  if (rc != SQLITE_OK) {
    log().log40(kKvdTag, "Failed to close kvs database with sqliteCloseStatus as %d", rc);
    // The handle stays in the session, which therefore still counts as open.
    return kvd_mapSqliteResult(rc);
  }
  session.db = nullptr;
  return kKvdSuccess;
}

// Finds out by a real write whether the store takes changes, since a file can open and read well
// yet refuse them. The write alone decides the result. A dummy record left behind does no harm to
// the next probe, which replaces it.
KvsStatus kvd_probeWritable(KvdSession& session) {
  KvsStatus status =
      kvd_setValueWithFields(session, "DummyDomain", "DummySubDomain", "DummyKey", "DummyValue");
  if (status != kKvdSuccess) return status;
  if (kvd_deleteRecordWithFields(session, "DummyDomain", "DummySubDomain", "DummyKey") !=
      kKvdSuccess) {
    log().log30(kKvdTag, "Failed to delete dummy record entered in kvs.db");
  }
  return kKvdSuccess;
}

// Closes the session, deletes its file and starts an empty store at the same path, so every record
// in it is lost. Call it only for a store known to be damaged.
KvsStatus kvd_tryDBDeleteRecreate(KvdSession& session) {
  if (!session.db) {
    log().log40(kKvdTag, "KVS db is not initialized in kvd_tryDBDeleteRecreate");
    return kKvdErrNotInitialized;
  }
  KvsStatus closeStatus = kvd_closeSession(session);
  if (closeStatus != kKvdSuccess) {
    log().log40(kKvdTag,
                "KVS db session closing failed in kvd_tryDBDeleteRecreate with kvdStatus: %d ",
                closeStatus);
  }
  if (deleteStoreFile(session.dbPath)) {
    log().log30(kKvdTag, "Deleted corrupted kvs.db file successfully in kvd_tryDBDeleteRecreate");
    KvsStatus status = kvd_initDbWithPath(session, session.dbPath, true);
    if (status != kKvdSuccess) {
      log().log30(kKvdTag,
                  "failed in recreating DB after corrupted DB deletion in kvd_tryDBDeleteRecreate");
      return status;
    }
    return kKvdSuccess;
  }
  // The file could not be removed, so the rebuild is left to kvd_consumeRecreatedDB. The status
  // returned is that of the close and may be success; this flag is what tells that the work is
  // still pending.
  session.recreatePending = true;
  log().log30(kKvdTag,
              "Deletion of corrup kvs.db file failed in kvd_tryDBDeleteRecreate - there might be "
              "other open handles");
  return closeStatus;
}

// Finishes a rebuild that kvd_tryDBDeleteRecreate had to leave. It does nothing unless one is
// pending, so it can be called at any time.
KvsStatus kvd_consumeRecreatedDB(KvdSession& session) {
  if (!session.recreatePending) {
    log().log10(kKvdTag,
                "Sqlite db is already properly initialized so kvd_consumeRecreatedDB is a no-op");
    return kKvdSuccess;
  }
  // Tried without create first, because the file that could not be deleted may still be there and
  // turn out readable.
  KvsStatus status = kvd_initDbWithPath(session, session.dbPath, false);
  // A damaged file is deleted on the way (or someone else removed it): start a new one rather
  // than staying pending for good.
  if (status == kKvdErrCorrupt || status == kKvdErrFileMissing) {
    status = kvd_initDbWithPath(session, session.dbPath, true);
  }
  // A store that opens may still refuse writes, so the flag is cleared only after the probe has
  // written to it.
  if (status == kKvdSuccess) status = kvd_probeWritable(session);
  if (status == kKvdSuccess) {
    session.recreatePending = false;
    return kKvdSuccess;
  }
  log().log10(kKvdTag, "failed in kvd_initDbWithPath in kvd_consumeRecreatedDB");
  // Only a file still found corrupt is deleted; a busy or unwritable one keeps its records.
  if (status != kKvdErrCorrupt) return status;
  return kvd_tryDBDeleteRecreate(session);
}

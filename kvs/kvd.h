// The kvd_ layer: the stored settings in one SQLite file ("kvs.db") with the tables kvs_data and
// kvs_meta, plain SQL statements, busy retries and recovery of a corrupt file.
#pragma once

#include <string>
#include <vector>

struct sqlite3;

enum KvsStatus : int {
  kKvdSuccess = 0,
  kKvdErrNotInitialized = 1,
  kKvdErrNoMemory = 3,
  kKvdErrIO = 4,
  kKvdErrConstraint = 6,
  kKvdErrNotFound = 8,
  kKvdErrInvalidArgs = 10,
  kKvdErrAuth = 11,
  kKvdErrGeneral = 12,
  kKvdErrBusy = 14,
  kKvdErrFileMissing = 17,
  kKvdErrCorrupt = 18,
  kKvdErrTransaction = 19,
};

struct KvdSession {
  sqlite3* db = nullptr;
  std::vector<std::string> names;  // kept for layout; nothing fills it
  bool flag = false;
  std::string dbPath;
  bool recreatePending = false;

  KvdSession() = default;
  KvdSession(const KvdSession&) = delete;
  KvdSession& operator=(const KvdSession&) = delete;
  ~KvdSession();
};

struct kvsData {
  std::string domain;
  std::string subDomain;
  std::string key;
  std::string value;
  std::string extra;
  bool flag = false;
};

inline constexpr const char* kKvsDbFileName = "kvs.db";
inline constexpr int kKvdSchemaVersion = 1;

// The SQLite result mapped to the layer's status.
KvsStatus kvd_mapSqliteResult(int sqliteResult);

KvsStatus kvd_openSession(KvdSession& session, const std::string& path, bool flag);
KvsStatus kvd_initDbWithPath(KvdSession& session, const std::string& path, bool create);
KvsStatus kvd_createUpdateDb(KvdSession& session);
KvsStatus kvd_closeSession(KvdSession& session);

KvsStatus kvd_createKVDSchema(KvdSession& session);
KvsStatus kvd_updateKVDSchema(KvdSession& session);
KvsStatus kvd_getKvdSchemaVersion(KvdSession& session, std::string& schemaVersion,
                                  std::string& compatibilityVersion);

KvsStatus kvd_beginTransaction(KvdSession& session, const std::string& verb,
                               const std::string& name);
KvsStatus kvd_startTransaction(KvdSession& session, const std::string& name);
KvsStatus kvd_rollbackTransaction(KvdSession& session, const std::string& name);
KvsStatus kvd_endTransaction(KvdSession& session, const std::string& name);

KvsStatus kvd_setValueWithFields(KvdSession& session, const std::string& domain,
                                 const std::string& subDomain, const std::string& key,
                                 const std::string& value);
KvsStatus kvd_getRecordsWithFields(KvdSession& session, const std::vector<std::string>& columns,
                                   const std::string& domain, const std::string& subDomain,
                                   const std::string& key, std::vector<kvsData>& out);
KvsStatus kvd_deleteRecordWithFields(KvdSession& session, const std::string& domain,
                                     const std::string& subDomain, const std::string& key);

KvsStatus kvd_tryDBDeleteRecreate(KvdSession& session);
KvsStatus kvd_consumeRecreatedDB(KvdSession& session);
KvsStatus kvd_probeWritable(KvdSession& session);
bool kvd_isSessionOpen(const KvdSession& session);

// Texts are quoted as SQL literals (a quote is doubled), so any text is stored exactly.
void kvd_buildWhereClause(const std::string& domain, const std::string& subDomain,
                          const std::string& key, std::string& out);

// Runs one statement. `sqlForLog`, when given, is logged instead of `sql` on failure: a
// statement that carries a stored value must not put it into the log.
KvsStatus executeGeneralSQLQuery(sqlite3* db, const char* sql, std::string* out,
                                 const char* sqlForLog = nullptr);
KvsStatus executeKvsDataSQLQuery(sqlite3* db, const char* sql, std::vector<kvsData>* out);

int sqlSingleValueCallback(void* out, int columns, char** values, char** names);
int sqlKvsDataCallback(void* out, int columns, char** values, char** names);

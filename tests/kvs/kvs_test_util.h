// Shared helpers of the stored-settings tests: scratch folders under the test root, a log
// capture on the store's channel, a writer that stores values the way the writing component
// does, and a child process that runs as nobody.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kvs/crypt_engine.h"
#include "kvs/kvd.h"
#include "kvs/kvs_logger.h"
#include "platform/root_prefix.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace kvstest {

inline std::string testRoot() {
  std::string root = platform::rootPrefix();
  if (root.empty()) root = "/tmp/kvs-test-root";
  std::filesystem::create_directories(root);
  return root;
}

// A new empty folder below the test root.
inline std::string scratchDir(const std::string& name) {
  std::string dir = testRoot() + "/scratch/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A new folder that other users can reach (the test root is private to root); for the cases
// that run a child as nobody. Removed by the caller.
inline std::string publicScratchDir() {
  char tmpl[] = "/tmp/kvs-test-XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  chmod(tmpl, 0755);
  return tmpl;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every record of the store's channel, while it lives.
struct ScopedCapture : trelltest::ChannelCapture {
  ScopedCapture() : ChannelCapture(kvs::kLogChannel) {}
};

// Encrypts the way the writing component does (AES-CBC, PKCS #7, default IV, upper-case hex).
inline std::string encryptForStore(const std::string& plain, const std::string& key) {
  SpaceCrypto::Crypt<CryptoPP::Rijndael> crypt;
  crypt.reset();
  crypt.setPlainString(plain);
  crypt.setKey(key);
  return crypt.Encrypt();
}

inline KvsStatus writeEncryptedRecord(const std::string& dbPath, const std::string& domain,
                                      const std::string& subDomain, const std::string& key,
                                      const std::string& plain, const std::string& storeKey) {
  KvdSession session;
  KvsStatus status = kvd_openSession(session, dbPath, false);
  if (status != kKvdSuccess) return status;
  return kvd_setValueWithFields(session, domain, subDomain, key, encryptForStore(plain, storeKey));
}

inline constexpr const char* kNeedsRoot =
    "needs TRELL_ROOT (run through ctest): the identity is read below the root prefix";

// A machine identity under the test root: a machine-id and one physical Ethernet interface
// with a permanent address, each when asked. False without a root prefix: the real /etc and
// /sys are never touched.
inline bool installIdentity(bool serial, bool mac) {
  if (platform::rootPrefix().empty()) return false;
  std::string root = testRoot();
  std::filesystem::remove_all(root + "/etc/machine-id");
  std::filesystem::remove_all(root + "/sys");
  if (serial) writeFile(root + "/etc/machine-id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
  if (mac) {
    std::string dir = root + "/sys/class/net/eno1";
    writeFile(dir + "/type", "1\n");
    writeFile(dir + "/addr_assign_type", "0\n");
    writeFile(dir + "/address", "52:54:00:12:34:56\n");
    std::filesystem::create_directories(dir + "/device");
  }
  return true;
}

enum class KeyKind { kKey1, kKey2, kDefault };

inline std::string storeKey(KeyKind kind) {
  std::string key;
  switch (kind) {
    case KeyKind::kKey1: kvs::CryptEngine::generateKey1(key, false); break;
    case KeyKind::kKey2: kvs::CryptEngine::generateKey2(key, false); break;
    case KeyKind::kDefault: kvs::CryptEngine::generateDefaultKey(key); break;
  }
  return key;
}

// Every row of kvs_data, read with a plain SQLite connection.
// A lock another connection still holds is waited for (bounded); a read that fails all the same
// is reported, never passed off as an empty table.
inline std::vector<std::string> allRows(const std::string& dbPath) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << dbPath << ": " << (db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 60000);
  const int rc = sqlite3_exec(
      db,
      "SELECT domain || '/' || subDomain || '/' || key || '=' || value FROM kvs_data ORDER BY 1",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
        return 0;
      },
      &rows, nullptr);
  if (rc != SQLITE_OK) ADD_FAILURE() << "reading " << dbPath << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
  return rows;
}

// Runs `body` in a child that has dropped to nobody; the child's exit code is the result
// (0 = every check held). Returns -1 when the child could not be run as nobody.
inline int runAsNobody(const std::function<int()>& body) {
  if (geteuid() != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 99 ? -1 : WEXITSTATUS(status);
}

}  // namespace kvstest

/*
 * Opens a store of encrypted settings and reads values from it by domain, subdomain and key. A
 * caller first creates a reference, which settles the database path, opens the session and fills
 * the process-wide keys; it then reads values and finally frees the reference. A read fetches the
 * record through the kvd_ layer, retries once if recovery reports that this is worthwhile, and can
 * decrypt the value with the keys in turn. The keys are shared by all references, while the
 * session and path belong to one reference.
 */
#include "kvs/kvs.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kvs/crypt_engine.h"
#include "kvs/kvs_logger.h"
#include "kvs/machine_signature.h"
#include "kvs/native_utils.h"

namespace {

using kvs::CryptEngine;
using kvs::Logger;

constexpr const char* kKvsTag = "KVS";
constexpr const char* kCryptTag = "CryptEngine";

using kvs::log;

// Process-wide keys: each written once under KvsKeyMutex and read through a copy taken under
// it, so a reader on another thread never sees a key half written.
std::mutex KvsKeyMutex;
// An empty string means the key is not available yet. Readers skip such a key, and the next call
// of _kvs_generateKeys tries to build it again.
std::string key1;
std::string key2;
std::string defaultKey;
// Whether key2 came from the whole machine identity. A key from the random fallback or from a
// missing source differs between processes, so failing to decrypt with it proves nothing.
bool key2FromWholeIdentity = false;

struct KeySnapshot {
  std::string key1;
  std::string key2;
  std::string defaultKey;
  bool key2FromWholeIdentity = false;
};

// Returning copies lets decryption run without holding the mutex. All four fields are taken under
// one lock, so key2 and its whole-identity flag belong together.
KeySnapshot snapshotKeys() {
  std::lock_guard guard(KvsKeyMutex);
  return {key1, key2, defaultKey, key2FromWholeIdentity};
}

// The two failures must stay apart: kEngineFailed says nothing about the stored value, so the
// record is kept, while kNoKeyFits can lead to its deletion in getValueForKey.
enum class DecryptResult { kDecrypted, kEngineFailed, kNoKeyFits };

// Tries key1, then key2, then the default key, and stops at the first whose decrypt call returns
// 0. One engine serves all three, so it has to be initialized again before each attempt. An empty
// key is passed over, and if all are empty the result is kNoKeyFits.
DecryptResult decryptWithStoreKeys(const KeySnapshot& keys, const std::string& cipher,
                                   std::string& plain) {
  CryptEngine engine(0, "");
  if (keys.key1.empty()) {
    log().log40(kKvsTag, "key1 is empty");
  } else {
    if (!engine.initialize(0, keys.key1)) {
      log().log50(kKvsTag, "Failed to initialize crypt Engine in kvs_getValueForKey for key1");
      return DecryptResult::kEngineFailed;
    }
    if (engine.decrypt(cipher, plain) == 0) {
      log().log10(kKvsTag, "decrypted using a1 in kvs_getValueForKey");
      return DecryptResult::kDecrypted;
    }
    log().log40(kKvsTag, "Failed to decrypt in kvs_getValueForKey using Key1");
  }
  if (!keys.key2.empty()) {
    if (!engine.initialize(0, keys.key2)) {
      log().log50(kKvsTag, "Failed to initialize crypt Engine in kvs_getValueForKey for key2");
      return DecryptResult::kEngineFailed;
    }
    if (engine.decrypt(cipher, plain) == 0) {
      log().log10(kKvsTag, "decrypted using a2 in kvs_getValueForKey");
      return DecryptResult::kDecrypted;
    }
    log().log50(kKvsTag, "Failed to decrypt in kvs_getValueForKey using Key2");
  }
  if (!keys.defaultKey.empty()) {
    if (!engine.initialize(0, keys.defaultKey)) return DecryptResult::kEngineFailed;
    if (engine.decrypt(cipher, plain) == 0) return DecryptResult::kDecrypted;
  }
  return DecryptResult::kNoKeyFits;
}

// Works in two modes. Without a buffer it reports the needed size through valueLength; with one,
// valueLength must hold the buffer's capacity on entry. That is why valueLength is required in
// both modes, while valueBuffer may be null. The caller owns the buffer.
int getValueForKey(KVSLibStruct* ref, const char* domain, const char* subDomain, const char* key,
                   char** valueBuffer, unsigned* valueLength, bool decrypt) {
  log().log10(kKvsTag, "Performing get value for Key ...in kvs_getValueForKey");
  if (!ref || !domain || !subDomain || !key || !valueLength) {
    log().log40(kKvsTag, "Invalid arguments in get value for key...in kvs_getValueForKey");
    return kKvsInvalidArguments;
  }
  if (!*domain) {
    log().log40(kKvsTag, "Invalid domain to getValForKey");
    return kKvsInvalidArguments;
  }
  if (!*subDomain) {
    log().log40(kKvsTag, "Invalid sub domain to getValForKey");
    return kKvsInvalidArguments;
  }
  if (!*key) {
    log().log40(kKvsTag, "Invalid key to getValForKey");
    return kKvsInvalidArguments;
  }
  log().log10(kKvsTag, "kvs_getValueForkey called with inRef=%p", static_cast<void*>(ref));
  // A closed session is not yet an error: the read goes on if kvd_consumeRecreatedDB succeeds, and
  // gives up only if that fails too.
  if (!kvd_isSessionOpen(ref->session) && kvd_consumeRecreatedDB(ref->session) != kKvdSuccess) {
    log().log40(kKvsTag, "KVS db is not initialized, can not proceed for getValForKey");
    return kKvsFailure;
  }

  const std::vector<std::string> columns = {"value"};
  std::vector<kvsData> records;
  int status = kvd_getRecordsWithFields(ref->session, columns, domain, subDomain, key, records);
  // True here means that a second attempt makes sense, not that the first one succeeded. There is
  // a single retry, so a lasting error cannot loop.
  if (_kvs_handle_KVDReturnedStatus(ref, status)) {
    log().log30(kKvsTag,
                "Initial call to kvd_getRecordsWithFields was a failure, retrying after recovery");
    // Drops any rows the failed attempt may have left, since the code below takes the first
    // element as the answer.
    records.clear();
    status = kvd_getRecordsWithFields(ref->session, columns, domain, subDomain, key, records);
    if (status != kKvdSuccess) {
      log().log30(kKvsTag, "Retried call to kvd_getRecordsWithFields was a failure");
    }
  }
  if (status != kKvdSuccess) {
    log().log40(kKvsTag,
                "Failed in getting records for fields in kvs_getValueForKey with error as: %d",
                status);
    return kKvsFailure;
  }
  if (records.empty()) {
    log().log30(kKvsTag, "No Record found for the input fields in kvs_getValueForKey");
    return kKvsNoRecord;
  }

  // Only the first record counts. An empty value skips decryption and is returned as an empty
  // string, so its reported size is 1.
  std::string value = records.front().value;
  if (!value.empty() && decrypt) {
    KeySnapshot keys = snapshotKeys();
    std::string plain;
    DecryptResult result = decryptWithStoreKeys(keys, value, plain);
    if (result == DecryptResult::kEngineFailed) return kKvsFailure;
    if (result == DecryptResult::kNoKeyFits) {
      // Without key2 the list of keys tried was incomplete, so the failure does not show that the
      // value is unreadable, and the record stays.
      if (keys.key2.empty()) {
        log().log50(kKvsTag, "key2 is empty");
        return kKvsFailure;
      }
      // Deleting is only safe when every key is the one any process of this user on this
      // machine derives; otherwise the value may be perfectly readable elsewhere.
      if (keys.key1.empty() || keys.defaultKey.empty() || !keys.key2FromWholeIdentity) {
        log().log50(kKvsTag,
                    "Keys of this process are incomplete, record with undecryptable value kept");
        return kKvsFailure;
      }
      log().log30(kKvsTag, "Deleting record with fields domain:%s subDomain:%s key:%s", domain,
                  subDomain, key);
      kvd_deleteRecordWithFields(ref->session, domain, subDomain, key);
      return kKvsUndecryptableDeleted;
    }
    value.swap(plain);
  }

  // Size query: the length includes the terminating zero, so a value of 5 characters reports 6.
  // The result is kKvsSuccess although nothing was copied.
  if (!valueBuffer || !*valueBuffer) {
    *valueLength = static_cast<unsigned>(value.size() + 1);
    log().log30(kKvsTag, "returning size of value as:%d in kvs_getValueForKey",
                static_cast<int>(*valueLength));
    return kKvsSuccess;
  }
  // Equality is also too small, because the terminator needs a byte. For a 5-character value a
  // capacity of 5 is refused and valueLength becomes 6, which the caller can use to allocate and
  // call again.
  if (*valueLength <= value.size()) {
    log().log50(kKvsTag, "Insufficient buffer size...in kvs_getValueForKey");
    *valueLength = static_cast<unsigned>(value.size() + 1);
    return kKvsBufferTooSmall;
  }
  std::memcpy(*valueBuffer, value.data(), value.size());
  // Clears the whole rest of the buffer, not just one byte: with capacity 10 and 5 characters, the
  // last 5 bytes become zero. The check above guarantees at least one, so the result is
  // terminated.
  std::memset(*valueBuffer + value.size(), 0, *valueLength - value.size());
  log().log30(kKvsTag,
              "Successfully retreived value from kvs domain:%s subdomain:%s key:%s in "
              "kvs_getValueForKey",
              domain, subDomain, key);
  return kKvsSuccess;
}

}  // namespace

// Returns a reference that the caller releases with kvs_freeLibRef, or null if the path, the
// session or an allocation fails. A null dbPath selects the default per-user location.
KVSLibStruct* kvs_createLibRef(const char* dbPath) {
  try {
    log().setVerbosity(4, kKvsTag, nullptr);
    auto* ref = new KVSLibStruct;
    if (dbPath) ref->dbLocation = dbPath;
    log().log10(kKvsTag, "new kvs ref created with ref=%p", static_cast<void*>(ref));
    if (_kvs_getDefaultPrefsFilePath(dbPath, ref->dbLocation) != 0) {
      log().log50(kKvsTag, "Failed to get pref file path...in kvs_createLibRef");
      delete ref;
      return nullptr;
    }
    if (kvd_openSession(ref->session, ref->dbLocation, false) != kKvdSuccess) {
      log().log50(kKvsTag, "Failed opening kvs database session in kvs_createLibRef");
      delete ref;
      return nullptr;
    }
    // Key failures are only logged and do not fail the creation. Such a reference can still read
    // values without decryption.
    _kvs_generateKeys();
    log().log10(kKvsTag, "Successfully opened kvs session, db location:%s in kvs_createLibRef",
                ref->dbLocation.c_str());
    return ref;
  } catch (...) {
    return nullptr;
  }
}

// Turns exceptions, such as a failed string allocation, into kKvsFailure, so callers only have to
// handle status codes.
int kvs_getValueForKey(KVSLibStruct* ref, const char* domain, const char* subDomain,
                       const char* key, char** valueBuffer, unsigned* valueLength, bool decrypt) {
  try {
    return getValueForKey(ref, domain, subDomain, key, valueBuffer, valueLength, decrypt);
  } catch (...) {
    return kKvsFailure;
  }
}

// Null counts as already freed, and the caller's pointer is cleared on success, so a second call
// with the same variable does nothing.
int kvs_freeLibRef(KVSLibStruct** ref) {
  if (!ref || !*ref) return kKvsSuccess;
  // Closing comes first because it can fail. In that case nothing has been released and the caller
  // still holds the reference.
  if (kvd_closeSession((*ref)->session) != kKvdSuccess) {
    log().log50(kKvsTag,
                "Failed in closing kvs db session, kvs can not be released in kvs_freeLibRef");
    return kKvsFailure;
  }
  if ((*ref)->records) _kvs_freeRecordData(&(*ref)->records);
  delete *ref;
  *ref = nullptr;
  return kKvsSuccess;
}

// Returns 0 on success and -1 on failure. Only a null path leads to the default; an empty string
// is taken as given.
int _kvs_getDefaultPrefsFilePath(const char* path, std::string& out) {
  if (path) {
    out = path;
    return 0;
  }
  if (!_kvs_buildPrefsFilePath(out, false)) {
    log().log50(kKvsTag, "failed in getting default prefsFilePath ");
    return -1;
  }
  return 0;
}

// Builds the path of the database file under the shared folder or, if common is false, the user's
// own folder, which uses a deeper subfolder. It only composes text and creates no folder itself;
// out is left unchanged on failure.
bool _kvs_buildPrefsFilePath(std::string& out, bool common) {
  if (common) {
    std::string folder;
    if (!kvs::utilGetTovinAppDataFolder(folder)) {
      log().log50(kKvsTag, "failed to get common Folder path ...");
      return false;
    }
    out = folder + "/Trell/" + kKvsDbFileName;
    return true;
  }
  kvs::NativeString native;
  if (!kvs::utilGetUserAppDataFolder(native)) {
    log().log50(kKvsTag, "failed to get user specific Folder path ...");
    return false;
  }
  std::string folder;
  if (!kvs::utilNativeStringToString(native, folder)) {
    log().log50(kKvsTag,
                "failed to convert user specific Folder path from nativestring to string ");
    return false;
  }
  out = folder + "/Tovin/Trell" + "/" + kKvsDbFileName;
  return true;
}

bool _kvs_ensureMachineSerials() { return kvs::ensureMachineSerials(); }

// Runs for every new reference but builds only the keys that are still empty, so working keys stay
// the same for the life of the process. The mutex is held throughout, which keeps two threads from
// generating the same key at once.
void _kvs_generateKeys() {
  std::lock_guard guard(KvsKeyMutex);
  if (!_kvs_ensureMachineSerials()) log().log40(kKvsTag, "Failed in key1 generation");
  if (key1.empty()) {
    std::string built;
    if (CryptEngine::generateKey1(built, false)) {
      key1 = built;
      log().log10(kKvsTag, "key1 found");
    } else {
      log().log40(kCryptTag, "Failed in key1 generation");
    }
  }
  if (key2.empty()) {
    std::string built;
    bool whole = false;
    // The key goes into a local first, so a failed generation leaves key2 empty and eligible for
    // another try. The flag is stored together with the key it describes.
    if (CryptEngine::generateKey2(built, false, &whole)) {
      key2 = built;
      key2FromWholeIdentity = whole;
      log().log10(kKvsTag, "key2 found");
    } else {
      log().log50(kCryptTag, "Failed in key2 generation");
    }
  }
  if (defaultKey.empty()) {
    std::string built;
    if (CryptEngine::generateDefaultKey(built)) {
      defaultKey = built;
    } else {
      log().log50(kCryptTag, "Failed in default key generation");
    }
  }
}

// Tells the caller whether to repeat the failed operation, after attempting the recovery that
// suits the status. A missing session and a corrupt file need a successful recovery first; an
// authorization error asks for a repeat straight away.
bool _kvs_handle_KVDReturnedStatus(KVSLibStruct* ref, int kvdStatus) {
  log().log30(kKvsTag, "_kvs_handle_KVDReturnedStatus called with kvdStatus as:%d", kvdStatus);
  if (!ref) return false;
  switch (kvdStatus) {
    case kKvdErrNotInitialized:
      if (kvd_consumeRecreatedDB(ref->session) == kKvdSuccess) return true;
      log().log30(kKvsTag,
                  "kvd_consumeRecreatedDB returned failure in _kvs_handle_KVDReturnedStatus");
      return false;
    case kKvdErrAuth:
      log().log30(kKvsTag, "Operation is not authorized. Updating error code to kKvdErrAuth.");
      return true;
    case kKvdErrCorrupt:
      if (kvd_tryDBDeleteRecreate(ref->session) == kKvdSuccess) return true;
      log().log30(kKvsTag,
                  "kvd_tryDBDeleteRecreate returned failure in _kvs_handle_KVDReturnedStatus");
      return false;
    // kKvdSuccess also ends here, so a normal read is not repeated. Other errors, such as
    // kKvdErrBusy, get no second attempt at this level.
    default: return false;
  }
}

// Expects an array of records closed by a null pointer, each record being an array of four
// strings. Strings, records and the outer array must all come from malloc or a relative, as they
// go to std::free; a null string is allowed.
bool _kvs_freeRecordData(char**** buffer) {
  if (!buffer || !*buffer) {
    log().log40(kKvsTag, "Invalid arguments to _kvs_freeRecordData");
    return false;
  }
  for (char*** entry = *buffer; *entry; ++entry) {
    // The strings go before the array that holds their pointers, which could not be read once
    // freed.
    for (int i = 0; i < 4; ++i) std::free((*entry)[i]);
    std::free(*entry);
  }
  std::free(*buffer);
  *buffer = nullptr;
  return true;
}

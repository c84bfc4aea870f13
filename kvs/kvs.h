// The stored-settings front API: an encrypted key-value store in "kvs.db", read through an
// opaque reference. Every failure is a return code; nothing is thrown.
#pragma once

#include <string>

#include "kvs/kvd.h"

struct KVSLibStruct {
  KvdSession session;
  std::string dbLocation;
  // Nothing in this program fills it; freed with _kvs_freeRecordData when set.
  char*** records = nullptr;
};

enum : int {
  kKvsSuccess = 0,
  kKvsFailure = -1,
  kKvsInvalidArguments = -3,
  kKvsBufferTooSmall = -4,
  kKvsNoRecord = -8,
  kKvsUndecryptableDeleted = -10,
};

KVSLibStruct* kvs_createLibRef(const char* dbPath);
int kvs_getValueForKey(KVSLibStruct* ref, const char* domain, const char* subDomain,
                       const char* key, char** valueBuffer, unsigned* valueLength, bool decrypt);
int kvs_freeLibRef(KVSLibStruct** ref);

int _kvs_getDefaultPrefsFilePath(const char* path, std::string& out);
bool _kvs_buildPrefsFilePath(std::string& out, bool common);
void _kvs_generateKeys();
bool _kvs_ensureMachineSerials();
bool _kvs_handle_KVDReturnedStatus(KVSLibStruct* ref, int kvdStatus);
bool _kvs_freeRecordData(char**** buffer);

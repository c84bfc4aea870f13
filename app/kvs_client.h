// The installer's reader of the stored settings: the proxy credentials that another application
// of the product family remembered, encrypted, for the console user.
#pragma once

#include <string>

#include "trellutils/logger.h"

struct KVSLibStruct;

class KvsClient {
 public:
  KvsClient();
  ~KvsClient();
  KvsClient(const KvsClient&) = delete;
  KvsClient& operator=(const KvsClient&) = delete;

  // Opens the default per-user store.
  bool createLibRef();
  // Reads and decrypts one value; `value` is left alone on failure.
  bool getValueForKey(const std::string& domain, const std::string& subDomain,
                      const std::string& key, std::string& value);
  // False without touching the password when the user name cannot be read.
  bool readProxyCredentials(std::string& userName, std::string& password);
  // A failed free keeps the reference; the destructor tries once more.
  bool freeLibRef();

  bool isInitialised() const { return initialised; }
  const KVSLibStruct* reference() const { return ref; }

 private:
  KVSLibStruct* ref = nullptr;
  bool initialised = false;
  trell::Logger logger{"Qar", "", "Download", "Qar", "KVS"};
};

// Creates a stored-settings reference and frees it again; returns true.
bool openAndCloseStoredSettings();

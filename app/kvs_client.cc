/*
 * Wraps one reference to the kvs library and reads stored values through it. createLibRef must
 * succeed before a read; getValueForKey then asks the store for the length, fetches into a buffer
 * of that size and copies the text out. readProxyCredentials is two such reads, and the destructor
 * frees a reference still held.
 */
#include "app/kvs_client.h"

#include <vector>

#include "kvs/kvs.h"

KvsClient::KvsClient() = default;

KvsClient::~KvsClient() {
  if (initialised && ref) freeLibRef();
}

bool KvsClient::createLibRef() {
  ref = kvs_createLibRef(nullptr);
  if (!ref) logger.info("Failed in KVS create lib ref");
  initialised = ref != nullptr;
  return initialised;
}

bool KvsClient::getValueForKey(const std::string& domain, const std::string& subDomain,
                               const std::string& key, std::string& value) {
  if (!ref) {
    logger.warn("", "KVS library reference is not initialised");
    return false;
  }
  if (domain.empty() || subDomain.empty() || key.empty()) {
    logger.warn("", "Invalid arguments in KVSGetValueForKey");
    return false;
  }
  // The first call passes no buffer and only learns the length. A length of zero counts as a
  // failure, which also keeps buffer.back() below from running on an empty vector.
  unsigned length = 0;
  if (kvs_getValueForKey(ref, domain.c_str(), subDomain.c_str(), key.c_str(), nullptr, &length,
                         true) != 0 ||
      length == 0) {
    logger.debug("Could not get the value for key %s", key.c_str());
    return false;
  }
  std::vector<char> buffer(length, '\0');
  // The store takes the address of a pointer, so it gets this local one; the vector still owns the
  // memory.
  char* data = buffer.data();
  if (kvs_getValueForKey(ref, domain.c_str(), subDomain.c_str(), key.c_str(), &data, &length,
                         true) != 0) {
    logger.debug("Could not get the value for key %s", key.c_str());
    return false;
  }
  // The store guarantees the terminator within the length it asked for; the last byte is ours.
  buffer.back() = '\0';
  // Copies up to the first zero byte: a length of 4 holding "abc" and its terminator gives a
  // three-character string.
  value.assign(buffer.data());
  logger.debug("Successfully retreived value from database");
  return true;
}

bool KvsClient::readProxyCredentials(std::string& userName, std::string& password) {
  if (!initialised) return false;
  if (!getValueForKey("Trell", "ProxyCredentials", "ProxyUsername", userName)) return false;
  return getValueForKey("Trell", "ProxyCredentials", "ProxyPassword", password);
}

bool KvsClient::freeLibRef() {
  if (!initialised || !ref) return true;
  if (kvs_freeLibRef(&ref) != 0) {
    logger.info("Failed in KVS free lib ref");
    return false;
  }
  // Cleared so that the destructor does not free it again. `initialised` stays true, so a later
  // read is turned away by the null check in getValueForKey.
  ref = nullptr;
  return true;
}

bool openAndCloseStoredSettings() {
  KvsClient client;
  client.createLibRef();
  client.freeLibRef();
  return true;
}

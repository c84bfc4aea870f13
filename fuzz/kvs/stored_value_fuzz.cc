// Stored values read back from the settings database, which another process may have written:
// only upper-case hex of whole cipher blocks can decrypt, and what decrypts encrypts back to the
// very same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kvs/crypt_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key(32, 'K');
  static kvs::CryptEngine* engine = [] {
    auto* e = new kvs::CryptEngine(0, "");
    if (!e->initialize(0, key)) std::abort();
    return e;
  }();
  std::string stored(reinterpret_cast<const char*>(data), size);
  std::string plain = "unchanged";
  int code = engine->decrypt(stored, plain);
  if (code != 0) {
    if (plain != "unchanged") std::abort();
    return 0;
  }
  if (stored.size() % 32 != 0 || stored.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    std::abort();
  if (plain.empty()) return 0;
  SpaceCrypto::Crypt<CryptoPP::Rijndael> crypt;
  crypt.setPlainString(plain);
  crypt.setKey(key);
  if (crypt.Encrypt() != stored) std::abort();
  return 0;
}

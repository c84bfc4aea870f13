// Decryption of stored values and the derivation of the three store keys from machine identity
// and the logon user's name.
#pragma once

#include <string>

#include "kvs/space_crypto.h"

namespace kvs {

// Swaps characters 0 and 1, 2 and 3, ...; an odd last character stays.
void swapAdjacentPairs(std::string& text);
// Appends the first half of a, the first half of b, the second half of a, the second of b.
void interleaveHalves(const std::string& a, const std::string& b, std::string& out);

class CryptEngine {
 public:
  CryptEngine(int keyType, std::string key);

  bool initialize(int keyType, const std::string& key);
  int decrypt(const std::string& cipherHex, std::string& plain);
  int getHashStringForType(int hashType, const std::string& text, std::string& hex);

  static bool generateKeyFromSeed(const std::string& seed, std::string& key);
  static bool generateKey1(std::string& key, bool raw);
  // `fromWholeIdentity`, when given, tells whether the signature behind the key was read from
  // both identity sources, so that every process of this user derives the same key.
  static bool generateKey2(std::string& key, bool raw, bool* fromWholeIdentity = nullptr);
  static bool generateDefaultKey(std::string& key);

  // The derivation itself, with the user name given.
  static bool deriveKeyFromSeed(const std::string& seed, const std::string& userName,
                                std::string& key);

 private:
  int keyType;
  std::string key;
  SpaceCrypto::Crypt<CryptoPP::Rijndael> crypt;
  SpaceCrypto::Hash<CryptoPP::SHA256> sha256;
  SpaceCrypto::Hash<CryptoPP::Weak1::MD5> md5;
  bool initialised = false;
};

}  // namespace kvs

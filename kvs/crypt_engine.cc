/*
 * Turns a seed and the logon user's name into a store key, and decrypts stored hex text with such
 * a key. The generate functions differ only in their seed (machine serial, machine signature or a
 * constant) and meet in deriveKeyFromSeed, where each step feeds the next. An engine object must
 * pass initialize before decrypt will work, while hashing needs no key. Failures are logged here
 * and returned as a code or false.
 */
#include "kvs/crypt_engine.h"

#include "kvs/kvs_logger.h"
#include "kvs/machine_signature.h"
#include "kvs/native_utils.h"

namespace kvs {
namespace {

constexpr const char* kCryptTag = "CryptEngine";
// Longer digests are folded down to this length, which is also the longest key AES takes.
constexpr size_t kFoldedKeyLength = 32;
constexpr size_t kShortestKeyLength = 16;

using kvs::log;

}  // namespace

void swapAdjacentPairs(std::string& text) {
  // Testing i + 1 against the size keeps an empty text from wrapping below zero. "abcde" becomes
  // "badce".
  for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
}

void interleaveHalves(const std::string& a, const std::string& b, std::string& out) {
  // Halves round down, so an odd character goes to the second half: "abcde" and "xyz" append "ab",
  // "x", "cde", "yz".
  size_t ha = a.size() / 2;
  size_t hb = b.size() / 2;
  out += a.substr(0, ha);
  out += b.substr(0, hb);
  out += a.substr(ha);
  out += b.substr(hb);
}

// A key given here is stored but does not make the engine ready: decrypt returns 1 until
// initialize has run.
CryptEngine::CryptEngine(int type, std::string initialKey)
    : keyType(type), key(std::move(initialKey)) {}

bool CryptEngine::initialize(int type, const std::string& newKey) {
  // Type 0 stands for type 1, the one type decrypt really deciphers.
  keyType = type == 0 ? 1 : type;
  // An empty newKey keeps the key from the constructor or an earlier call; the default key is
  // derived only if there is still none.
  if (!newKey.empty()) key = newKey;
  if (key.empty() && !generateDefaultKey(key)) {
    log().log40(kCryptTag, "Failed in key generation");
    return false;
  }
  initialised = true;
  return true;
}

int CryptEngine::decrypt(const std::string& cipherHex, std::string& plain) {
  if (cipherHex.empty()) {
    log().log40(kCryptTag, "invalid arguments to cryptEngine decrypt");
    return 3;
  }
  if (!initialised) {
    log().log40(kCryptTag, "CryptEngine is not initialized...");
    return 1;
  }
  if (key.empty()) {
    log().log40(kCryptTag, "key should be set before proceeding for decryption...");
    return 2;
  }
  if (keyType != 1) {
    // Other types pass the text through unchanged, and 6 lets the caller tell this from a real
    // decryption.
    plain = cipherHex;
    return 6;
  }
  crypt.reset();
  crypt.setTextInput(false);
  crypt.setRawOutput(true);
  crypt.setEncString(cipherHex);
  if (crypt.hasError()) {
    log().log40(kCryptTag, "While decrypting ...failed to set encrypt key  error: %s",
                crypt.getErrorText().c_str());
    return 1;
  }
  crypt.setKey(key);
  if (crypt.hasError()) {
    log().log40(kCryptTag, "While decrypting ...failed to set key  error: %s",
                crypt.getErrorText().c_str());
    return 1;
  }
  // The result waits in a local so that plain is untouched when decryption fails.
  std::string result = crypt.Decrypt();
  if (crypt.hasError()) {
    log().log40(kCryptTag, "Failed in error: %s", crypt.getErrorText().c_str());
    return 5;
  }
  plain = result;
  return 0;
}

int CryptEngine::getHashStringForType(int hashType, const std::string& text, std::string& hex) {
  if (text.empty()) log().log40(kCryptTag, "Invalid arguments to getHashStringForType");
  // A generic lambda, since the two hash members are of different types but take the same calls.
  auto run = [&](auto& hash) {
    hash.restart();
    hash.setPlain(text);
    if (hash.hasError()) {
      log().log40(kCryptTag, "While hashing ...failed to set plain string  error: %s",
                  hash.getErrorText().c_str());
      return 1;
    }
    hash.addStr(text);
    if (hash.hasError()) {
      log().log40(kCryptTag, "While hashing ...failed to update string  error: %s",
                  hash.getErrorText().c_str());
      return 1;
    }
    std::string digest = hash.Encrypt();
    if (hash.hasError()) {
      log().log40(kCryptTag, "Failed to hash data  error: %s", hash.getErrorText().c_str());
      return 4;
    }
    hex = digest;
    return 0;
  };
  if (hashType == 1) return run(sha256);
  if (hashType == 3) return run(md5);
  log().log40(kCryptTag, " Unsupported Hash type to getHashStringForType");
  return 0;
}

// The order of these steps is part of the stored format: changing one gives other keys, and
// existing values no longer decrypt. Seed "1234" with user "anna" interleaves to "12an34na" and
// swaps to "21na43an" before encryption.
bool CryptEngine::deriveKeyFromSeed(const std::string& seed, const std::string& userName,
                                    std::string& key) {
  std::string plain;
  interleaveHalves(seed, userName, plain);
  swapAdjacentPairs(plain);
  std::string aesKey = kKeyPiece;
  swapAdjacentPairs(aesKey);

  // No IV is set, so the fixed default applies and equal inputs give equal keys.
  SpaceCrypto::Crypt<CryptoPP::Rijndael> crypt;
  crypt.reset();
  crypt.setPlainString(plain);
  if (crypt.hasError()) {
    log().log40(kCryptTag, "While encrypting ...failed to set plain string  error: %s",
                crypt.getErrorText().c_str());
    return false;
  }
  crypt.setKey(aesKey);
  if (crypt.hasError()) {
    log().log40(kCryptTag, "While encrypting ...failed to set key  error: %s",
                crypt.getErrorText().c_str());
    return false;
  }
  std::string cipherHex = crypt.Encrypt();
  if (crypt.hasError()) {
    log().log40(kCryptTag, "Failed to encrypt data  error: %s", crypt.getErrorText().c_str());
    return false;
  }
  CryptEngine engine(0, "");
  // Stays empty if hashing fails, which the length test below catches in place of the return code.
  std::string digest;
  engine.getHashStringForType(1, cipherHex, digest);
  // A digest too short to fold means hashing failed: no key rather than a weak one.
  if (digest.size() < kShortestKeyLength) return false;
  std::string folded = digest;
  if (digest.size() > kFoldedKeyLength) {
    folded = digest.substr(0, kFoldedKeyLength);
    for (size_t block = kFoldedKeyLength; block < digest.size(); block += kFoldedKeyLength) {
      for (size_t i = 0; i < kFoldedKeyLength && block + i < digest.size(); ++i) {
        // With 64 characters, 0 is XORed with 32, 1 with 33 and so on. Equal characters give a
        // zero byte, so the key must be handled by its length, not as a C string.
        folded[i] = static_cast<char>(folded[i] ^ digest[block + i]);
      }
    }
  }
  swapAdjacentPairs(folded);
  key = folded;
  return true;
}

bool CryptEngine::generateKeyFromSeed(const std::string& seed, std::string& key) {
  std::string userName;
  if (!getLogonUserName(userName)) {
    log().log40("KVS", " Failed in getting user name while generating key");
    return false;
  }
  return deriveKeyFromSeed(seed, userName, key);
}

bool CryptEngine::generateKey1(std::string& key, bool raw) {
  std::string serial;
  // The serials must be ensured before the last one is asked for.
  if (!ensureMachineSerials() || !lastMachineSerial(serial)) {
    log().log40("KVS", "Failed in key1 generation");
    return false;
  }
  if (raw) {
    key = serial;
    return true;
  }
  return generateKeyFromSeed(serial, key);
}

bool CryptEngine::generateKey2(std::string& key, bool raw, bool* fromWholeIdentity) {
  char signature[kMachineSignatureSize];
  bool whole = false;
  if (!GenerateMachineSignature(signature, platform::MachineIdentitySources(), &whole)) {
    log().log40("KVS", "Failed in getting GenerateMachineSignature");
    return false;
  }
  // Set ahead of the raw branch, so callers wanting the bare signature learn this too.
  if (fromWholeIdentity) *fromWholeIdentity = whole;
  if (raw) {
    key = signature;
    return true;
  }
  NativeString native;
  if (!utilStringToNativeString(signature, native)) {
    log().log40("KVS", "Unable to convert request code string to NativeString!");
    return false;
  }
  return generateKeyFromSeed(native, key);
}

bool CryptEngine::generateDefaultKey(std::string& key) {
  // With a constant seed, the key depends on the user name alone.
  return generateKeyFromSeed(std::to_string(kDefaultKeySeed), key);
}

}  // namespace kvs

// Known answers for the crypto wrappers, the engine's codes, the key-derivation helpers, and
// golden values that pin the default IV, the default-key constant and each key kind: a change
// to any of them would make every stored value unreadable.
#include "kvs/space_crypto.h"

#include <gtest/gtest.h>

#include "kvs/crypt_engine.h"
#include "kvs/crypto_constants.h"

namespace {

using kvs::CryptEngine;
using SpaceCrypto::Crypt;
using SpaceCrypto::Hash;

// The input must be upper-case hex of whole bytes. The check sits inside the helper, so a mistyped
// constant shows up as such and not only as a wrong cipher text later.
std::string bytes(const std::string& hex) {
  std::string out;
  EXPECT_TRUE(SpaceCrypto::fromHex(hex, out)) << hex;
  return out;
}

// Type 1 is SHA-256 and type 3 is MD5, as the 64 and 32 hex digits of the answers show. The longer
// SHA-256 text has 56 bytes, which leaves no room for the length field in its first 64-byte block,
// so padding runs into a second one.
TEST(SpaceCryptoTest, DigestKnownAnswers) {
  struct Case {
    int type;
    const char* text;
    const char* hex;
  } cases[] = {
      {1, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {3, "abc", "900150983CD24FB0D6963F7D28E17F72"},
      {3, "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
  };
  // Hashing needs no key: this engine is never initialized, and the digests must come out all the
  // same.
  CryptEngine engine(0, "");
  for (const auto& c : cases) {
    std::string hex = "unchanged";
    EXPECT_EQ(engine.getHashStringForType(c.type, c.text, hex), 0) << c.text;
    EXPECT_EQ(hex, c.hex) << c.text;
  }
  // Unsupported types leave the output alone.
  std::string hex = "unchanged";
  engine.getHashStringForType(2, "abc", hex);
  EXPECT_EQ(hex, "unchanged");
}

TEST(SpaceCryptoTest, HashErrors) {
  Hash<CryptoPP::SHA256> hash;
  hash.restart();
  // Encrypt returns the error text in the place of the digest. A caller therefore has to ask
  // hasError before using the result.
  EXPECT_EQ(hash.Encrypt(), "You need to set plain text");
  hash.restart();
  hash.setPlain("");
  EXPECT_TRUE(hash.hasError());
  EXPECT_EQ(hash.getErrorText(), "No plain text specified");
  CryptEngine engine(0, "");
  std::string hex = "unchanged";
  // SHA-256 does define a digest for the empty text, but the engine refuses it with code 1 and
  // leaves the output alone.
  EXPECT_EQ(engine.getHashStringForType(1, "", hex), 1);
  EXPECT_EQ(hex, "unchanged");
}

// NIST SP 800-38A F.2.3 (CBC-AES192.Encrypt), all four blocks; PKCS #7 adds a fifth.
TEST(SpaceCryptoTest, Aes192CbcKnownAnswer) {
  const std::string key = bytes("8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B");
  const std::string iv = bytes("000102030405060708090A0B0C0D0E0F");
  const std::string plainHex =
      "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
      "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";
  const std::string cipherHex =
      "4F021DB243BC633D7178183A9FA071E8B4D9ADA9AD7DEDF4E5E738763F69145A"
      "571B242012FB7AE07FA9BAAC3DF102E008B0E27988598881D920A9E64F5615CD";
  Crypt<CryptoPP::Rijndael> enc;
  // With text input off, the plain string is read as hex, and Decrypt below returns hex too. The
  // key and the IV are raw bytes in either mode, which is why they pass through bytes() first.
  enc.setTextInput(false);
  enc.setPlainString(plainHex);
  enc.setKey(key);
  enc.setIV(iv);
  std::string out = enc.Encrypt();
  ASSERT_FALSE(enc.hasError()) << enc.getErrorText();
  // The 64 plain bytes fill four blocks exactly, so PKCS #7 adds a whole block of 16 bytes, or 32
  // hex digits: 128 + 32 = 160. The published vector has no such block, so only the first 128
  // digits are compared with it.
  ASSERT_EQ(out.size(), cipherHex.size() + 32);
  EXPECT_EQ(out.substr(0, cipherHex.size()), cipherHex);
  EXPECT_EQ(enc.Encrypt(), out) << "a second call returns the same text";

  Crypt<CryptoPP::Rijndael> dec;
  dec.setTextInput(false);
  dec.setEncString(out);
  dec.setKey(key);
  dec.setIV(iv);
  EXPECT_EQ(dec.Decrypt(), plainHex);
}

// Errors are recorded in the object rather than thrown. A bad key or an empty encrypted text shows
// right after its setter, and Encrypt returns the recorded text instead of a cipher text.
TEST(SpaceCryptoTest, KeyAndInputValidation) {
  struct Case {
    size_t length;
    bool accepted;
  } cases[] = {{0, false}, {20, false}, {8, true}, {16, true}, {24, true}, {32, true}};
  for (const auto& c : cases) {
    Crypt<CryptoPP::Rijndael> crypt;
    crypt.setKey(std::string(c.length, 'k'));
    EXPECT_EQ(!crypt.hasError(), c.accepted) << c.length;
    if (!c.accepted) {
      EXPECT_EQ(crypt.getErrorText(), "No valid Key Length");
    }
  }
  Crypt<CryptoPP::Rijndael> crypt;
  crypt.setPlainString("");
  EXPECT_EQ(crypt.Encrypt(), "No valid Plain String Length");
  Crypt<CryptoPP::Rijndael> noKey;
  noKey.setPlainString("x");
  EXPECT_EQ(noKey.Encrypt(), "You need to set key and/or plain text");
  Crypt<CryptoPP::Rijndael> empty;
  empty.setEncString("");
  EXPECT_EQ(empty.getErrorText(), "No valid Encrypted String Length");
  // An 8-byte key passes the length check but not AES: the exception becomes the error text.
  Crypt<CryptoPP::Rijndael> shortKey;
  shortKey.setPlainString("x");
  shortKey.setKey("12345678");
  // The wording comes from the crypto library, so the test compares the result with getErrorText
  // and does not pin the words.
  std::string result = shortKey.Encrypt();
  EXPECT_TRUE(shortKey.hasError());
  EXPECT_EQ(result, shortKey.getErrorText());
}

TEST(SpaceCryptoTest, HexHelpers) {
  struct Case {
    const char* pair;
    unsigned char value;
  } cases[] = {{"00", 0x00}, {"9F", 0x9F}, {"AB", 0xAB}, {"ab", 0x00}, {"1a", 0x01}, {"G1", 0x00}};
  for (const auto& c : cases) {
    // The odd starting value shows that the output is written even for a bad pair. Reading stops
    // at the first character that is not an upper-case hex digit: "1a" gives 0x01, and "G1" gives
    // 0x00. No error is reported, unlike fromHex.
    unsigned char out = 0x55;
    SpaceCrypto::hexPairToByte(c.pair, out);
    EXPECT_EQ(out, c.value) << c.pair;
  }
  const unsigned char raw[] = {0x00, 0x0F, 0xA5, 0xFF};
  std::string hex;
  EXPECT_TRUE(SpaceCrypto::bytesToHex(raw, hex, 4));
  EXPECT_EQ(hex, "000FA5FF");
  unsigned char back[4] = {};
  SpaceCrypto::hexToBytes(hex.c_str(), back, 4);
  EXPECT_EQ(0, memcmp(raw, back, 4));
}

// Swapping works on pairs from the left, and an odd last character stays: "abcde" becomes "ba" +
// "dc" + "e". Interleaving cuts each text at half its length, rounded down, and alternates the
// parts: "abc" and "xy" give "a" + "x" + "bc" + "y". The result is appended, hence the "#".
TEST(SpaceCryptoTest, TextReshaping) {
  struct Swap {
    const char* in;
    const char* out;
  } swaps[] = {{"abcde", "badce"}, {"", ""}, {"a", "a"}, {"abcd", "badc"}};
  for (const auto& c : swaps) {
    std::string s = c.in;
    kvs::swapAdjacentPairs(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
  struct Interleave {
    const char* a;
    const char* b;
    const char* out;
  } cases[] = {{"abcd", "wxyz", "abwxcdyz"}, {"abc", "xy", "axbcy"}, {"", "xy", "xy"}};
  for (const auto& c : cases) {
    std::string out = "#";
    kvs::interleaveHalves(c.a, c.b, out);
    EXPECT_EQ(out, std::string("#") + c.out) << c.a << "," << c.b;
  }
}

TEST(CryptEngineTest, DecryptCodes) {
  std::string plain = "unchanged";
  CryptEngine notReady(0, "");
  // The empty input is noticed before the missing key: the same engine answers 3 here and 1 for
  // "00".
  EXPECT_EQ(notReady.decrypt("", plain), 3);
  EXPECT_EQ(plain, "unchanged");
  EXPECT_EQ(notReady.decrypt("00", plain), 1);

  const std::string key(32, 'K');
  CryptEngine engine(0, "");
  ASSERT_TRUE(engine.initialize(0, key));
  std::string cipher;
  {
    Crypt<CryptoPP::Rijndael> crypt;
    // No IV is set on this object, so the decryption below succeeds only while the engine uses the
    // same default IV as the wrapper.
    crypt.setPlainString("secret value");
    crypt.setKey(key);
    cipher = crypt.Encrypt();
  }
  EXPECT_EQ(engine.decrypt(cipher, plain), 0);
  EXPECT_EQ(plain, "secret value");
  // Wrong key: the padding check fails.
  ASSERT_TRUE(engine.initialize(0, std::string(32, 'M')));
  plain = "unchanged";
  // A wrong key can by chance yield valid padding, about once in 256 tries. Key and cipher text
  // are fixed here, so the outcome is the same on each run; random keys would make the test fail
  // now and then.
  EXPECT_EQ(engine.decrypt(cipher, plain), 5);
  EXPECT_EQ(plain, "unchanged");
  // Not a whole number of blocks.
  EXPECT_EQ(engine.decrypt("ABCD", plain), 5);

  CryptEngine other(2, key);
  ASSERT_TRUE(other.initialize(2, key));
  // Type 2 is not decrypted. Unlike the other failures, code 6 does write the output: it is a copy
  // of the input, so a caller that ignores the code would take cipher text for the value.
  EXPECT_EQ(other.decrypt(cipher, plain), 6);
  EXPECT_EQ(plain, cipher);
}

// A stored value is upper-case hex of whole bytes. Anything else must be refused, not decoded
// into other bytes that may still decrypt (CBC only garbles the blocks around a change).
TEST(CryptEngineTest, MalformedHexIsRefused) {
  const std::string key(32, 'K');
  CryptEngine engine(0, "");
  ASSERT_TRUE(engine.initialize(0, key));
  std::string cipher;
  {
    Crypt<CryptoPP::Rijndael> crypt;
    // The text has 29 bytes, padded with 3 to 32, which makes 64 hex digits.
    crypt.setPlainString("a value that fills two blocks");
    crypt.setKey(key);
    cipher = crypt.Encrypt();
  }
  std::string plain;
  ASSERT_EQ(engine.decrypt(cipher, plain), 0);
  ASSERT_EQ(plain, "a value that fills two blocks");
  std::string badDigit = cipher, lowerCase = cipher;
  // The changed digit lies in the first byte of the first block. Were it decoded as some other
  // digit, that block would turn to garbage, but in the second block only the first byte would
  // change. The padding at its end would still be valid, and a wrong value would come back as
  // success.
  badDigit[0] = 'G';
  for (char& c : lowerCase) c = char(tolower(c));
  for (const std::string& bad : {cipher + "0", badDigit, lowerCase, std::string("0")}) {
    plain = "unchanged";
    EXPECT_EQ(engine.decrypt(bad, plain), 5) << bad;
    EXPECT_EQ(plain, "unchanged") << bad;
  }
  // An odd number of digits and a lower-case digit are refused. The empty text is valid hex for no
  // bytes, so it is left to decrypt to reject an empty value, with code 3.
  std::string out;
  EXPECT_FALSE(SpaceCrypto::fromHex("ABC", out));
  EXPECT_FALSE(SpaceCrypto::fromHex("0g", out));
  EXPECT_TRUE(SpaceCrypto::fromHex("", out));
  EXPECT_TRUE(out.empty());
}

// Golden: the default IV. This cipher text was made once with it; it must never change.
TEST(CryptGoldenTest, DefaultIvIsPinned) {
  // No setIV call may be added here, since the default is what is being pinned. The 17 characters
  // need two blocks, and chaining carries the effect of the IV into both.
  Crypt<CryptoPP::Rijndael> crypt;
  crypt.setPlainString("golden plain text");
  crypt.setKey("0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(crypt.Encrypt(), "3C4748DAD5510C6CD1AC602921ACAEE35D3C9E90201206078A550F3BAB566BF3");
  // The seed enters the default key as decimal text, as the last case of DerivedKeysArePinned
  // shows.
  EXPECT_EQ(kvs::kDefaultKeySeed, 1879427033);
}

// Golden: one key of each kind, derived for a fixed user from fixed seeds.
TEST(CryptGoldenTest, DerivedKeysArePinned) {
  // The seeds have the shapes their sources produce: a serial of 23 characters, a signature of 4 +
  // 28 = 32, and a number written out in 10 digits.
  struct Case {
    const char* kind;
    std::string seed;
    const char* keyHex;
  } cases[] = {
      {"key1 (machine serial)", "3d1219c7c4c5404aaa1f6d2",
       "7173740772760200700403047E0B0E0E0375010D0C73057B737506707D020572"},
      {"key2 (machine signature)", "5000KzvMhVq8kXo0IjWxsM+B3T6Mu0aA",
       "01030B0B71770C017D767476097104020075027604060074077175060E73750C"},
      {"default key", std::to_string(kvs::kDefaultKeySeed),
       "787372010007067776787C72027171710308727303747073770A747100030877"},
  };
  for (const auto& c : cases) {
    std::string key;
    ASSERT_TRUE(CryptEngine::deriveKeyFromSeed(c.seed, "alice", key)) << c.kind;
    // Whatever the length of the seed, the key has 32 bytes, the size for AES-256. Many of them
    // are unprintable, so the comparison is made in hex.
    ASSERT_EQ(key.size(), 32u) << c.kind;
    EXPECT_EQ(SpaceCrypto::toHex(key), c.keyHex) << c.kind;
  }
  // The user enters the key: another user gets another key from the same seed.
  std::string alice, bob;
  ASSERT_TRUE(CryptEngine::deriveKeyFromSeed("seed", "alice", alice));
  ASSERT_TRUE(CryptEngine::deriveKeyFromSeed("seed", "bob", bob));
  EXPECT_NE(alice, bob);
}

}  // namespace

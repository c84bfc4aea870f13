// Thin wrappers over Crypto++: AES in CBC mode with PKCS #7 padding, and digests, with hex text
// in and out. Crypto++ exceptions never leave them; they become an error flag and text.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
// Must come before md5.h: Crypto++ keeps MD5 in its Weak namespace and complains at compile time
// when the header is included without this.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <cstddef>
#include <string>

#include "kvs/crypto_constants.h"

namespace SpaceCrypto {

// "0"-"9" and "A"-"F" only; stops at the first other character, keeping what was built.
bool hexPairToByte(const char* pair, unsigned char& out);
bool bytesToHex(const unsigned char* bytes, std::string& out, size_t n);
bool hexToBytes(const char* hex, unsigned char* out, size_t n);

// Two digits per byte, high half first: the bytes 0x0A 0xFF become "0AFF".
inline std::string toHex(const std::string& bytes) {
  std::string out;
  bytesToHex(reinterpret_cast<const unsigned char*>(bytes.data()), out, bytes.size());
  return out;
}

// False for an odd length or any character that is not an upper-case hex digit: stored values
// are written that way, and anything else would decode into garbage.
inline bool fromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.assign(hex.size() / 2, '\0');
  return hexToBytes(hex.data(), reinterpret_cast<unsigned char*>(out.data()), out.size());
}

// One encryption or decryption at a time: set the key and the text, optionally an IV, then call
// Encrypt() or Decrypt(). Both return the error text in place of a result when something fails, so
// a caller must ask hasError() before using the string. An error stays until reset(), and so does
// a finished result: the done flags make later calls return it without running the cipher again,
// even if the key or text was changed in between.
template <class Cipher>
class Crypt {
 public:
  Crypt() { reset(); }

  // Brings back the defaults as well as clearing the data: input taken as it is, output as hex,
  // and no IV chosen. The cipher objects need no clearing, because each run gives them key and IV
  // again.
  void reset() {
    error = false;
    key.clear();
    plain.clear();
    cipher.clear();
    iv.clear();
    errorText.clear();
    decryptDone = encryptDone = ivSet = rawOutput = false;
    textInput = true;
  }

  void setPlainString(const std::string& text) {
    if (text.empty()) return fail("No valid Plain String Length");
    if (!error) plain = text;
  }

  void setKey(const std::string& newKey) {
    // Only a coarse check. AES takes keys of 16, 24 or 32 bytes; a key of 8 or 40 bytes passes
    // here, makes SetKeyWithIV throw, and ends as an error in Encrypt() or Decrypt().
    if (newKey.empty() || newKey.size() % 8 != 0) return fail("No valid Key Length");
    key = newKey;
  }

  void setEncString(const std::string& text) {
    if (text.empty()) return fail("No valid Encrypted String Length");
    cipher = text;
  }

  // An IV of the cipher's block size; anything else keeps the default.
  void setIV(const std::string& bytes) {
    if (bytes.size() != Cipher::BLOCKSIZE) return;
    iv = bytes;
    ivSet = true;
  }

  // True means the input string is used byte for byte; false means it is hex that fromHex() must
  // decode first. It applies to the plain text of Encrypt() and to the encrypted text of
  // Decrypt().
  void setTextInput(bool text) { textInput = text; }
  void setRawOutput(bool raw) { rawOutput = raw; }
  bool hasError() const { return error; }
  const std::string& getErrorText() const { return errorText; }

  std::string Encrypt() {
    if (error) return errorText;
    if (key.empty() || plain.empty()) {
      fail("You need to set key and/or plain text");
      return errorText;
    }
    if (!encryptDone) {
      try {
        std::string input = plain;
        if (!textInput && !fromHex(plain, input)) {
          fail("Invalid hex text");
          return errorText;
        }
        setDefaultIV();
        encryption.SetKeyWithIV(bytes(key), key.size(), bytes(iv), iv.size());
        std::string out;
        // With true as second argument the source pushes the whole input through, including the
        // final padding block, before its constructor returns, so out is complete on the next
        // line. The filter and the sink belong to the objects they are attached to and are freed
        // with pump.
        CryptoPP::StringSource pump(
            input, true,
            new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(out)));
        cipher = rawOutput ? out : toHex(out);
        if (!rawOutput && cipher.size() != out.size() * 2) {
          fail("failed in char to hex conversion");
          return errorText;
        }
      } catch (const std::exception& e) {
        fail(e.what());
        return errorText;
      }
      encryptDone = true;
    }
    return cipher;
  }

  std::string Decrypt() {
    if (error) return errorText;
    if (key.empty() || cipher.empty()) {
      fail("You need to set key and/or encrypted text");
      return errorText;
    }
    if (!decryptDone) {
      try {
        std::string input = cipher;
        if (!textInput && !fromHex(cipher, input)) {
          fail("Invalid hex text");
          return errorText;
        }
        setDefaultIV();
        decryption.SetKeyWithIV(bytes(key), key.size(), bytes(iv), iv.size());
        std::string out;
        // Malformed padding or a length that is not a multiple of the block size makes Crypto++
        // throw here. A wrong key usually shows up this way too, as broken padding.
        CryptoPP::StringSource pump(
            input, true,
            new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(out)));
        plain = out;
      } catch (const std::exception& e) {
        fail(e.what());
        return errorText;
      }
      decryptDone = true;
    }
    // The decrypted bytes are kept raw and turned into hex on return, unlike the result of
    // Encrypt(), which is stored in its output form.
    return rawOutput ? plain : toHex(plain);
  }

 private:
  static const CryptoPP::byte* bytes(const std::string& s) {
    return reinterpret_cast<const CryptoPP::byte*>(s.data());
  }
  void fail(const char* text) {
    error = true;
    errorText = text;
  }
  // Marks the IV as set, so the default remains in use until setIV() replaces it or reset() clears
  // it.
  void setDefaultIV() {
    if (ivSet) return;
    iv.assign(reinterpret_cast<const char*>(kvs::kDefaultIV), sizeof(kvs::kDefaultIV));
    ivSet = true;
  }

  bool error = false;
  std::string key;
  std::string plain;
  std::string cipher;
  std::string iv;
  std::string errorText;
  typename CryptoPP::CBC_Mode<Cipher>::Encryption encryption;
  typename CryptoPP::CBC_Mode<Cipher>::Decryption decryption;
  bool decryptDone = false;
  bool encryptDone = false;
  bool ivSet = false;
  bool rawOutput = false;
  bool textInput = true;
};

// Digest counterpart of Crypt, with the same convention of returning the error text in place of a
// result. addStr() feeds the running digest piece by piece, and Encrypt() closes it once and keeps
// the outcome.
template <class Digest>
class Hash {
 public:
  void restart() {
    error = 0;
    plain.clear();
    digest.clear();
    errorText.clear();
    done = false;
    hash.Restart();
  }

  void setPlain(const std::string& text) {
    if (text.empty()) {
      error = 1;
      errorText = "No plain text specified";
      return;
    }
    plain = text;
    if (plain != text) {
      error = 1;
      errorText = "Error during plain text assign";
    }
  }

  void addStr(const std::string& text) {
    if (text.empty()) {
      error = 0;
      return;
    }
    if (error) return;
    plain += text;
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
  }

  bool hasError() const { return error != 0; }
  const std::string& getErrorText() const { return errorText; }

  std::string Encrypt() {
    if (error) return errorText;
    if (plain.empty()) {
      error = 1;
      errorText = "You need to set plain text";
      return errorText;
    }
    if (!done) {
      try {
        std::string raw(hash.DigestSize(), '\0');
        // Final() also restarts the Crypto++ object, so calling it again would give the digest of
        // no input. The done flag prevents that: repeated calls return the stored digest until
        // restart().
        hash.Final(reinterpret_cast<CryptoPP::byte*>(raw.data()));
        digest = rawOutput ? raw : toHex(raw);
        if (!rawOutput && digest.size() != raw.size() * 2) {
          error = 1;
          errorText = "failed in char to hex conversion";
          return errorText;
        }
      } catch (const std::exception& e) {
        error = 1;
        errorText = e.what();
        return "Bad Hash encrypt";
      }
      if (digest.empty()) {
        error = 1;
        errorText = "Bad Hash encrypt";
        return errorText;
      }
      done = true;
    }
    return digest;
  }

 private:
  int error = 0;
  std::string plain;
  std::string digest;
  std::string errorText;
  bool done = false;
  bool rawOutput = false;
  [[maybe_unused]] bool hexInput = false;
  Digest hash;
};

}  // namespace SpaceCrypto

/*
 * Converts between bytes and upper-case hex text, a pair of digits per byte, for the wrappers in
 * the header.
 */
#include "kvs/space_crypto.h"

namespace SpaceCrypto {

bool hexPairToByte(const char* pair, unsigned char& out) {
  out = 0;
  if (!pair) return false;
  for (int i = 0; i < 2; ++i) {
    char c = pair[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    // For "A7" this gives 10, then 10 * 16 + 7 = 167.
    out = static_cast<unsigned char>(out * 16 + v);
  }
  return true;
}

bool bytesToHex(const unsigned char* bytes, std::string& out, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return true;
}

bool hexToBytes(const char* hex, unsigned char* out, size_t n) {
  bool ok = true;
  // The call stands before "&& ok" so that later pairs are still decoded after a bad one.
  for (size_t i = 0; i < n; ++i) ok = hexPairToByte(hex + 2 * i, out[i]) && ok;
  return ok;
}

}  // namespace SpaceCrypto

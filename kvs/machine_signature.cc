/*
 * Turns the machine's Ethernet address and serial into a fixed-length text signature, and keeps a
 * process-wide list of serials. GenerateMachineSignature reads both values, hashes each through
 * md5Base64 and joins parts of the two results; with neither value it falls back to random digits.
 * The MD5 functions work on a caller's context in the order init, update, final. The serial list
 * is shared under a mutex, and ensureMachineSerials has to fill it before lastMachineSerial can
 * return anything.
 */
#include "kvs/machine_signature.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kvs/kvs_logger.h"

namespace kvs {
namespace {

std::mutex g_serialMutex;
std::vector<std::string> g_machineSerials;

// The count must lie between 1 and 31, since 0 would shift by 32, which is undefined; the rotation
// table keeps to 4 to 23.
uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

bool getMachineSerialNumbers(std::vector<std::string>& out,
                             const platform::MachineIdentitySources& sources) {
  std::string serial;
  if (!platform::readMachineSerial(sources, serial)) return false;
  out.push_back(serial);
  return true;
}

bool getLogonUserName(std::string& out) {
  if (!platform::readEffectiveUserName(out)) {
    Logger::instance().log40("KVS", "failed in getting logon user name");
    return false;
  }
  return true;
}

char hexDigitChar(int value) {
  if (value >= 0 && value <= 9) return static_cast<char>('0' + value);
  if (value >= 10 && value <= 15) return static_cast<char>('A' + value - 10);
  return 'U';
}

// Returns the encoded length, or -1 with an empty result for null or empty input. A short last
// group is padded: the single byte 0x4D gives "TQ==", and a 16-byte digest gives 24 characters.
int base64Encode(const unsigned char* bytes, size_t n, std::string& out) {
  out.clear();
  if (!bytes || n == 0) return -1;
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < n) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return static_cast<int>(out.size());
}

void md5Init(Md5Context& ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  ctx.bitCount = 0;
}

// Words are put together from single bytes, lowest first, so the result does not depend on the
// host's byte order: 01 02 03 04 becomes 0x04030201. The block is added into the state, which
// chains it to the blocks before.
void md5Transform(uint32_t state[4], const unsigned char block[64]) {
  static const uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
           (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = d;
    d = c;
    c = b;
    // Still reads the old a and b, and f was worked out before the shift, so the order of these
    // assignments matters.
    b = b + rotl(a + f + K[i] + m[g], R[i]);
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// The fill of the buffer comes from the bit count, so it must be read before the count grows: 80
// bits mean 10 bytes are waiting. Text split over several calls hashes like one piece.
void md5Update(Md5Context& ctx, const unsigned char* data, size_t length) {
  size_t used = static_cast<size_t>((ctx.bitCount / 8) % 64);
  ctx.bitCount += static_cast<uint64_t>(length) * 8;
  for (size_t i = 0; i < length; ++i) {
    ctx.buffer[used++] = data[i];
    if (used == 64) {
      md5Transform(ctx.state, ctx.buffer);
      used = 0;
    }
  }
}

// The length is saved first because padding through md5Update raises bitCount too. Padding reaches
// 56 bytes modulo 64, and the 8 length bytes complete the block: 12 bytes used take 44 of padding,
// 60 take 60 and run into a second block. The longest padding, at 56 used, is 64 bytes, exactly
// the size of kPad.
void md5Final(Md5Context& ctx, unsigned char digest[16]) {
  unsigned char lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<unsigned char>(ctx.bitCount >> (8 * i));
  static const unsigned char kPad[64] = {0x80};
  size_t used = static_cast<size_t>((ctx.bitCount / 8) % 64);
  size_t padLength = used < 56 ? 56 - used : 120 - used;
  md5Update(ctx, kPad, padLength);
  md5Update(ctx, lengthBytes, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j)
      digest[i * 4 + j] = static_cast<unsigned char>(ctx.state[i] >> (8 * j));
  }
}

bool md5Base64(const char* text, size_t length, std::string& out) {
  if (!text) return false;
  Md5Context ctx;
  md5Init(ctx);
  md5Update(ctx, reinterpret_cast<const unsigned char*>(text), length);
  unsigned char digest[16];
  md5Final(ctx, digest);
  return base64Encode(digest, sizeof(digest), out) > 0;
}

// Writes 12 lowercase hex digits and a terminator. An interface whose address cannot be read is
// passed over; on failure the buffer is left untouched.
bool getPrimaryMacText(char out[13], const platform::MachineIdentitySources& sources) {
  std::vector<std::string> interfaces;
  platform::findPrimaryEthernetInterfaces(sources, interfaces);
  // Sorted by name: the first one with a usable address is the same on every boot.
  for (const std::string& name : interfaces) {
    uint8_t mac[6];
    if (!platform::readMacAddress(sources, name, mac)) continue;
    std::snprintf(out, 13, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return true;
  }
  return false;
}

// A serial over 23 characters is refused rather than cut, as the buffer must also hold the
// terminator.
bool getPlatformSerialText(char out[24], const platform::MachineIdentitySources& sources) {
  std::string serial;
  if (!platform::readMachineSerial(sources, serial) || serial.empty() || serial.size() > 23) {
    return false;
  }
  std::memcpy(out, serial.c_str(), serial.size() + 1);
  return true;
}

// Each draw gives its decimal digits lowest first, so 507 adds 7, 0, 5. A draw of 0 adds nothing
// and the loop draws again until 32 characters are filled.
void fillRandomSignature(char buffer[kMachineSignatureSize]) {
  std::memcpy(buffer, "F000", 4);
  // A seed of our own: the C library's shared generator is not ours to reseed.
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  int pos = 4;
  while (pos < 32) {
    int draw = rand_r(&seed);
    while (draw > 0 && pos < 32) {
      buffer[pos++] = static_cast<char>('0' + draw % 10);
      draw /= 10;
    }
  }
  buffer[32] = '\0';
}

bool GenerateMachineSignature(char buffer[kMachineSignatureSize]) {
  return GenerateMachineSignature(buffer, platform::MachineIdentitySources(), nullptr);
}

// Layout: "5000", 14 characters of the address hash, 14 of the serial hash, then the terminator at
// index 32. If one value is missing, a fixed text is hashed in its place, so the signature changes
// once that value becomes readable. The random fallback begins with "F000" instead, and the flag
// is set before it returns.
bool GenerateMachineSignature(char buffer[kMachineSignatureSize],
                              const platform::MachineIdentitySources& sources,
                              bool* allSourcesRead) {
  std::memset(buffer, 0, kMachineSignatureSize);
  char mac[13] = {};
  char serial[24] = {};
  bool haveMac = getPrimaryMacText(mac, sources);
  bool haveSerial = getPlatformSerialText(serial, sources);
  if (allSourcesRead) *allSourcesRead = haveMac && haveSerial;
  if (!haveMac && !haveSerial) {
    fillRandomSignature(buffer);
    return true;
  }
  const char* macText = haveMac ? mac : kEmptyIdentityValue;
  const char* serialText = haveSerial ? serial : kEmptyIdentityValue;
  buffer[0] = hexDigitChar(5);
  std::memcpy(buffer + 1, "000", 3);
  std::string encoded;
  md5Base64(macText, std::strlen(macText), encoded);
  std::memcpy(buffer + 4, encoded.data(), 14);
  md5Base64(serialText, std::strlen(serialText), encoded);
  std::memcpy(buffer + 18, encoded.data(), 14);
  buffer[32] = '\0';
  return true;
}

// The mutex is held across the read, so two first callers cannot both append. A failed read leaves
// the list empty, and the next call tries again.
bool ensureMachineSerials() {
  std::lock_guard guard(g_serialMutex);
  if (!g_machineSerials.empty()) return true;
  return getMachineSerialNumbers(g_machineSerials);
}

// Does not fill the list itself: false means no serial has been stored yet.
bool lastMachineSerial(std::string& out) {
  std::lock_guard guard(g_serialMutex);
  if (g_machineSerials.empty()) return false;
  out = g_machineSerials.back();
  return true;
}

}  // namespace kvs

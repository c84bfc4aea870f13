/*
 * Holds the shared text values and the conversions between UTF-8 and UTF-16. A UnicodeString is a
 * counted reference to an immutable ByteRunValue, so copying a text copies no bytes. The functions
 * in kConverter report through return codes, and decodeInto and encodeTo turn a nonzero code into
 * a DkErrException. Malformed UTF-8 is not an error at that level: it decodes to an empty text.
 */
#include "dictionary/text.h"

#include <vector>

namespace dravik_private {

int gDefaultEncoding = -1;

ByteRunValue::ByteRunValue(const void* bytes, uint32_t length) : length_(length) {
  if (length_) {
    bytes_ = new uint8_t[length_];
    std::memcpy(bytes_, bytes, length_);
  }
}

ByteRunValue::~ByteRunValue() { delete[] bytes_; }

// A new value starts with a count of 0, so this reference is what brings it to 1.
UnicodeString::UnicodeString(ByteRunValue* value) : value_(value) { value_->addRef(); }

// Created on first use, so static objects elsewhere can use it whatever their order of
// construction. Its own reference keeps the value alive when other empty texts go.
const UnicodeString& UnicodeString::empty() {
  static const UnicodeString instance(new ByteRunValue(nullptr, 0));
  return instance;
}

UnicodeString::UnicodeString() : UnicodeString(empty()) {}

// The temporary owns the new value until the copy constructor has added its own reference; its end
// then brings the count back to 1.
UnicodeString::UnicodeString(const void* bytes, uint32_t byteLength)
    : UnicodeString(byteLength ? UnicodeString(new ByteRunValue(bytes, byteLength)) : empty()) {}

UnicodeString::UnicodeString(const char16_t* units, uint32_t unitCount)
    : UnicodeString(static_cast<const void*>(units), uint32_t(unitCount * 2u)) {}

UnicodeString::UnicodeString(const UnicodeString& other) : value_(other.value_) {
  value_->addRef();
}

UnicodeString& UnicodeString::operator=(const UnicodeString& other) {
  if (value_ != other.value_) {
    // The new reference is taken before the old one is given up, and an equal value is skipped, so
    // self-assignment cannot free the value in use.
    other.value_->addRef();
    value_->release();
    value_ = other.value_;
  }
  return *this;
}

UnicodeString::~UnicodeString() { value_->release(); }

std::u16string UnicodeString::toU16() const {
  std::u16string s(unitCount(), u'\0');
  if (!s.empty()) std::memcpy(s.data(), bytes(), s.size() * 2);
  return s;
}

// The lead byte gives the length and the first bits, and continuation bytes add six bits apiece:
// E2 82 AC goes 0x2, 0x82, 0x20AC. On failure the output may hold the units decoded before the bad
// byte, so callers must check the result.
bool utf8ToUtf16(const uint8_t* b, size_t n, std::u16string* out) {
  out->clear();
  size_t i = 0;
  while (i < n) {
    uint8_t c = b[i];
    uint32_t cp;
    size_t len;
    uint32_t min;
    if (c < 0x80) {
      out->push_back(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // The minimum for the length catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into two surrogates: 0x1F600 leaves 0xF600, which gives D83D
      // and DE00.
      cp -= 0x10000;
      out->push_back(char16_t(0xD800 + (cp >> 10)));
      out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(char16_t(cp));
    }
    i += len;
  }
  return true;
}

namespace {

// Calls f(codepoint) for each character; lone surrogates and NUL come out as U+FFFD.
template <typename F>
void forEachCodePoint(const char16_t* u, size_t n, F f) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) {
      c = 0xFFFD;
    }
    f(c);
  }
}

size_t utf8Encode(uint32_t c, uint8_t out[4]) {
  if (c < 0x80) {
    out[0] = uint8_t(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = uint8_t(0xC0 | (c >> 6));
    out[1] = uint8_t(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = uint8_t(0xE0 | (c >> 12));
    out[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
    out[2] = uint8_t(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = uint8_t(0xF0 | (c >> 18));
  out[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
  out[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
  out[3] = uint8_t(0x80 | (c & 0x3F));
  return 4;
}

// Every encoding word maps to UTF-8 on this system, so the word is accepted and not consulted.
int convDecodedLength(const uint8_t* bytes, size_t byteCount, size_t* unitCount, const int*) {
  std::u16string s;
  *unitCount = utf8ToUtf16(bytes, byteCount, &s) ? s.size() : 0;
  return 0;
}

int convDecode(const uint8_t* bytes, size_t byteCount, char16_t* units, size_t capacity,
               const int*) {
  std::u16string s;
  // Agrees with convDecodedLength, which reports 0 units for the same malformed input.
  if (!utf8ToUtf16(bytes, byteCount, &s)) return 0;
  if (s.size() > capacity) return int(dravik::kDkErrParm);
  if (!s.empty()) std::memcpy(units, s.data(), s.size() * 2);
  return 0;
}

int convEncodedLength(const char16_t* units, size_t unitCount, size_t* byteCount, const int*) {
  size_t total = 0;
  uint8_t tmp[4];
  // The total gains one byte for a terminator, which convEncode neither writes nor counts.
  if (units) forEachCodePoint(units, unitCount, [&](uint32_t c) { total += utf8Encode(c, tmp); });
  *byteCount = total + 1;
  return 0;
}

int convEncode(const char16_t* units, size_t unitCount, uint8_t* bytes, size_t capacity,
               size_t* byteCount, const int*) {
  size_t used = 0;
  if (units && bytes) {
    bool full = false;
    forEachCodePoint(units, unitCount, [&](uint32_t c) {
      uint8_t tmp[4];
      size_t n = utf8Encode(c, tmp);
      // Once a character does not fit, shorter ones after it are skipped too, so the output is a
      // true prefix of the text.
      if (full || capacity - used < n) {
        full = true;  // never split a character
        return;
      }
      std::memcpy(bytes + used, tmp, n);
      used += n;
    });
  }
  *byteCount = used;
  return 0;
}

const TextConverter kConverter = {convDecodedLength, convDecode, convEncodedLength, convEncode};

}  // namespace

const TextConverter& textConverter() { return kConverter; }

std::string utf16ToUtf8(const char16_t* units, size_t unitCount) {
  std::string out;
  uint8_t tmp[4];
  forEachCodePoint(units, unitCount, [&](uint32_t c) {
    size_t n = utf8Encode(c, tmp);
    out.append(reinterpret_cast<const char*>(tmp), n);
  });
  return out;
}

void decodeInto(const uint8_t* bytes, size_t byteCount, GrowBuffer<char16_t>& out,
                const int* encoding) {
  size_t n = 0;
  int rc = kConverter.decodedLength(bytes, byteCount, &n, encoding);
  if (rc) throw DkErrException(uint32_t(rc));
  // The length must be set before decoding, since this reserves the room that decode is given as
  // its capacity.
  out.setLength(n);
  rc = kConverter.decode(bytes, byteCount, out.data(), out.capacity(), encoding);
  if (rc) throw DkErrException(uint32_t(rc));
}

size_t encodeTo(const char16_t* units, size_t unitCount, char* out, size_t size,
                const int* encoding) {
  if (!out) throw DkErrException(dravik::kDkErrBuff);
  // Must precede the encode call, where size - 1 would wrap to a huge capacity. One byte is kept
  // for the terminator: with size 4, "a" followed by a three-byte character writes just "a".
  if (size == 0) return 0;
  size_t written = 0;
  int rc = kConverter.encode(units, unitCount, reinterpret_cast<uint8_t*>(out), size - 1, &written,
                             encoding);
  if (rc) throw DkErrException(uint32_t(rc));
  out[written] = '\0';
  return written;
}

UnicodeString textFromEncoded(const uint8_t* bytes, size_t byteCount, const int* encoding) {
  // UTF-8 never yields more units than it has bytes, four bytes giving at most two units, so this
  // buffer does not have to grow.
  GrowBuffer<char16_t> tmp(byteCount ? byteCount : 1);
  decodeInto(bytes, byteCount, tmp, encoding);
  return UnicodeString(tmp.data(), uint32_t(tmp.length()));
}

}  // namespace dravik_private

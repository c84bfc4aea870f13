// Helpers shared by the dictionary tests: fixture paths and a writer of binary dictionaries.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "tests/support/test_files.h"

namespace dktest {

// Without the variable the current directory is used, so the tests then have to be started from
// the top of the source tree.
inline std::string sourceDir() {
  const char* s = std::getenv("TRELL_SOURCE_DIR");
  return s ? s : ".";
}

inline std::string fixture(const std::string& name) {
  return sourceDir() + "/tests/fixtures/dictionary/" + name;
}

// The stream is binary and the string carries its length, so zero bytes in binary dictionaries
// arrive unchanged. Calling this again on the same dictionary adds to what is loaded.
inline void loadBytes(dravik::Dictionary& d, const std::string& bytes) {
  std::istringstream in(bytes, std::ios::in | std::ios::binary);
  d.load(in);
}

// The text a lookup gives, as UTF-8.
inline std::string text(const dravik::Dictionary& d, const char* key) {
  return dravik::toUtf8(d.lookup(key));
}

// Writes integers in a chosen byte order.
class Bytes {
 public:
  // The byte order is fixed for the life of the writer. Each write returns the writer itself, so
  // calls can be chained in the order of the layout.
  explicit Bytes(bool bigEndian = false) : big_(bigEndian) {}
  Bytes& u8(uint8_t v) {
    s_.push_back(char(v));
    return *this;
  }
  // 0x1234 is written as 34 12, or as 12 34 when big-endian.
  Bytes& u16(uint16_t v) {
    return big_ ? u8(uint8_t(v >> 8)).u8(uint8_t(v)) : u8(uint8_t(v)).u8(uint8_t(v >> 8));
  }
  // Orders the two halves here and leaves the bytes within each half to u16, so 0x12345678 becomes
  // 78 56 34 12 in little-endian order.
  Bytes& u32(uint32_t v) {
    return big_ ? u16(uint16_t(v >> 16)).u16(uint16_t(v)) : u16(uint16_t(v)).u16(uint16_t(v >> 16));
  }
  // Appended as it is, untouched by the byte order.
  Bytes& raw(const std::string& b) {
    s_ += b;
    return *this;
  }
  Bytes& utf16(const std::u16string& t) {
    for (char16_t u : t) u16(u);
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  bool big_;
  std::string s_;
};

// Keys of ten or more bytes are sampled with a step of n / 5, so a key of 12 bytes uses every
// second one. For "/a" the steps are 47, then (47 * 32 + 97) % 1021 = 580. The remainder keeps the
// result below 1021, so it fits 16 bits, and the empty key gives 0.
inline uint16_t hashOf(const std::string& key) {
  size_t n = key.size();
  if (!n) return 0;
  size_t step = n >= 5 ? n / 5 : 1;
  uint32_t h = 0;
  for (size_t i = 0; i < n; i += step) h = (h * 32 + uint8_t(key[i])) % 1021;
  return uint16_t(h);
}

// Every field of a version-2 page, filled consistently by make() and then open to damage.
struct V2 {
  bool big = false;
  int8_t minor = 1;
  std::string name = "t";
  // Stored apart from name, so a test can make the two disagree.
  uint32_t nameLength = 1;
  uint32_t base = 0;
  // 'N' makes bytes() leave out the key data and the buckets; any other value keeps them.
  char keysFlag = 'Y';
  uint32_t count = 0, live = 0;
  uint32_t keySize = 0, valueSize = 0;
  std::vector<uint32_t> keyOffsets, valueOffsets;
  std::vector<uint16_t> keyLengths, valueLengths;
  std::string keyBytes;
  std::u16string valueUnits;
  std::vector<uint16_t> buckets;
  // lists[b] holds the indexes of the entries whose key hashes to buckets[b], and listCounts[b] is
  // its length.
  std::vector<std::vector<uint32_t>> lists;
  std::vector<uint32_t> listCounts;
  uint32_t extraCount = 0, extraSize = 0;
  std::vector<uint32_t> extraEntry, extraOffsets;
  std::vector<uint16_t> extraLengths;
  std::u16string extraUnits;

  static V2 make(const std::vector<std::pair<std::string, std::u16string>>& entries,
                 bool big = false) {
    V2 v;
    v.big = big;
    v.count = v.live = uint32_t(entries.size());
    for (uint32_t i = 0; i < entries.size(); ++i) {
      // Offsets are taken before the text is appended, so each one marks where its own entry
      // starts.
      v.keyOffsets.push_back(uint32_t(v.keyBytes.size()));
      v.keyLengths.push_back(uint16_t(entries[i].first.size()));
      v.keyBytes += entries[i].first;
      // Value offsets and lengths are in bytes, two per unit: after u"alpha" the next value starts
      // at 10.
      v.valueOffsets.push_back(uint32_t(v.valueUnits.size() * 2));
      v.valueLengths.push_back(uint16_t(entries[i].second.size() * 2));
      v.valueUnits += entries[i].second;
      uint16_t h = hashOf(entries[i].first);
      size_t b = 0;
      while (b < v.buckets.size() && v.buckets[b] != h) ++b;
      // Each hash gets one bucket, in order of first appearance, and keys with the same hash share
      // its list.
      if (b == v.buckets.size()) {
        v.buckets.push_back(h);
        v.lists.emplace_back();
      }
      v.lists[b].push_back(i);
    }
    // Counted after the loop, once the lists are complete.
    for (auto& l : v.lists) v.listCounts.push_back(uint32_t(l.size()));
    v.keySize = uint32_t(v.keyBytes.size());
    v.valueSize = uint32_t(v.valueUnits.size() * 2);
    return v;
  }

  // Writes the fields in the fixed order of the layout and checks nothing, so damaged values go
  // out exactly as they were set.
  std::string bytes() const {
    Bytes b(big);
    b.raw("Qlexeme Binary Format").u8(2).u8(uint8_t(minor)).u8(0);
    // The byte-order field is present only from minor version 1 on.
    if (minor >= 1) b.u8(big ? 1 : 0);
    b.u32(nameLength).raw(name).u32(base).u8(uint8_t(keysFlag)).u32(count).u32(live);
    bool keys = keysFlag != 'N';
    b.u32(uint32_t(buckets.size()));
    if (keys) b.u32(keySize);
    b.u32(valueSize);
    if (keys) {
      for (auto o : keyOffsets) b.u32(o);
      for (auto l : keyLengths) b.u16(l);
    }
    for (auto o : valueOffsets) b.u32(o);
    for (auto l : valueLengths) b.u16(l);
    if (keys) b.raw(keyBytes);
    b.utf16(valueUnits);
    if (keys) {
      // All hashes come first, then all counts, then the lists themselves.
      for (auto n : buckets) b.u16(n);
      for (auto c : listCounts) b.u32(c);
      for (auto& l : lists)
        for (auto i : l) b.u32(i);
    }
    b.u32(extraCount);
    // The size and the entry numbers are written only for a non-zero count. The arrays after them
    // are written in any case and add no bytes while they are empty.
    if (extraCount) {
      b.u32(extraSize);
      for (auto e : extraEntry) b.u32(e);
    }
    for (auto o : extraOffsets) b.u32(o);
    for (auto l : extraLengths) b.u16(l);
    b.utf16(extraUnits);
    return b.str();
  }
};

}  // namespace dktest

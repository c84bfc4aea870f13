// Hash-table items (keys and entries), the dictionary hash, and the value escapes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "dictionary/text.h"

namespace dravik_private {

constexpr uint32_t kBucketCount = 1021;

// Samples at most nine bytes: every (n / 5)-th byte once the key has five or more.
uint32_t dictionaryHash(const uint8_t* bytes, size_t n, uint32_t modulus);

// Backslash and caret escapes, then #{name} and #{U+XXXX} references.
std::u16string processEscapes(const char16_t* units, size_t n);
std::u16string expandReferences(const std::u16string& text);
inline std::u16string processValue(const char16_t* units, size_t n) {
  return expandReferences(processEscapes(units, n));
}

class HashItem {
 public:
  HashItem() = default;
  HashItem(const HashItem&) : next(nullptr) {}
  HashItem& operator=(const HashItem&) = delete;
  virtual ~HashItem() = default;

  virtual uint32_t write(std::ostream& out, bool binary) const = 0;
  virtual uint32_t writeKey(std::ostream& out, bool binary) const { return write(out, binary); }
  virtual uint32_t writeValue(std::ostream& out, bool binary) const { return write(out, binary); }
  virtual uint32_t hash(uint32_t modulus) const = 0;
  virtual bool equals(const HashItem& other) const = 0;

  HashItem* next = nullptr;
};

class ByteRunKey : public HashItem {
 public:
  ByteRunKey() = default;
  // A view when copy is false (the bytes must outlive the key), otherwise an own copy.
  ByteRunKey(const uint8_t* bytes, uint32_t count, bool copy);
  ByteRunKey(const ByteRunKey& other);
  ~ByteRunKey() override;

  uint32_t write(std::ostream& out, bool binary) const override;
  uint32_t hash(uint32_t modulus) const override;
  bool equals(const HashItem& other) const override;

  const uint8_t* keyBytes() const { return bytes_; }
  uint32_t keyCount() const { return count_; }

 private:
  const uint8_t* bytes_ = nullptr;
  uint32_t count_ = 0;
  bool owns_ = false;
};

class DictionaryEntry : public ByteRunKey {
 public:
  DictionaryEntry(const ByteRunKey& key, const UnicodeString& value);

  // The key's write, then the value's (text form, or UTF-16 / encoded bytes when binary).
  uint32_t write(std::ostream& out, bool binary, const int* encoding) const;
  uint32_t write(std::ostream& out, bool binary) const override {
    return write(out, binary, nullptr);
  }
  uint32_t writeKey(std::ostream& out, bool binary) const override {
    return ByteRunKey::write(out, binary);
  }
  uint32_t writeValue(std::ostream& out, bool binary) const override {
    return writeValue(out, binary, nullptr, 1);
  }
  uint32_t writeValue(std::ostream& out, bool binary, const int* encoding, int machineOrder) const;

  const UnicodeString& value() const { return value_; }

 private:
  UnicodeString value_;
};

}  // namespace dravik_private

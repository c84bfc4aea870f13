// Reference-counted UTF-16 texts, growable buffers and the text conversions under them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dictionary/dk_error.h"

namespace dravik_private {

// Deletes itself when the last reference goes. Counts are atomic because looked-up texts are
// shared between threads.
class RefCountObj {
 public:
  RefCountObj() = default;
  RefCountObj(const RefCountObj&) = delete;
  RefCountObj& operator=(const RefCountObj&) = delete;
  virtual ~RefCountObj() = default;

  RefCountObj* addRef() {
    refCount_.fetch_add(1, std::memory_order_relaxed);
    return this;
  }
  void release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  bool isShared() const { return refCount_.load(std::memory_order_acquire) > 1; }

 private:
  std::atomic<int> refCount_{0};
};

// An owned copy of a run of bytes.
class ByteRunValue : public RefCountObj {
 public:
  ByteRunValue(const void* bytes, uint32_t length);
  ~ByteRunValue() override;

  uint32_t length() const { return length_; }
  const uint8_t* bytes() const { return bytes_; }

 private:
  uint32_t length_ = 0;
  uint8_t* bytes_ = nullptr;
};

// UTF-16 units in machine order, no terminator, shared on copy.
class UnicodeString {
 public:
  UnicodeString();  // the process-wide empty text
  UnicodeString(const void* bytes, uint32_t byteLength);
  UnicodeString(const char16_t* units, uint32_t unitCount);
  UnicodeString(const UnicodeString& other);
  UnicodeString& operator=(const UnicodeString& other);
  ~UnicodeString();

  uint32_t unitCount() const { return value_->length() / 2; }
  uint32_t byteLength() const { return value_->length(); }
  const uint8_t* bytes() const { return value_->bytes(); }
  char16_t unitAt(uint32_t i) const {
    char16_t u;
    std::memcpy(&u, value_->bytes() + size_t(i) * 2, 2);
    return u;
  }
  std::u16string toU16() const;
  bool sharesValueWith(const UnicodeString& other) const { return value_ == other.value_; }

  static const UnicodeString& empty();

 private:
  explicit UnicodeString(ByteRunValue* value);
  ByteRunValue* value_;
};

// Growable array of bytes or UTF-16 units. Growth multiplies the capacity by 1.5 but always
// by at least one element, so capacities of 0 and 1 grow too.
template <typename T>
class GrowBuffer {
 public:
  explicit GrowBuffer(size_t initialCapacity)
      : data_(initialCapacity ? new T[initialCapacity] : nullptr), capacity_(initialCapacity) {}

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }
  size_t length() const { return length_; }
  void clear() { length_ = 0; }
  void setLength(size_t n) {
    reserve(n);
    length_ = n;
  }
  void reserve(size_t needed) {
    if (needed <= capacity_) return;
    size_t cap = capacity_;
    while (cap < needed) {
      size_t next = cap + cap / 2;
      cap = next > cap ? next : cap + 1;
    }
    std::unique_ptr<T[]> grown(new T[cap]);
    if (length_) std::memcpy(grown.get(), data_.get(), length_ * sizeof(T));
    data_ = std::move(grown);
    capacity_ = cap;
  }
  void append(T v) {
    reserve(length_ + 1);
    data_[length_++] = v;
  }
  void append(const T* v, size_t n) {
    if (!n) return;
    reserve(length_ + n);
    std::memcpy(data_.get() + length_, v, n * sizeof(T));
    length_ += n;
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

// Encoding words: null means gDefaultEncoding, 1 is UTF-8, anything else (and -1) the system's
// default text encoding, which is UTF-8 here as well.
extern int gDefaultEncoding;

struct TextConverter {
  int (*decodedLength)(const uint8_t* bytes, size_t byteCount, size_t* unitCount,
                       const int* encoding);
  int (*decode)(const uint8_t* bytes, size_t byteCount, char16_t* units, size_t capacity,
                const int* encoding);
  int (*encodedLength)(const char16_t* units, size_t unitCount, size_t* byteCount,
                       const int* encoding);
  int (*encode)(const char16_t* units, size_t unitCount, uint8_t* bytes, size_t capacity,
                size_t* byteCount, const int* encoding);
};

const TextConverter& textConverter();

// Throwing wrappers. decodeInto replaces the buffer's contents with the decoded units.
void decodeInto(const uint8_t* bytes, size_t byteCount, GrowBuffer<char16_t>& out,
                const int* encoding);
// Writes at most size - 1 bytes and a NUL; 'BUFF' when out is null. Size 0 writes nothing.
size_t encodeTo(const char16_t* units, size_t unitCount, char* out, size_t size,
                const int* encoding);
// A text from bytes in an encoding.
UnicodeString textFromEncoded(const uint8_t* bytes, size_t byteCount, const int* encoding);

// Strict UTF-8 to UTF-16: false for malformed input (overlong, surrogate, truncated, too large).
bool utf8ToUtf16(const uint8_t* bytes, size_t byteCount, std::u16string* out);
// UTF-16 to UTF-8; lone surrogates and NUL become U+FFFD.
std::string utf16ToUtf8(const char16_t* units, size_t unitCount);

}  // namespace dravik_private

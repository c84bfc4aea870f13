// The paged binary table filled by version-2 dictionary files and by text lines loaded after one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dictionary/entries.h"
#include "dictionary/text.h"

namespace dravik_private {

// Reads a file image front to back; every read is checked against the bytes present.
class ByteCursor {
 public:
  ByteCursor(const uint8_t* data, size_t size, bool bigEndian)
      : data_(data), size_(size), bigEndian_(bigEndian) {}

  uint64_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }
  void setBigEndian(bool big) { bigEndian_ = big; }
  bool bytes(size_t n, const uint8_t** out);
  bool u8(uint8_t* v);
  bool u16(uint16_t* v);
  bool u32(uint32_t* v);
  // n elements of the given size are present.
  bool has(uint64_t count, uint64_t elementSize) const {
    return count <= remaining() / elementSize;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool bigEndian_;
};

class FastArray : public RefCountObj {
 public:
  struct Page {
    uint32_t count = 0;
    uint32_t live = 0;
    uint32_t listedBuckets = 0;
    uint32_t extraCount = 0;
    uint32_t base = 0;
    uint32_t keySize = 0, valueSize = 0, extraSize = 0;
    bool hasKeys = true;
    std::vector<uint32_t> keyOffsets;
    std::vector<uint16_t> keyLengths;
    std::vector<uint32_t> valueOffsets;
    std::vector<uint16_t> valueLengths;
    std::vector<uint32_t> extraOffsets;
    std::vector<uint16_t> extraLengths;
    std::vector<uint8_t> keyBytes, valueBytes, extraBytes;
    // Own copies, for entries added or replaced after loading; never aliases of another page.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> ownValues, ownKeys, ownExtras;
    std::vector<uint16_t> bucketNumbers;
    std::vector<uint32_t> extraEntry;  // ascending
    std::vector<bool> dead;
  };

  static constexpr uint32_t kAddedPerPage = 100;
  static constexpr uint32_t kMaxEntries = 0x7FFFFFFF;

  FastArray() = default;

  // -1 when absent.
  int32_t find(const uint8_t* key, size_t length) const;
  // A new text; the empty text when the index is not live or out of range.
  UnicodeString valueAt(int64_t index) const;
  int32_t addOrReplace(const uint8_t* key, size_t keyLength, const UnicodeString& value,
                       const UnicodeString* extra = nullptr);

  // Reads one version-2 body (after the header) from the cursor. False when it is malformed:
  // the table is then unchanged.
  bool loadVersion2(ByteCursor& in, bool swapped, std::unique_ptr<char[]>* name);

  uint32_t totalEntries() const { return total_; }
  uint32_t liveEntries() const { return live_; }
  size_t pageCount() const { return pages_.size(); }
  const std::vector<uint32_t>& bucket(uint32_t b) const { return buckets_[b]; }

 private:
  const Page* pageOf(uint32_t index, uint32_t* local) const;
  Page* pageOf(uint32_t index, uint32_t* local) {
    return const_cast<Page*>(static_cast<const FastArray*>(this)->pageOf(index, local));
  }
  static void keyOf(const Page& p, uint32_t k, const uint8_t** bytes, size_t* length);
  static void valueOf(const Page& p, uint32_t k, const uint8_t** bytes, size_t* length);
  static void setOwnValue(Page& p, uint32_t k, const uint8_t* bytes, size_t length);
  void replaceExtra(Page& p, uint32_t k, const UnicodeString& extra);

  [[maybe_unused]] uint8_t flag_ = 1;  // not consulted by reading
  int32_t currentPage_ = -1;
  uint32_t total_ = 0;
  uint32_t live_ = 0;
  std::array<std::vector<uint32_t>, kBucketCount> buckets_;
  std::vector<std::unique_ptr<Page>> pages_;
};

}  // namespace dravik_private

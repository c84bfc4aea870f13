/*
 * Keeps dictionary entries in pages and finds them through hash buckets that hold entry indexes.
 * An index is the page's base plus the position inside the page, so pages must stay sorted by base
 * and entries must keep their places; merged ones are marked dead, not removed. Loaded pages read
 * keys and values from shared blocks, and a separately owned copy, where present, takes
 * precedence. loadVersion2 checks a page completely before linking it, while addOrReplace appends
 * to pages of its own or changes a value in place.
 */
#include "dictionary/fast_array.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dravik_private {

// The other reads go through here. Comparing with remaining() avoids a sum that could overflow,
// and a refused read leaves the position unchanged. The pointer refers to the cursor's data, not
// to a copy.
bool ByteCursor::bytes(size_t n, const uint8_t** out) {
  if (n > remaining()) return false;
  *out = data_ + pos_;
  pos_ += n;
  return true;
}

bool ByteCursor::u8(uint8_t* v) {
  const uint8_t* p;
  if (!bytes(1, &p)) return false;
  *v = *p;
  return true;
}

// Assembling from single bytes needs no alignment and does not depend on the machine: 0x12 0x34
// reads as 0x1234 in big-endian mode and 0x3412 otherwise.
bool ByteCursor::u16(uint16_t* v) {
  const uint8_t* p;
  if (!bytes(2, &p)) return false;
  *v = bigEndian_ ? uint16_t((p[0] << 8) | p[1]) : uint16_t(p[0] | (p[1] << 8));
  return true;
}

bool ByteCursor::u32(uint32_t* v) {
  const uint8_t* p;
  if (!bytes(4, &p)) return false;
  *v = bigEndian_ ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                  : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                        (uint32_t(p[3]) << 24);
  return true;
}

namespace {

template <typename T>
bool readArray(ByteCursor& in, uint32_t count, std::vector<T>* out) {
  // Tested before the resize, so a count the input cannot back is refused before memory is
  // reserved for it.
  if (!in.has(count, sizeof(T))) return false;
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    bool ok;
    if constexpr (sizeof(T) == 2) {
      ok = in.u16(&(*out)[i]);
    } else {
      ok = in.u32(&(*out)[i]);
    }
    if (!ok) return false;
  }
  return true;
}

// Copies the bytes, so the page does not depend on the input buffer after loading.
bool readBlock(ByteCursor& in, uint32_t size, std::vector<uint8_t>* out) {
  const uint8_t* p;
  if (!in.bytes(size, &p)) return false;
  out->assign(p, p + size);
  return true;
}

// Swaps the bytes of each pair; an odd last byte stays as it is.
void swapUnits(std::vector<uint8_t>& block) {
  for (size_t i = 0; i + 1 < block.size(); i += 2) std::swap(block[i], block[i + 1]);
}

// Every run lies inside its block, in 64-bit arithmetic.
template <typename Len>
bool runsInside(const std::vector<uint32_t>& offsets, const std::vector<Len>& lengths,
                uint64_t blockSize) {
  for (size_t i = 0; i < offsets.size(); ++i)
    if (uint64_t(offsets[i]) + lengths[i] > blockSize) return false;
  return true;
}

}  // namespace

// The first page with a base above index follows the wanted one: with bases 0, 100 and 150, index
// 120 gives the page at 100 and local 20. The count test refuses an index past the end of that
// page.
const FastArray::Page* FastArray::pageOf(uint32_t index, uint32_t* local) const {
  auto it =
      std::upper_bound(pages_.begin(), pages_.end(), index,
                       [](uint32_t i, const std::unique_ptr<Page>& p) { return i < p->base; });
  if (it == pages_.begin()) return nullptr;
  const Page* p = (it - 1)->get();
  if (index - p->base >= p->count) return nullptr;
  *local = index - p->base;
  return p;
}

// An owned key reports the size of its vector, because keyLengths is capped at 0xFFFF. A page
// without keys yields null and 0.
void FastArray::keyOf(const Page& p, uint32_t k, const uint8_t** bytes, size_t* length) {
  if (k < p.ownKeys.size() && p.ownKeys[k] && p.keyLengths[k] != 0) {
    *bytes = p.ownKeys[k]->data();
    *length = p.ownKeys[k]->size();
    return;
  }
  if (!p.hasKeys || k >= p.keyOffsets.size()) {
    *bytes = nullptr;
    *length = 0;
    return;
  }
  *bytes = p.keyBytes.data() + p.keyOffsets[k];
  *length = p.keyLengths[k];
}

// k must be below the page's count: ownValues is indexed without a test, and loading has already
// checked the block's runs.
void FastArray::valueOf(const Page& p, uint32_t k, const uint8_t** bytes, size_t* length) {
  if (p.ownValues[k]) {
    *bytes = p.ownValues[k]->data();
    *length = p.ownValues[k]->size();
    return;
  }
  *bytes = p.valueBytes.data() + p.valueOffsets[k];
  *length = p.valueLengths[k];
}

// bytes may point into the value being replaced: memmove allows overlap, and the longer case
// builds the new vector before the old one is released. The shared block is left untouched.
void FastArray::setOwnValue(Page& p, uint32_t k, const uint8_t* bytes, size_t length) {
  auto& own = p.ownValues[k];
  // Replacing in place is only safe in memory the entry owns alone.
  if (own && length <= own->size()) {
    // An empty value may have no storage at all, and memmove takes no null pointer.
    if (length) std::memmove(own->data(), bytes, length);
    own->resize(length);
  } else {
    own = std::make_unique<std::vector<uint8_t>>(bytes, bytes + length);
  }
  // Only this field is capped; valueOf takes the full length from the owned vector.
  p.valueLengths[k] = uint16_t(std::min<size_t>(length, 0xFFFF));
}

// Returns the entry's index, or -1 when no live entry has the key. The hash only selects the
// bucket, so length and bytes are compared in full.
int32_t FastArray::find(const uint8_t* key, size_t length) const {
  uint32_t b = dictionaryHash(key, length, kBucketCount);
  for (uint32_t index : buckets_[b]) {
    uint32_t k;
    const Page* p = pageOf(index, &k);
    if (!p || p->dead[k]) continue;
    const uint8_t* bytes;
    size_t n;
    keyOf(*p, k, &bytes, &n);
    if (n == length && (n == 0 || std::memcmp(bytes, key, n) == 0)) return int32_t(index);
  }
  return -1;
}

// The wide signed type lets the -1 of a failed find be passed straight in; it yields the empty
// text, as do dead entries and indexes past the end.
UnicodeString FastArray::valueAt(int64_t index) const {
  if (index < 0 || index >= int64_t(total_)) return UnicodeString::empty();
  uint32_t k;
  const Page* p = pageOf(uint32_t(index), &k);
  if (!p || p->dead[k]) return UnicodeString::empty();
  const uint8_t* bytes;
  size_t n;
  valueOf(*p, k, &bytes, &n);
  return UnicodeString(static_cast<const void*>(bytes), uint32_t(n));
}

// Only some entries have an extra, so extraEntry lists their local numbers in ascending order and
// the other extra arrays run parallel to it. With {2, 7} and k = 5, the new slot is j = 1 and the
// list becomes {2, 5, 7}.
void FastArray::replaceExtra(Page& p, uint32_t k, const UnicodeString& extra) {
  auto it = std::lower_bound(p.extraEntry.begin(), p.extraEntry.end(), k);
  // Taken as a number because the insert below invalidates the iterator.
  size_t j = size_t(it - p.extraEntry.begin());
  const uint8_t* bytes = extra.bytes();
  size_t n = extra.byteLength();
  if (it == p.extraEntry.end() || *it != k) {
    // Kept in entry order so that the binary search keeps working.
    p.extraEntry.insert(it, k);
    p.extraOffsets.insert(p.extraOffsets.begin() + std::ptrdiff_t(j), 0);
    p.extraLengths.insert(p.extraLengths.begin() + std::ptrdiff_t(j), 0);
    p.ownExtras.insert(p.ownExtras.begin() + std::ptrdiff_t(j), nullptr);
    ++p.extraCount;
  }
  auto& own = p.ownExtras[j];
  if (own && n <= own->size()) {
    // An empty run may have no storage at all, and memmove takes no null pointer.
    if (n) std::memmove(own->data(), bytes, n);
    own->resize(n);
  } else {
    own = std::make_unique<std::vector<uint8_t>>(bytes, bytes + n);
  }
  p.extraLengths[j] = uint16_t(std::min<size_t>(n, 0xFFFF));
}

// Replacing keeps the entry's index, and a null extra leaves any existing one alone. Returns -1
// only when a new key meets a full table, so known keys can still be changed at the limit.
int32_t FastArray::addOrReplace(const uint8_t* key, size_t keyLength, const UnicodeString& value,
                                const UnicodeString* extra) {
  int32_t found = find(key, keyLength);
  if (found >= 0) {
    uint32_t k;
    Page* p = pageOf(uint32_t(found), &k);
    setOwnValue(*p, k, value.bytes(), value.byteLength());
    if (extra) replaceExtra(*p, k, *extra);
    return found;
  }
  if (total_ >= kMaxEntries) return -1;
  // The new page starts at total_, directly after the last index in use, which keeps the bases
  // ascending for pageOf.
  if (currentPage_ < 0 || pages_[size_t(currentPage_)]->count >= kAddedPerPage) {
    auto page = std::make_unique<Page>();
    page->base = total_;
    pages_.push_back(std::move(page));
    currentPage_ = int32_t(pages_.size() - 1);
  }
  Page& p = *pages_[size_t(currentPage_)];
  // The per-entry arrays are all indexed by k and must grow together. The value slots must exist
  // before setOwnValue is called, since it writes to them.
  uint32_t k = p.count++;
  ++p.live;
  p.keyOffsets.push_back(0);
  p.keyLengths.push_back(uint16_t(std::min<size_t>(keyLength, 0xFFFF)));
  p.ownKeys.push_back(std::make_unique<std::vector<uint8_t>>(key, key + keyLength));
  p.valueOffsets.push_back(0);
  p.valueLengths.push_back(0);
  p.ownValues.push_back(nullptr);
  p.dead.push_back(false);
  setOwnValue(p, k, value.bytes(), value.byteLength());
  if (extra) replaceExtra(p, k, *extra);
  uint32_t index = total_;
  buckets_[dictionaryHash(key, keyLength, kBucketCount)].push_back(index);
  ++total_;
  ++live_;
  if (p.count >= kAddedPerPage) currentPage_ = -1;
  return int32_t(index);
}

// Reads one page. False means malformed data or too many entries, and the existing entries are
// then unchanged, although the name may already have been replaced. True can also mean that the
// page was dropped.
bool FastArray::loadVersion2(ByteCursor& in, bool swapped, std::unique_ptr<char[]>* name) {
  uint32_t nameLength;
  const uint8_t* nameBytes;
  if (!in.u32(&nameLength) || !in.bytes(nameLength, &nameBytes)) return false;
  // size_t arithmetic: the length was checked against the bytes present, so + 1 cannot wrap.
  std::unique_ptr<char[]> newName(new char[size_t(nameLength) + 1]);
  std::memcpy(newName.get(), nameBytes, nameLength);
  newName[nameLength] = '\0';
  *name = std::move(newName);

  auto page = std::make_unique<Page>();
  Page& p = *page;
  uint8_t keysFlag;
  if (!in.u32(&p.base) || !in.u8(&keysFlag)) return false;
  p.hasKeys = keysFlag != 'N';
  if (!in.u32(&p.count) || !in.u32(&p.live) || !in.u32(&p.listedBuckets)) return false;
  if (p.hasKeys && !in.u32(&p.keySize)) return false;
  if (!in.u32(&p.valueSize)) return false;
  if (p.live > p.count) return false;
  if (p.hasKeys &&
      (!readArray(in, p.count, &p.keyOffsets) || !readArray(in, p.count, &p.keyLengths)))
    return false;
  if (!readArray(in, p.count, &p.valueOffsets) || !readArray(in, p.count, &p.valueLengths))
    return false;
  if (p.hasKeys && !readBlock(in, p.keySize, &p.keyBytes)) return false;
  if (!readBlock(in, p.valueSize, &p.valueBytes)) return false;
  // With these ranges checked once, keyOf and valueOf can add offsets to the blocks without
  // testing again.
  if (p.hasKeys && !runsInside(p.keyOffsets, p.keyLengths, p.keySize)) return false;
  if (!runsInside(p.valueOffsets, p.valueLengths, p.valueSize)) return false;

  std::vector<std::vector<uint32_t>> lists;
  if (p.hasKeys) {
    std::vector<uint32_t> perBucket;
    if (!readArray(in, p.listedBuckets, &p.bucketNumbers) ||
        !readArray(in, p.listedBuckets, &perBucket))
      return false;
    lists.resize(p.listedBuckets);
    for (uint32_t b = 0; b < p.listedBuckets; ++b) {
      // Bucket numbers index buckets_ and the listed positions index the page's arrays, so both
      // are bounded here before use.
      if (p.bucketNumbers[b] >= kBucketCount) return false;
      if (!readArray(in, perBucket[b], &lists[b])) return false;
      for (uint32_t local : lists[b])
        if (local >= p.count) return false;
    }
  }

  if (!in.u32(&p.extraCount)) return false;
  if (p.extraCount != 0) {
    if (!in.u32(&p.extraSize) || !readArray(in, p.extraCount, &p.extraEntry)) return false;
  }
  if (!readArray(in, p.extraCount, &p.extraOffsets) ||
      !readArray(in, p.extraCount, &p.extraLengths) || !readBlock(in, p.extraSize, &p.extraBytes))
    return false;
  if (!runsInside(p.extraOffsets, p.extraLengths, p.extraSize)) return false;
  for (uint32_t j = 0; j < p.extraCount; ++j) {
    if (p.extraEntry[j] >= p.count) return false;
    // Ascending order is required by the binary search in replaceExtra; equal neighbours are
    // accepted.
    if (j > 0 && p.extraEntry[j] < p.extraEntry[j - 1]) return false;
  }

  // Keys are plain bytes and need no swap. Values must be swapped before the merge copies some of
  // them into older pages.
  if (swapped) {
    swapUnits(p.valueBytes);
    swapUnits(p.extraBytes);
  }
  p.ownValues.resize(p.count);
  p.ownKeys.resize(p.count);
  p.ownExtras.resize(p.extraCount);
  p.dead.assign(p.count, false);

  bool merge = false;
  // With 300 entries present, a page of base 0 is moved to 300 and merged, one of base 300
  // continues the table without a merge, and one of base 200 is dropped. The first page starts at
  // 0 whatever base it gives.
  if (total_ == 0) {
    p.base = 0;
  } else if (p.base == 0) {
    p.base = total_;
    merge = true;
  } else if (p.base != total_) {
    return true;  // contradicts the table: dropped whole
  }
  // The sum is 64-bit, so a large count cannot wrap below the limit.
  if (uint64_t(p.base) + p.count > kMaxEntries) return false;

  // When a key exists in both, the older entry takes the new value and keeps its index, and the
  // new entry is marked dead. The page's own entries are not in the buckets yet, so they are
  // compared only with older ones.
  if (merge) {
    for (uint32_t b = 0; b < lists.size(); ++b) {
      const auto& existing = buckets_[p.bucketNumbers[b]];
      for (uint32_t k : lists[b]) {
        if (p.dead[k]) continue;
        const uint8_t* key;
        size_t keyLength;
        keyOf(p, k, &key, &keyLength);
        if (keyLength > 1023) continue;
        for (uint32_t index : existing) {
          uint32_t ek;
          Page* ep = pageOf(index, &ek);
          if (!ep || ep->dead[ek]) continue;
          const uint8_t* other;
          size_t otherLength;
          keyOf(*ep, ek, &other, &otherLength);
          if (otherLength != keyLength || (keyLength && std::memcmp(other, key, keyLength) != 0))
            continue;
          const uint8_t* value;
          size_t valueLength;
          valueOf(p, k, &value, &valueLength);
          // A copy: this page may be freed below.
          setOwnValue(*ep, ek, value, valueLength);
          p.keyLengths[k] = 0;
          p.valueLengths[k] = 0;
          p.dead[k] = true;
          // live comes from the input and may be smaller than the number of matches, so it must
          // not drop below zero.
          if (p.live) --p.live;
          break;
        }
      }
    }
  }

  // A page with nothing live is freed before any bucket refers to it.
  if (p.live == 0) return true;
  for (uint32_t b = 0; b < lists.size(); ++b)
    for (uint32_t k : lists[b])
      if (!p.dead[k]) buckets_[p.bucketNumbers[b]].push_back(p.base + k);
  // Dead entries still count in total_, because the next page's base must follow every position of
  // this one; live_ leaves them out.
  total_ += p.count;
  live_ += p.live;
  if (pages_.size() == pages_.capacity()) pages_.reserve(pages_.size() + 10);
  pages_.push_back(std::move(page));
  // Entries added later open a new page after this one, so pages stay in index order.
  currentPage_ = -1;
  return true;
}

}  // namespace dravik_private

/*
 * Stores segments in an array of pointers indexed by segment number, each access to the array made
 * under one mutex. The pool owns the segments: a pointer it hands out is valid only until that
 * slot is freed or created again, or the pool is cleared or reallocated. Size the pool with
 * allocate or grow before creating segments, as an empty one cannot double itself. The helpers
 * ending in Locked, and releaseSlots, expect the caller to hold the mutex.
 */
#include "download/segment_pool.h"

#include <new>

#include "download/engine_logger.h"

namespace dle {

namespace {
constexpr uint32_t kMaxPoolSlots = 1u << 30;
}

// ---- Segment ----

Segment::Segment(uint64_t start, uint32_t bytes, uint32_t number) { set(start, bytes, number); }

Segment::~Segment() { delete[] buffer; }

void Segment::set(uint64_t start, uint32_t bytes, uint32_t number) {
  startAddress = start;
  size = bytes;
  segmentNumber = number;
  // The last byte is inclusive: start 100 with 50 bytes ends at 149. An empty segment gets 0, as
  // start - 1 would wrap at address 0.
  lastByte = bytes == 0 ? 0 : start + bytes - 1;
}

bool Segment::allocateBuffer(uint32_t wanted) {
  if (wanted == 0) wanted = size;
  // A buffer kept from an earlier, smaller use would be written past its end.
  if (buffer && bufferSize >= wanted) return true;
  // Zero bytes still allocate one, so success always means a non-null buffer. The old buffer is
  // deleted only after this works, and its contents are not carried over.
  auto* fresh = new (std::nothrow) uint8_t[wanted == 0 ? 1 : wanted];
  if (!fresh) {
    getEngineLogger()->error("", "failed to allocate memory for segment buffer of size - %d",
                             static_cast<int>(wanted));
    return false;
  }
  delete[] buffer;
  buffer = fresh;
  bufferSize = wanted;
  return true;
}

// Keeps the buffer for reuse; release also frees it.
void Segment::reset() {
  bytesDone = 0;
  flag = false;
}

void Segment::release() {
  reset();
  delete[] buffer;
  buffer = nullptr;
  bufferSize = 0;
}

// ---- SegmentPool ----

SegmentPool::SegmentPool() { mutex.init(); }

SegmentPool::~SegmentPool() {
  clear();
  mutex.destroy();
}

void SegmentPool::releaseSlots() {
  for (uint32_t i = 0; i < count; ++i) {
    if (slots[i]) {
      slots[i]->release();
      delete slots[i];
    }
  }
  delete[] slots;
  slots = nullptr;
  count = 0;
}

bool SegmentPool::allocate(uint32_t n) {
  MutexLock lock(mutex);
  releaseSlots();
  // The trailing () sets every slot to null, which the later tests for an occupied slot rely on.
  // The old segments are already gone, so a failure leaves an empty pool.
  Segment** fresh = n < kMaxPoolSlots ? new (std::nothrow) Segment*[n]() : nullptr;
  if (!fresh) {
    getEngineLogger()->warn("", "failed to allocate memory of size (%d) in the segment Pool",
                            static_cast<int>(n));
    return false;
  }
  slots = fresh;
  count = n;
  return true;
}

bool SegmentPool::growLocked(uint32_t n) {
  // Never shrinks: the segments beyond n would be lost.
  if (n <= count) return true;
  Segment** fresh = n < kMaxPoolSlots ? new (std::nothrow) Segment*[n]() : nullptr;
  if (!fresh) {
    getEngineLogger()->warn("", "failed to allocate memory of size (%d) in the segment Pool",
                            static_cast<int>(n));
    return false;
  }
  // Only pointers move, so segments already handed out keep their addresses.
  for (uint32_t i = 0; i < count; ++i) fresh[i] = slots[i];
  delete[] slots;
  slots = fresh;
  count = n;
  return true;
}

bool SegmentPool::grow(uint32_t n) {
  MutexLock lock(mutex);
  return growLocked(n);
}

Segment* SegmentPool::freshSlotLocked(uint32_t index) {
  if (slots[index]) {
    slots[index]->release();
    delete slots[index];
  }
  slots[index] = new Segment(0, 0, 0);
  return slots[index];
}

bool SegmentPool::createNextSegmentInPool(uint32_t index, Segment** segment) {
  MutexLock lock(mutex);
  // Doubles once at most: from 8 slots, index 15 fits, while 16 fails although the pool has grown
  // to 16. The bound keeps the doubled count under the slot limit.
  if (index >= count && count < kMaxPoolSlots / 2) growLocked(2 * count);
  if (index >= count) {
    getEngineLogger()->warn("", "too big index for a basic pool");
    return false;
  }
  if (!segment) {
    getEngineLogger()->warn("", "createNextSegmentInPool: null param");
    return false;
  }
  *segment = freshSlotLocked(index);
  return true;
}

bool SegmentPool::createAndGetSegmentFromPool(uint32_t index, Segment** segment) {
  MutexLock lock(mutex);
  if (index >= count) {
    getEngineLogger()->warn("", "createAndGetSegmentFromPool : index (%d) out of bound (%d)",
                            static_cast<int>(index), static_cast<int>(count));
    return false;
  }
  if (!segment) {
    getEngineLogger()->warn("", "createAndGetSegmentFromPool: null param");
    return false;
  }
  *segment = freshSlotLocked(index);
  return true;
}

bool SegmentPool::freeSegmentInPool(uint32_t index) {
  MutexLock lock(mutex);
  if (index >= count) {
    getEngineLogger()->warn("", "freeSegmentInPool : index (%d) out of bound (%d)",
                            static_cast<int>(index), static_cast<int>(count));
    return false;
  }
  // Freeing an empty slot is allowed and also returns true.
  if (slots[index]) {
    slots[index]->release();
    delete slots[index];
    slots[index] = nullptr;
  }
  return true;
}

void SegmentPool::clear() {
  MutexLock lock(mutex);
  releaseSlots();
}

uint32_t SegmentPool::getCount() {
  MutexLock lock(mutex);
  return count;
}

Segment* SegmentPool::segmentAt(uint32_t index) {
  MutexLock lock(mutex);
  // Null means either an index out of range or an empty slot. The lock covers the lookup, not
  // later use of the segment.
  return index < count ? slots[index] : nullptr;
}

}  // namespace dle

// Segments of a download and the pool that holds them by index.
#pragma once

#include <cstdint>

#include "download/engine_mutex.h"

namespace dle {

struct Segment {
  Segment(uint64_t startAddress, uint32_t size, uint32_t number);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  void set(uint64_t startAddress, uint32_t size, uint32_t number);
  // size 0 means the segment's own size.
  bool allocateBuffer(uint32_t bufferSize = 0);
  void reset();
  void release();

  uint32_t size = 0;
  uint32_t segmentNumber = 0;
  uint8_t* buffer = nullptr;
  uint32_t bufferSize = 0;
  uint64_t startAddress = 0;
  uint64_t lastByte = 0;
  uint64_t bytesDone = 0;
  bool flag = false;
};

class SegmentPool {
 public:
  SegmentPool();
  ~SegmentPool();
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;

  bool allocate(uint32_t n);
  bool grow(uint32_t n);
  bool createNextSegmentInPool(uint32_t index, Segment** segment);
  bool createAndGetSegmentFromPool(uint32_t index, Segment** segment);
  bool freeSegmentInPool(uint32_t index);
  void clear();
  uint32_t getCount();
  Segment* segmentAt(uint32_t index);

 private:
  void releaseSlots();
  bool growLocked(uint32_t n);
  // An empty segment in slot `index` (below count), in place of the one it held.
  Segment* freshSlotLocked(uint32_t index);

  uint32_t count = 0;
  Segment** slots = nullptr;
  Mutex mutex;
};

}  // namespace dle

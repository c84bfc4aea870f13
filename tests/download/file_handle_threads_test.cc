// The serializer writes segments and counters while another thread reads them back and a third
// closes the handle: every access meets on the handle's mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "download/download_file_handle.h"
#include "download/kivd_file_manager.h"
#include "tests/download/test_support.h"

using namespace dle;

namespace {

constexpr uint32_t kSegment = 4096;
constexpr uint32_t kSegments = 64;

TEST(FileHandleThreads, ConcurrentSegmentWritesAndReads) {
  dletest::TempDir dir;
  std::string path = dir.file("f.kivdownload");
  dletest::writeWholeFile(path, "");
  DownloadFileHandle handle;
  ASSERT_TRUE(handle.open(path));

  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::vector<uint8_t> bytes(kSegment);
      for (uint32_t s = w; s < kSegments; s += 4) {
        std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(s));
        EXPECT_TRUE(handle.writeSegment(uint64_t{s} * kSegment, bytes.data(), kSegment));
      }
    });
  }
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    std::vector<uint8_t> back(kSegment);
    for (int round = 0; round < 200; ++round) {
      uint32_t s = static_cast<uint32_t>(round) % kSegments;
      uint32_t got = 0;
      std::fill(back.begin(), back.end(), 0);
      if (!handle.readAt(uint64_t{s} * kSegment, back.data(), kSegment, &got)) continue;
      // a segment is either not there yet (zeros or short) or whole: writes do not interleave
      if (got == kSegment && back[0] == s) {
        for (uint8_t b : back) {
          if (b != s) torn = true;
        }
      }
    }
  });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_FALSE(torn.load());
  std::string all = trelltest::readAll(path);
  ASSERT_EQ(all.size(), size_t{kSegment} * kSegments);
  for (uint32_t s = 0; s < kSegments; ++s) {
    EXPECT_EQ(static_cast<uint8_t>(all[size_t{s} * kSegment]), s);
    EXPECT_EQ(static_cast<uint8_t>(all[size_t{s} * kSegment + kSegment - 1]), s);
  }
}

TEST(FileHandleThreads, CountersWrittenWhileReadAndClosed) {
  dletest::TempDir dir;
  std::string path = dir.file("f.kivd");
  dletest::writeWholeFile(path, "");
  KivDFileManager meta;
  ASSERT_TRUE(meta.init(path));
  ASSERT_TRUE(meta.writeKivDMetaInfoString());
  DownloadFileHandle data;
  dletest::writeWholeFile(dir.file("d"), "");
  ASSERT_TRUE(data.open(dir.file("d")));

  std::thread serializer([&] {
    for (uint32_t v = 1; v <= 300; ++v) meta.writeSegmentCount(v % 8, v, &data);
  });
  std::thread resumer([&] {
    for (int i = 0; i < 300; ++i) {
      uint32_t value = 0;
      // a counter is read whole or not at all: never a mix of two writes
      if (meta.readSegmentCount(static_cast<uint32_t>(i) % 8, value)) {
        EXPECT_LE(value, 300u);
      }
    }
  });
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    data.close();  // from here on the serializer's counters are refused, never half-written
  });
  serializer.join();
  resumer.join();
  closer.join();
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t value = 0;
    EXPECT_TRUE(meta.readSegmentCount(i, value)) << i;
  }
}

}  // namespace

// Ranged requests that cover several segments: fewer round trips, the same bytes, and a segment
// that fails validation fetched again on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"

namespace {

using enginetest::Download;
using enginetest::RangeNginx;

constexpr uint32_t kSegment = 65536;
constexpr size_t kSegments = 40;

struct Range {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t sent = 0;
};

// The ranged GETs in nginx's log, the two-byte probe left out.
std::vector<Range> rangedGets(const RangeNginx& nginx) {
  std::vector<Range> out;
  for (const std::string& line : nginx.log()) {
    std::istringstream in(line);
    std::string method, uri, range, status;
    Range r;
    in >> method >> uri >> range >> status >> r.sent;
    unsigned long long a = 0, b = 0;
    if (method != "GET" || status != "206" ||
        sscanf(range.c_str(), "\"bytes=%llu-%llu\"", &a, &b) != 2 || b - a == 1) {
      continue;
    }
    r.first = a;
    r.last = b;
    out.push_back(r);
  }
  return out;
}

// Answers -5 to the first notification 2 of one segment.
class RejectOnce : public dle::DLEIntercept {
 public:
  explicit RejectOnce(uint32_t n) : segment(n) {}
  int notify(int type, const void* data, int) override {
    const auto* p = static_cast<const dle::DLESegmentPayload*>(data);
    if (type == dle::DLE_NOTIFY_SEGMENT_DOWNLOADED && p->segmentNumber == segment &&
        !rejected.exchange(true)) {
      return dle::kInterceptReject;
    }
    return 0;
  }
  uint32_t segment;
  std::atomic<bool> rejected{false};
};

struct RunCase {
  const char* name;
  uint32_t connections;
  int rejectSegment;  // -1: none
  size_t maxRequests;
  size_t segments = kSegments;
};

class EngineRuns : public ::testing::TestWithParam<RunCase> {};

// Catches: one request per segment (a round trip lost at every boundary), bytes of a run handed
// to the wrong segment, a run that leaves a hole or fetches a byte twice, and a segment that
// failed validation fetched again inside a run instead of on its own.
TEST_P(EngineRuns, FewerRequestsSameBytes) {
  const RunCase c = GetParam();
  dletest::TempDir www;
  dletest::TempDir out;
  const std::string body = enginetest::randomBytes(c.segments * kSegment - 100, 11);
  testsupport::writeFile(www.file("f.bin"), body);
  RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready) << nginx.error();
  Download d;
  ASSERT_EQ(0, d.init(nginx.url("f.bin"), out.path(), "f.bin", [&](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = kSegment;
    in.preferences.connectionCount = c.connections;
  }));
  std::unique_ptr<RejectOnce> reject;
  if (c.rejectSegment >= 0) {
    reject = std::make_unique<RejectOnce>(static_cast<uint32_t>(c.rejectSegment));
    dle::addFileDownloaderIntercept(d.handle, dle::DLE_NOTIFY_SEGMENT_DOWNLOADED, reject.get());
  }
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
  ASSERT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
  dle::stopFileDownloader(d.handle);
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == body);

  const std::vector<Range> gets = rangedGets(nginx);
  EXPECT_LE(gets.size(), c.maxRequests);
  // Every range starts and ends on a segment boundary (or the file's end).
  for (const Range& r : gets) {
    EXPECT_EQ(0u, r.first % kSegment) << r.first;
    EXPECT_TRUE((r.last + 1) % kSegment == 0 || r.last + 1 == body.size()) << r.last;
  }
  if (c.rejectSegment >= 0) {
    ASSERT_TRUE(reject->rejected);
    const uint64_t first = uint64_t(c.rejectSegment) * kSegment;
    int alone = 0;
    for (const Range& r : gets) alone += r.first == first && r.last == first + kSegment - 1;
    EXPECT_EQ(1, alone) << "the rejected segment is fetched again by itself";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRuns,
                         // One connection: one range for the file; after a rejected segment,
                         // the segment alone and one range for the rest. Four: runs shrink as
                         // the queue empties, so that the last segments still spread. Eight
                         // with five segments each: one even share per connection from the
                         // start, none of them begun by one segment alone; the same for a
                         // small file of two segments a connection, or a few more segments than
                         // connections.
                         ::testing::Values(RunCase{"one_connection", 1, -1, 1},
                                           RunCase{"four_connections", 4, -1, kSegments * 3 / 4},
                                           RunCase{"eight_connections_one_share_each", 8, -1, 8},
                                           RunCase{"one_connection_reject_inside_run", 1, 7, 3},
                                           RunCase{"eight_connections_sixteen_segments", 8, -1, 8,
                                                   16},
                                           RunCase{"eight_connections_nine_segments", 8, -1, 8, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

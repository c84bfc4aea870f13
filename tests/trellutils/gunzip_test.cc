#include "trellutils/gunzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <utility>

namespace {

// windowBits 31 = gzip wrapper, 15 = zlib wrapper, -15 = raw deflate.
std::string compress(const std::string& data, int windowBits = 31) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Gunzip, EmptyInputIsEmptyOutput) {
  std::string out = "stale";
  EXPECT_TRUE(trell::gunzipString("", out));
  EXPECT_TRUE(out.empty());
}

TEST(Gunzip, RoundTripsOfEveryShape) {
  struct Case {
    const char* name;
    std::string plain;
  } cases[] = {
      {"one byte", "x"},
      {"text", "<events><event id=\"1\"/></events>"},
      {"incompressible, output about the input size", randomBytes(100000, 1)},
      {"ratio near 1000:1, many growth steps", std::string(8 << 20, 'a')},
      {"empty payload in a valid stream", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(trell::gunzipString(compress(c.plain), out)) << c.name;
    EXPECT_EQ(out, c.plain) << c.name;
  }
}

TEST(Gunzip, ConcatenatedMembersFormOneBody) {
  std::string out;
  ASSERT_TRUE(trell::gunzipString(compress("first ") + compress("second"), out));
  EXPECT_EQ(out, "first second");
}

// The inflater used to answer true with whatever came out before the damage: a cut or
// corrupted body must be a failure, never partial data reported as success.
TEST(Gunzip, TruncatedOrDamagedStreamIsAFailure) {
  std::string plain = randomBytes(50000, 2) + std::string(50000, 'z');
  std::string gz = compress(plain);
  for (size_t cut : {size_t{1}, size_t{10}, gz.size() / 2, gz.size() - 8, gz.size() - 1}) {
    std::string out = "stale";
    EXPECT_FALSE(trell::gunzipString(gz.substr(0, cut), out)) << "cut at " << cut;
    EXPECT_TRUE(out.empty()) << "cut at " << cut;
  }
  std::string damaged = gz;
  damaged[gz.size() / 2] ^= 0x55;
  std::string out;
  EXPECT_FALSE(trell::gunzipString(damaged, out));
  std::string badCrc = gz;
  badCrc[gz.size() - 6] ^= 0x01;  // inside the CRC-32 trailer
  EXPECT_FALSE(trell::gunzipString(badCrc, out));
  EXPECT_FALSE(trell::gunzipString(gz + "garbage", out));
}

TEST(Gunzip, OtherWrappersAreNotDecoded) {
  std::string out;
  EXPECT_FALSE(trell::gunzipString(compress("hello", 15), out));
  EXPECT_FALSE(trell::gunzipString(compress("hello", -15), out));
  EXPECT_FALSE(trell::gunzipString("plain text, not compressed", out));
  EXPECT_TRUE(out.empty());
}

TEST(Gunzip, CapIsExactAndBoundsABomb) {
  std::string plain(1000, 'q');
  std::string gz = compress(plain);
  std::string out;
  EXPECT_TRUE(trell::gunzipString(gz, out, 1000));
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_FALSE(trell::gunzipString(gz, out, 999));
  EXPECT_TRUE(out.empty());

  // About 100 KB that would inflate to 100 MB: refused once the cap is passed, without
  // inflating the rest.
  std::string bomb = compress(std::string(100u << 20, '\0'));
  ASSERT_LT(bomb.size(), 200u * 1024);
  // The work is counted in this thread's CPU time: wall time on a loaded machine says nothing.
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto start = cpuNow();
  EXPECT_FALSE(trell::gunzipString(bomb, out, 4u << 20));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(trell::gunzipString(bomb, out));  // the default cap is below 100 MB
  EXPECT_LT(trell::kGunzipDefaultMaxOutput, 100u << 20);
  EXPECT_LT(cpuNow() - start, std::chrono::seconds(30));
}

// Feeds `gz` in pieces of `step` bytes; the output and the last status.
std::pair<std::string, trell::GunzipStream::Status> inflateInPieces(const std::string& gz,
                                                                    size_t step, uint64_t cap) {
  trell::GunzipStream stream(cap);
  std::string out;
  trell::GunzipStream::Status status = trell::GunzipStream::Status::kMore;
  for (size_t at = 0; at < gz.size(); at += step) {
    status = stream.feed(gz.data() + at, std::min(step, gz.size() - at),
                         [&out](const char* data, size_t size) {
                           out.append(data, size);
                           return true;
                         });
    if (status != trell::GunzipStream::Status::kMore &&
        status != trell::GunzipStream::Status::kEnded) {
      break;
    }
  }
  return {out, status};
}

// Catches: a stream cut at any piece boundary decoding differently from the whole body, a member
// boundary inside a piece lost, and a truncated stream taken for a complete one.
TEST(GunzipStream, PiecesOfAnySizeGiveTheWholeBody) {
  using Status = trell::GunzipStream::Status;
  const std::string plain = randomBytes(70000, 3) + std::string(300000, 'k');
  const std::string gz = compress(plain) + compress("tail");
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, gz.size()}) {
    auto [out, status] = inflateInPieces(gz, step, 0);
    EXPECT_EQ(status, Status::kEnded) << step;
    EXPECT_TRUE(out == plain + "tail") << step;
  }
  EXPECT_EQ(inflateInPieces(gz.substr(0, gz.size() / 2), 4096, 0).second, Status::kMore);
  std::string damaged = gz;
  damaged[damaged.size() / 3] ^= 0x55;
  EXPECT_EQ(inflateInPieces(damaged, 4096, 0).second, Status::kDamaged);
  EXPECT_EQ(inflateInPieces("not gzip at all", 4096, 0).second, Status::kDamaged);
}

// Catches: a bomb inflated past its cap (or whole, before the cap is looked at), and a sink's
// refusal (a cancel) not stopping the inflation at once.
TEST(GunzipStream, CapAndSinkStopABombEarly) {
  using Status = trell::GunzipStream::Status;
  const std::string bomb = compress(std::string(32u << 20, '\0'));
  trell::GunzipStream capped(1u << 20);
  uint64_t handed = 0;
  size_t largest = 0;
  EXPECT_EQ(capped.feed(bomb.data(), bomb.size(),
                        [&](const char*, size_t size) {
                          handed += size;
                          largest = std::max(largest, size);
                          return true;
                        }),
            Status::kTooLarge);
  EXPECT_LE(handed, 1u << 20);
  EXPECT_EQ(capped.outputBytes(), handed);
  // Output comes in small pieces, whatever the ratio.
  EXPECT_LE(largest, 64u * 1024);
  // Nothing more is taken after the verdict.
  EXPECT_EQ(capped.feed(bomb.data(), 10, [](const char*, size_t) { return true; }),
            Status::kTooLarge);

  trell::GunzipStream stopped(0);
  int pieces = 0;
  EXPECT_EQ(
      stopped.feed(bomb.data(), bomb.size(), [&](const char*, size_t) { return ++pieces < 3; }),
      Status::kStopped);
  EXPECT_EQ(pieces, 3);
}

}  // namespace

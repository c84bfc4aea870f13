// End to end through the handle API: a single stream cut into many chunks.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"

namespace {

using enginetest::Download;
using enginetest::RangeNginx;

constexpr uint32_t kChunk = 65536;

// Catches: a chunk's write counted only after it was queued, so that the serializer brings the
// count of remaining pieces to 0 mid-stream and the monitor throws the download away as
// incomplete. Every chunk boundary is a chance for that race. On one CPU the serializer, woken
// by the queued chunk, runs before the worker goes on, which makes the race show in most runs.
TEST(EngineSingleStream, ManyChunksAlwaysComplete) {
  dletest::TempDir www;
  const std::string body = enginetest::randomBytes(160 * kChunk + 77, 99);
  testsupport::writeFile(www.file("f.bin"), body);
  RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready);
  // The engine's threads inherit this thread's affinity.
  cpu_set_t saved;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  struct Restore {
    cpu_set_t* set;
    ~Restore() { sched_setaffinity(0, sizeof *set, set); }
  } restore{&saved};
  for (int run = 0; run < 12; ++run) {
    dletest::TempDir out;
    Download d;
    ASSERT_EQ(0, d.init(nginx.url("f.bin"), out.path(), "f.bin", [](dle::DLEInputStruct& in) {
      in.preferences.singleStream = true;
      in.preferences.addCompressionHeader = false;
      in.preferences.segmentSize = kChunk;
    }));
    ASSERT_EQ(0, dle::startFileDownloader(d.handle));
    ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
    ASSERT_TRUE(d.recorder.completed())
        << "run " << run << ": " << d.lastError().errorType << " " << d.lastError().errorMessage;
    dle::stopFileDownloader(d.handle);
    ASSERT_TRUE(testsupport::readFile(out.file("f.bin")) == body) << "run " << run;
  }
}

}  // namespace

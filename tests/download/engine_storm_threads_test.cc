// Pause, resume and stop from several threads while the engine downloads, and while its monitor
// pauses the download on its own: no deadlock, no race, every thread joined, and the file still
// completes exactly afterwards.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"

namespace {

using enginetest::Download;

int taskCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

bool waitTasks(int expected, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (taskCount() <= expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs fn on its own thread and tells whether it returned within bound.
template <typename F>
bool finishesWithin(std::chrono::seconds bound, F fn) {
  auto task = std::async(std::launch::async, fn);
  return task.wait_for(bound) == std::future_status::ready;
}

TEST(EngineStorm, PauseResumeStopFromManyThreadsNeverDeadlocks) {
  constexpr size_t kSize = 3 * 1024 * 1024;
  dletest::TempDir www;
  dletest::TempDir out;
  const std::string body = enginetest::randomBytes(kSize, 99);
  testsupport::writeFile(www.file("s.bin"), body);
  enginetest::RangeNginx nginx(www.path(), "    limit_rate 150k;\n");
  ASSERT_TRUE(nginx.ready) << nginx.error();
  // A sanitizer starts a helper thread of its own with the first thread: not ours to count.
  std::thread([] {}).join();
  const int baseline = taskCount();
  auto prefs = [](dle::DLEInputStruct& in) {
    in.preferences.segmentSize = 65536;
    in.preferences.connectionCount = 6;
  };

  for (int round = 0; round < 3; ++round) {
    Download d;
    ASSERT_EQ(0, d.init(nginx.url("s.bin"), out.path(), "s.bin", prefs));
    ASSERT_EQ(0, dle::startFileDownloader(d.handle));
    std::atomic<bool> go{true};
    std::vector<std::thread> callers;
    std::atomic<int> unexpected{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> lastUnexpected{0};
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&, t] {
        std::mt19937 gen(static_cast<uint32_t>(round * 10 + t));
        while (go) {
          const int rc =
              gen() % 2 ? dle::pauseFileDownloader(d.handle) : dle::resumeFileDownloader(d.handle);
          // A resume whose ETag request a concurrent stop cuts short answers -2.
          if (rc != 0 && rc != 10 && rc != -4 && !(rc == -2 && stopping)) {
            ++unexpected;
            lastUnexpected = rc;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 15));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + 200 * round));
    // A stop in the middle of the storm, then the storm stops.
    stopping = true;
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(60),
                               [&] { return dle::stopFileDownloader(d.handle); }));
    go = false;
    for (auto& c : callers) c.join();
    EXPECT_EQ(0, unexpected.load()) << "last unexpected result " << lastUnexpected.load();
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(60),
                               [&] { return dle::closeFileDownloader(&d.handle); }));
  }
  EXPECT_TRUE(waitTasks(baseline, std::chrono::seconds(60))) << taskCount() << " vs " << baseline;

  // What the storm left on disk resumes into the exact file (a round may have finished it).
  if (enginetest::exists(out.file("s.bin"))) {
    EXPECT_TRUE(trelltest::readAll(out.file("s.bin")) == body);
    unlink(out.file("s.bin").c_str());
  }
  Download d;
  ASSERT_EQ(0, d.init(nginx.url("s.bin"), out.path(), "s.bin", prefs));
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(120)));
  ASSERT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
  dle::stopFileDownloader(d.handle);
  EXPECT_TRUE(trelltest::readAll(out.file("s.bin")) == body);
}

// The monitor pauses the download itself (a proxy-authentication answer) while the caller stops
// it: the stop holds the manager's mutex and joins the monitor, which must not wait for it.
TEST(EngineStorm, StopWhileMonitorPausesNeverDeadlocks) {
  const std::string body = enginetest::randomBytes(40 * 65536, 5);
  std::atomic<int> served{0};
  testsupport::ScriptedServer server([&](const testsupport::ScriptedRequest& r,
                                         testsupport::ScriptedConnection& c) {
    if (r.method == "HEAD") {
      c.send("HTTP/1.1 200 OK\r\nETag: \"s\"\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n");
      return;
    }
    unsigned long long a = 0, b = 0;
    sscanf(r.headers.count("range") ? r.headers.at("range").c_str() : "", "bytes=%llu-%llu", &a,
           &b);
    if (++served % 3 == 0) {
      c.send(testsupport::httpAnswer(407, "Proxy Authentication Required", {}, "no"));
      return;
    }
    c.send(testsupport::httpAnswer(
        206, "Partial Content",
        {{"ETag", "\"s\""},
         {"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                               std::to_string(body.size())}},
        body.substr(a, b - a + 1)));
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/m.bin";
  for (int round = 0; round < 6; ++round) {
    dletest::TempDir out;
    Download d;
    ASSERT_EQ(0, d.init(url, out.path(), "m.bin", [](dle::DLEInputStruct& in) {
      in.preferences.segmentSize = 65536;
      in.preferences.connectionCount = 4;
    }));
    ASSERT_EQ(0, dle::startFileDownloader(d.handle));
    // Around the monitor's error pass (every half second).
    std::this_thread::sleep_for(std::chrono::milliseconds(380 + 40 * round));
    std::thread resumer([&] {
      for (int i = 0; i < 20; ++i) {
        dle::resumeFileDownloader(d.handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(60),
                               [&] { return dle::stopFileDownloader(d.handle); }));
    resumer.join();
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(60),
                               [&] { return dle::closeFileDownloader(&d.handle); }));
  }
}

}  // namespace

namespace {

// Catches: a stop that waits out the monitor's ETag request (a minute) after a fatal error.
TEST(EngineStorm, StopCutsShortTheMonitorsETagRequest) {
  const std::string body = enginetest::randomBytes(8 * 65536, 6);
  std::atomic<int> heads{0};
  std::atomic<bool> stopping{false};
  testsupport::ScriptedServer server([&](const testsupport::ScriptedRequest& r,
                                         testsupport::ScriptedConnection& c) {
    if (r.method == "HEAD") {
      if (++heads > 1) {
        c.stall(std::chrono::seconds(120), stopping);
        c.close();
        return;
      }
      c.send("HTTP/1.1 200 OK\r\nETag: \"h\"\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n");
      return;
    }
    unsigned long long a = 0, b = 0;
    sscanf(r.headers.count("range") ? r.headers.at("range").c_str() : "", "bytes=%llu-%llu", &a,
           &b);
    if (b - a == 1) {  // the probe passes; every later range is ignored: fatal
      c.send(testsupport::httpAnswer(
          206, "Partial Content",
          {{"ETag", "\"h\""},
           {"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                 std::to_string(body.size())}},
          body.substr(a, 2)));
      return;
    }
    c.send(testsupport::httpAnswer(200, "OK", {{"ETag", "\"h\""}}, body));
  });
  dletest::TempDir out;
  Download d;
  ASSERT_EQ(0, d.init("http://127.0.0.1:" + std::to_string(server.port) + "/h.bin", out.path(),
                      "h.bin", [](dle::DLEInputStruct& in) {
                        in.preferences.segmentSize = 65536;
                        in.preferences.connectionCount = 2;
                      }));
  ASSERT_EQ(0, dle::startFileDownloader(d.handle));
  // The monitor is in its ETag request once the second HEAD arrived.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (heads.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(heads.load(), 2);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(0, dle::stopFileDownloader(d.handle));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  stopping = true;
}

}  // namespace

// The descriptor loops every caller shares: a short or interrupted call is resumed, never taken
// for the end; a cap is never read past; a failure part way says how far it got and why.
#include "trellutils/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/test_files.h"

namespace fdio = trell::fdio;

namespace {

std::atomic<int> gInterrupts{0};

void countInterrupt(int) { gInterrupts.fetch_add(1); }

// SIGUSR1 interrupts a blocked read or write (no SA_RESTART): the call returns short or EINTR.
struct InterruptingSignal {
  struct sigaction previous {};
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = countInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous, nullptr); }
};

// A write past the limit fails with EFBIG instead of raising SIGXFSZ.
struct FileSizeLimit {
  struct rlimit previous {};
  void (*previousHandler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous);
    previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = previous;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);
  }
};

std::string scratchFile(const char* name) {
  return (trelltest::freshScratch("/tmp", std::string("fd_io/") + name) / "file").string();
}

}  // namespace

// Catches: a loop that takes a short write or read for the whole, gives up on EINTR, reads past
// its cap, or stops before the input's end. Both ends are interrupted hundreds of times while
// they block on a pipe that holds one page.
TEST(FdIo, ResumesShortAndInterruptedCallsAndStopsAtTheCap) {
  InterruptingSignal interrupting;
  signal(SIGPIPE, SIG_IGN);
  const std::string data = trelltest::randomBytes(4 << 20, 7);
  const size_t n = data.size();
  struct Case {
    const char* name;
    std::function<bool(int fd, std::string& out)> read;
    std::string expected;
    bool writerEnds;  // all of `data` was taken; otherwise the reader closed its end first
  };
  auto full = [](size_t size) {
    return [size](int fd, std::string& out) {
      out.assign(size, '\0');
      size_t got = 0;
      const bool ok = fdio::readFull(fd, out.data(), size, got);
      out.resize(got);
      return ok;
    };
  };
  auto upTo = [](size_t limit) {
    return [limit](int fd, std::string& out) { return fdio::readUpTo(fd, limit, out); };
  };
  const Case cases[] = {
      {"readFull of all", full(n), data, true},
      {"readFull beyond the end", full(n + 100), data, true},
      {"readFull of a part", full(n / 3), data.substr(0, n / 3), false},
      {"readUpTo beyond the end", upTo(n + 1), data, true},
      {"readUpTo to the cap", upTo(n / 2 + 1), data.substr(0, n / 2 + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    gInterrupts = 0;
    // The ends stay alive until the signals stop: a thread that has ended cannot be signalled.
    std::atomic<int> finished{0};
    std::atomic<bool> release{false};
    auto holdOn = [&] {
      finished.fetch_add(1);
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    bool written = false;
    int writeError = 0;
    std::thread writer([&] {
      written = fdio::writeAll(p[1], data.data(), data.size());
      writeError = errno;
      close(p[1]);
      holdOn();
    });
    std::string got;
    bool readOk = false;
    std::thread reader([&] {
      readOk = c.read(p[0], got);
      close(p[0]);
      holdOn();
    });
    const pthread_t targets[] = {writer.native_handle(), reader.native_handle()};
    std::thread pelter([&] {
      while (finished < 2) {
        for (pthread_t t : targets) pthread_kill(t, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    pelter.join();
    release = true;
    reader.join();
    writer.join();
    EXPECT_GT(gInterrupts.load(), 0);
    EXPECT_TRUE(readOk);
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected) << "the bytes differ";
    EXPECT_EQ(written, c.writerEnds);
    if (!c.writerEnds) {
      EXPECT_EQ(writeError, EPIPE);
    }
  }
}

// Catches: a failure taken for success, an errno that does not say why, a count that does not
// say how far a positional write got, and a positional read that moves the descriptor.
TEST(FdIo, FailuresSayWhyAndHowFar) {
  const std::string path = scratchFile("failures");
  const std::string data = trelltest::randomBytes(20000, 3);
  {
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_FALSE(fdio::writeAll(fd, data.data(), data.size()));
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  {
    const int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string out = "old";
    errno = 0;
    EXPECT_FALSE(fdio::readUpTo(folder, 10, out));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(out, "");
    close(folder);
  }
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  size_t done = 0;
  {
    // 10,000 bytes fit below the limit: the first call is short, the next one fails.
    FileSizeLimit limit(10000);
    errno = 0;
    EXPECT_FALSE(fdio::writeAllAt(fd, data.data(), data.size(), 0, done, 4096));
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_EQ(done, 10000u);
  // In slices, at an offset, and the descriptor's own offset left alone.
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  ASSERT_TRUE(fdio::writeAllAt(fd, data.data(), data.size(), 100, done, 7));
  EXPECT_EQ(done, data.size());
  std::string back(data.size() + 50, '\0');
  size_t got = 0;
  ASSERT_TRUE(fdio::readFullAt(fd, back.data(), back.size(), 100, got));
  EXPECT_EQ(got, data.size());
  back.resize(got);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
  close(fd);
}

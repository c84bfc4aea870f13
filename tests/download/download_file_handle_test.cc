/*
 * Exercises a file handle on real files: opening, reads and writes at an offset, reading to the
 * end, use after close, and the errno that each failure leaves behind. A test usually creates a
 * file in a temporary directory, opens a handle on it, drives it, and then fetches the stored
 * HttpErrorRecord. Some tests also pass that record through a RetryPolicy, which covers the path
 * from errno to the engine's error type. The file must exist before open, which does not create
 * it. Failing storage comes from /dev/full, from a file size limit in a child process, and from a
 * 64 KB tmpfs that needs root.
 */
#include "download/download_file_handle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "download/file_utils.h"
#include "download/retry_policy.h"
#include "tests/download/test_support.h"

using namespace dle;
using dletest::LogCapture;
using dletest::TempDir;

namespace {

std::string makeFile(const TempDir& dir, const std::string& name, const std::string& bytes = "") {
  std::string path = dir.file(name);
  dletest::writeWholeFile(path, bytes);
  return path;
}

int engineErrorType(const HttpErrorRecord& e) {
  RetryPolicy policy;
  // decide must come first: it feeds the record to the policy, and getLastError then reports the
  // type chosen for it. The policy is new on each call, so no earlier error can show through.
  policy.decide(e);
  DLEErrorInfo info;
  policy.getLastError(&info);
  return info.errorType;
}

TEST(DownloadFileHandle, OpenMissingFileFailsAfterTwoTries) {
  TempDir dir;
  LogCapture log;
  DownloadFileHandle handle;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(handle.open(dir.file("missing.kivdownload")));
  auto elapsed = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that open waits between its two tries instead of failing at once. The
  // upper bound is loose and only catches a hang.
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  HttpErrorRecord e;
  handle.getLastError(e);
  EXPECT_EQ(e.kind, ERROR_HTTP_FILE_SYSTEM);
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_TRUE(log.contains("couldn't be initialised. Retrying now."));
  EXPECT_TRUE(log.contains("Retry count: 2 reached, but File handle for"));
  // opening creates nothing
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.kivdownload")));
  EXPECT_FALSE(handle.isOpen());
}

TEST(DownloadFileHandle, OpenRefusesSymlink) {
  TempDir dir;
  // The target exists and can be opened, so the refusal below can only come from the link itself.
  std::string target = makeFile(dir, "real", "x");
  ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
  DownloadFileHandle handle;
  EXPECT_FALSE(handle.open(dir.file("link")));
}

TEST(DownloadFileHandle, WriteBeyondEndExtendsWithZeros) {
  TempDir dir;
  std::string path = makeFile(dir, "f", "ab");
  DownloadFileHandle handle;
  ASSERT_TRUE(handle.open(path));
  ASSERT_TRUE(handle.writeSegment(10, "XYZ", 3));
  // 2 old bytes, 8 zeros for the gap from 2 to 10, and 3 new bytes make 13. The length is explicit
  // because the literal contains zeros.
  EXPECT_EQ(trelltest::readAll(path), std::string("ab\0\0\0\0\0\0\0\0XYZ", 13));
  char buf[5] = {'?', '?', '?', '?', '?'};
  ASSERT_TRUE(handle.readAt(1, buf, 4));
  EXPECT_EQ(std::string(buf, 4), std::string("b\0\0\0", 4));
  // a read past the end is no error and leaves the rest of the buffer alone
  uint32_t got = 99;
  char tail[6] = {'-', '-', '-', '-', '-', '-'};
  // The file is 13 bytes long, so a read at 11 finds 2. The call still succeeds, and a caller who
  // needs all 6 has to look at the count.
  ASSERT_TRUE(handle.readAt(11, tail, 6, &got));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::string(tail, 6), "YZ----");
}

TEST(DownloadFileHandle, ReadToEnd) {
  TempDir dir;
  DownloadFileHandle handle;
  ASSERT_TRUE(handle.open(makeFile(dir, "empty")));
  uint8_t* data = nullptr;
  uint64_t length = 42;
  ASSERT_TRUE(handle.readToEnd(data, length, 0));
  // An empty file still yields a buffer, holding just the terminating zero. The caller owns it and
  // must free it with delete[] after each successful call.
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(data[0], 0);
  delete[] data;

  DownloadFileHandle second;
  ASSERT_TRUE(second.open(makeFile(dir, "full", std::string("he\0llo", 6))));
  ASSERT_TRUE(second.readToEnd(data, length, 1));
  EXPECT_EQ(length, 5u);
  // From offset 1 there are 5 bytes, and the zero inside the data is one of them. The sixth byte
  // is the added terminator, which length does not count.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 6), std::string("e\0llo\0", 6));
  delete[] data;
  // an offset past the end gives nothing, not a wrapped length
  ASSERT_TRUE(second.readToEnd(data, length, 100));
  // 6 - 100 in uint64_t would be 2^64 - 94, a length no buffer could match.
  EXPECT_EQ(length, 0u);
  delete[] data;
}

TEST(DownloadFileHandle, EverythingFailsAfterCloseWithoutTouchingTheError) {
  TempDir dir;
  LogCapture log;
  DownloadFileHandle handle;
  ASSERT_TRUE(handle.open(makeFile(dir, "f")));
  ASSERT_TRUE(handle.close());
  HttpErrorRecord before;
  handle.getLastError(before);
  char buf[4];
  uint8_t* data = nullptr;
  uint64_t length = 0;
  EXPECT_FALSE(handle.writeSegment(0, "a", 1));
  EXPECT_FALSE(handle.writeAt(0, "a", 1));
  EXPECT_FALSE(handle.readAt(0, buf, 4));
  EXPECT_FALSE(handle.readToEnd(data, length, 0));
  EXPECT_FALSE(handle.flush());
  // A failed readToEnd leaves the pointer as it was, so there is nothing to free.
  EXPECT_EQ(data, nullptr);
  HttpErrorRecord after;
  handle.getLastError(after);
  EXPECT_EQ(after.kind, before.kind);
  EXPECT_EQ(after.code, before.code);
  EXPECT_EQ(after.message, before.message);
  EXPECT_TRUE(log.contains("WARN file handler not initialized"));
  // a new handle starts with kind 0, code 0 and no message
  EXPECT_EQ(after.kind, 0);
  EXPECT_EQ(after.code, 0);
  EXPECT_TRUE(after.message.empty());
}

// A real ENOSPC without any mount: /dev/full refuses every write.
TEST(DownloadFileHandle, DiskFullMapsToItsCode) {
  DownloadFileHandle handle;
  if (!handle.open("/dev/full")) GTEST_SKIP() << "/dev/full cannot be opened here";
  std::vector<uint8_t> bytes(4096, 7);
  EXPECT_FALSE(handle.writeSegment(0, bytes.data(), 4096));
  HttpErrorRecord e;
  handle.getLastError(e);
  EXPECT_EQ(e.kind, ERROR_HTTP_FILE_SYSTEM);
  EXPECT_EQ(e.code, ENOSPC);
  EXPECT_EQ(e.message, "Failed to write the segment in the file which is to be downloaded");
  EXPECT_EQ(engineErrorType(e), ERROR_OUTPUT_DISK_FULL);
}

// A write that the file system cuts short must be finished or reported, never counted as done.
// RLIMIT_FSIZE makes the kernel write only part of the buffer and then refuse the rest; it is
// process-wide, so the check runs in a child.
TEST(DownloadFileHandle, ShortWriteIsFinishedOrReported) {
  TempDir dir;
  std::string path = makeFile(dir, "f");
  // Failed expectations in the child would not reach the parent's test result, so the child
  // reports through its exit code, with a number for each check.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
    // error that the handle can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      1000, 1000
    };
    setrlimit(RLIMIT_FSIZE, &limit);
    DownloadFileHandle handle;
    // _exit skips destructors, so the child does not run TempDir's clean-up on the directory that
    // the parent still inspects.
    if (!handle.open(path)) _exit(10);
    std::vector<uint8_t> bytes(4096, 1);
    // Of the 4096 bytes the first 1000 fit and the other 3096 are refused, so success here would
    // mean that a short count was ignored.
    if (handle.writeSegment(0, bytes.data(), 4096)) _exit(11);  // reported as written
    HttpErrorRecord e;
    handle.getLastError(e);
    if (e.kind != ERROR_HTTP_FILE_SYSTEM) _exit(12);
    if (e.code != kFileHandlingCode && e.code != kDiskFullCode) _exit(13);
    // below the limit everything is written
    if (!handle.writeSegment(0, bytes.data(), 900)) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The later write of 900 bytes starts at 0 and stays inside these 1000, so it does not change
  // the size.
  EXPECT_EQ(st.st_size, 1000);  // the part before the limit did reach the file
}

// A full small file system, where mounting is permitted: partial writes, ENOSPC, and EROFS.
class SmallFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs.
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mountPoint = dir.file("mnt");
    std::filesystem::create_directories(mountPoint);
    // The volume must stay smaller than the 256 KiB that the capacity test writes.
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      GTEST_SKIP() << "tmpfs mount not permitted: " << strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    // Only a mount that succeeded is undone. TearDown runs before the members are destroyed, so
    // the volume is gone before dir is cleaned up, and MNT_DETACH works even if something on it is
    // still in use.
    if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
  }
  TempDir dir;
  std::string mountPoint;
  bool mounted = false;
};

TEST_F(SmallFileSystem, WritePastCapacityIsDiskFull) {
  std::string path = mountPoint + "/big.kivdownload";
  int code = 0;
  ASSERT_TRUE(createLocalFile(path, code));
  DownloadFileHandle handle;
  ASSERT_TRUE(handle.open(path));
  // Four times the size of the volume, so the write has to run out of space part way.
  std::vector<uint8_t> bytes(256 * 1024, 3);
  EXPECT_FALSE(handle.writeSegment(0, bytes.data(), static_cast<uint32_t>(bytes.size())));
  HttpErrorRecord e;
  handle.getLastError(e);
  EXPECT_EQ(e.kind, ERROR_HTTP_FILE_SYSTEM);
  EXPECT_EQ(e.code, ENOSPC);
  EXPECT_EQ(engineErrorType(e), ERROR_OUTPUT_DISK_FULL);

  // the volume's free space tells the disk-full case from other failures
  bool enough = true;
  EXPECT_FALSE(hasEnoughDiskSpace(mountPoint, 1024 * 1024, enough));
  EXPECT_FALSE(enough);
  // The file x is never created: the answer comes from the free space of the volume, where 1 MiB
  // cannot fit.
  EXPECT_EQ(RetryPolicy::classifyDiskError(mountPoint + "/x", 1024 * 1024), kDiskFullCode);
}

TEST_F(SmallFileSystem, ReadOnlyVolumeIsWritePermission) {
  std::string path = mountPoint + "/f.kivdownload";
  int code = 0;
  // Created while the volume is still writable, so that the failing open below is due to the
  // read-only state and not to a missing file.
  ASSERT_TRUE(createLocalFile(path, code));
  // This has to come before the handle is opened: Linux refuses a read-only remount while a file
  // on the volume is open for writing.
  ASSERT_EQ(mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  DownloadFileHandle handle;
  EXPECT_FALSE(handle.open(path));
  HttpErrorRecord e;
  handle.getLastError(e);
  EXPECT_EQ(e.code, EROFS);
  EXPECT_EQ(engineErrorType(e), ERROR_WRITE_PERMISSION);
  // createLocalFile hands its errno back through code and does not use a handle's error record.
  EXPECT_FALSE(createLocalFile(mountPoint + "/new", code));
  EXPECT_EQ(code, EROFS);
}

}  // namespace

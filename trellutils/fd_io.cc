/*
 * Wraps the plain read and write calls so that short and interrupted transfers are carried through
 * to the requested size. One resume loop serves both the sequential and the positioned variants,
 * which differ only in the call they pass in. The bounded read and the copies build on those in 64
 * KiB pieces and take a short piece as the end of input.
 */
#include "trellutils/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace trell::fdio {

namespace {

// Calls `io(offset, count)` for what is left until `size` bytes are through, resuming after a
// short or interrupted call. A call that moves nothing is the end of the input for a reader
// (true) and a failure for a writer.
template <typename Io>
bool resumeUntilDone(Io io, size_t size, size_t& done, bool reading, size_t slice = SIZE_MAX) {
  done = 0;
  while (done < size) {
    // The slice caps a single call, not the total; done supplies the offset for the next one.
    const ssize_t n = io(done, std::min(size - done, slice));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      if (reading) return true;
      // A write that returns 0 sets no errno, so one is supplied for callers that inspect it.
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool copyAtMost(int in, int out, uint64_t limit, uint64_t* copied) {
  char buf[65536];
  uint64_t done = 0;
  bool ok = true;
  while (ok && done < limit) {
    // With a limit of 100000, the first pass asks for 65536 bytes and the second for 34464.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), limit - done));
    size_t got = 0;
    ok = readFull(in, buf, want, got) && writeAll(out, buf, got);
    // Only pieces written in full are counted, so after a failed write the output may hold more
    // than copied reports.
    if (ok) done += got;
    if (got < want) break;
  }
  if (copied) *copied = done;
  return ok;
}

}  // namespace

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  return resumeUntilDone([&](size_t at, size_t count) { return ::write(fd, p + at, count); }, size,
                         done, false);
}

bool writeAllAt(int fd, const void* data, size_t size, off_t offset, size_t& done, size_t slice) {
  const char* p = static_cast<const char*>(data);
  auto io = [&](size_t at, size_t count) {
    return ::pwrite(fd, p + at, count, offset + static_cast<off_t>(at));
  };
  return resumeUntilDone(io, size, done, false, slice);
}

bool readFull(int fd, void* data, size_t size, size_t& got) {
  char* p = static_cast<char*>(data);
  return resumeUntilDone([&](size_t at, size_t count) { return ::read(fd, p + at, count); }, size,
                         got, true);
}

bool readFullAt(int fd, void* data, size_t size, off_t offset, size_t& got) {
  char* p = static_cast<char*>(data);
  auto io = [&](size_t at, size_t count) {
    return ::pread(fd, p + at, count, offset + static_cast<off_t>(at));
  };
  return resumeUntilDone(io, size, got, true);
}

bool readUpTo(int fd, size_t limit, std::string& out) {
  constexpr size_t kPiece = 65536;
  out.clear();
  while (out.size() < limit) {
    const size_t had = out.size();
    const size_t want = std::min(kPiece, limit - had);
    out.resize(had + want);
    size_t got = 0;
    const bool ok = readFull(fd, out.data() + had, want, got);
    // Trims the unused part of the piece before the result is checked, so bytes read ahead of an
    // error stay in out.
    out.resize(had + got);
    if (!ok) return false;
    if (got < want) break;
  }
  return true;
}

bool copyAll(int in, int out, uint64_t* copied) { return copyAtMost(in, out, UINT64_MAX, copied); }

bool copyUpTo(int in, int out, long long limit) {
  // A limit of zero or less succeeds without touching either descriptor; the test also keeps a
  // negative value from becoming a huge unsigned one.
  return limit <= 0 || copyAtMost(in, out, static_cast<uint64_t>(limit), nullptr);
}

bool looksSparse(int fd, const struct stat& st) {
  // A file of 1048576 bytes with 1000 blocks holds 512000, below the half of 524288, and counts as
  // sparse.
  if (static_cast<long long>(st.st_blocks) * 512 < st.st_size / 2) return true;
  const off_t hole = lseek(fd, 0, SEEK_HOLE);
  // A file without holes reports its end as the hole, hence the comparison with the size.
  const bool holed = hole >= 0 && hole < st.st_size;
  // The probe moves the offset, so it is set to the start, whatever it was before.
  lseek(fd, 0, SEEK_SET);
  return holed;
}

}  // namespace trell::fdio

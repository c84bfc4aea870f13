/*
 * Reads and writes one existing file at given offsets and keeps the last failure as a record for
 * the caller to fetch. open() has to succeed first: it stores the descriptor in fd, and -1 there
 * makes the later transfers return false. Reads, writes, reserve(), flush() and close() take the
 * same mutex, so close() waits for a transfer under way. Their failures go through setError(),
 * which keeps an errno that explains itself and otherwise lets RetryPolicy judge by the space
 * left.
 */
#include "download/download_file_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "download/engine_logger.h"
#include "download/retry_policy.h"
#include "trellutils/fd_io.h"

namespace dle {

namespace {
constexpr uint32_t kWriteSliceBytes = 32 * 1024;
constexpr int kOpenTries = 2;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(500);

// Causes that name themselves; any other failure is judged by the room left on the volume.
bool namedFileSystemErrno(int e) {
  return e == ENOSPC || e == EDQUOT || e == EACCES || e == EPERM || e == EROFS || e == ENOENT ||
         e == ENOTDIR || e == ENAMETOOLONG;
}
}  // namespace

DownloadFileHandle::DownloadFileHandle() { mutex.init(); }

DownloadFileHandle::~DownloadFileHandle() {
  close();
  mutex.destroy();
}

// Called with mutex held. Starts from a fresh record so that nothing of an earlier failure stays.
// size is the number of bytes that still needed room, used only when the errno does not name its
// cause; a null message gives the errno's text.
void DownloadFileHandle::setError(int errnoValue, uint64_t size, const char* message) {
  error = HttpErrorRecord();
  error.kind = ERROR_HTTP_FILE_SYSTEM;
  error.code =
      namedFileSystemErrno(errnoValue) ? errnoValue : RetryPolicy::classifyDiskError(path, size);
  error.message = message ? message : strerror(errnoValue);
}

// Tries twice, 500 ms apart, and does not store the descriptor: on true it belongs to the caller,
// on false handle is -1.
bool DownloadFileHandle::openForUpdate(int& handle, const std::string& filePath) {
  handle = -1;
  int lastErrno = 0;
  for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
    // No O_CREAT: the download state makes the file; a link in its place is refused.
    handle = ::open(filePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (handle >= 0) return true;
    // Saved at once, since logging and sleeping may change errno.
    lastErrno = errno;
    if (attempt < kOpenTries) {
      getEngineLogger()->error("", "File handle for %s couldn't be initialised. Retrying now.",
                               filePath.c_str());
      std::this_thread::sleep_for(kOpenRetryDelay);
    }
  }
  getEngineLogger()->error(
      "", "Retry count: %d reached, but File handle for %s couldn't be initialised.", kOpenTries,
      filePath.c_str());
  error = HttpErrorRecord();
  error.kind = ERROR_HTTP_FILE_SYSTEM;
  error.code =
      namedFileSystemErrno(lastErrno) ? lastErrno : RetryPolicy::classifyDiskError(filePath, 0);
  error.message = strerror(lastErrno);
  return false;
}

bool DownloadFileHandle::open(const std::string& filePath) {
  int handle = -1;
  if (!openForUpdate(handle, filePath)) return false;
  // Swapped in one step, so fd goes from the old descriptor to the new one with no moment of -1
  // between them. A failed open above leaves the old file in use.
  int old = fd.exchange(handle);
  if (old >= 0) ::close(old);
  path = filePath;
  return true;
}

bool DownloadFileHandle::close() {
  MutexLock lock(mutex);
  // Leaves -1 behind, so a second close, such as the destructor's after an explicit one, closes
  // nothing.
  int old = fd.exchange(-1);
  if (old >= 0) ::close(old);
  return true;
}

// The caller holds mutex. A null pointer is accepted only with length 0.
bool DownloadFileHandle::writeLocked(int handle, uint64_t offset, const void* bytes,
                                     uint32_t length) {
  if (!bytes && length) {
    error = HttpErrorRecord();
    error.kind = ERROR_HTTP_FILE_SYSTEM;
    error.code = EINVAL;
    error.message = strerror(EINVAL);
    return false;
  }
  // Slices of at most 32 KiB: with large page-cache folios (ext4 on recent kernels) a larger
  // write takes its pages from the buddy allocator instead of the per-CPU free lists, and costs
  // several times the system time per byte (1 GiB: 7.5 s in 1 MiB writes, 0.6 s in 32 KiB).
  size_t done = 0;
  if (trell::fdio::writeAllAt(handle, bytes, length, static_cast<off_t>(offset), done,
                              kWriteSliceBytes))
    return true;
  // A write that took nothing reports ENOSPC: the volume is the likely culprit.
  setError(errno, length - done, nullptr);
  return false;
}

bool DownloadFileHandle::writeAt(int handle, uint64_t offset, const void* bytes, uint32_t length) {
  if (handle < 0) {
    getEngineLogger()->warn("", "file handler not initialized");
    return false;
  }
  MutexLock lock(mutex);
  return writeLocked(handle, offset, bytes, length);
}

bool DownloadFileHandle::writeAt(uint64_t offset, const void* bytes, uint32_t length) {
  MutexLock lock(mutex);
  // Read under the mutex, so close() cannot take the descriptor away before the write ends.
  int handle = fd.load();
  if (handle < 0) {
    getEngineLogger()->warn("", "file handler not initialized");
    return false;
  }
  return writeLocked(handle, offset, bytes, length);
}

bool DownloadFileHandle::writeSegment(uint64_t offset, const void* bytes, uint32_t length) {
  MutexLock lock(mutex);
  int handle = fd.load();
  if (handle < 0) {
    getEngineLogger()->warn("", "file handler not initialized");
    return false;
  }
  if (writeLocked(handle, offset, bytes, length)) return true;
  // Only the text changes; kind and code from writeLocked() stay for getLastError().
  error.message = "Failed to write the segment in the file which is to be downloaded";
  return false;
}

bool DownloadFileHandle::reserve(uint64_t offset, uint64_t length) {
  MutexLock lock(mutex);
  const int handle = fd.load();
  if (handle < 0) {
    getEngineLogger()->warn("", "file handler not initialized");
    return false;
  }
  if (length == 0) return true;
  // posix_fallocate() returns the error number and does not set errno, hence rc is what goes to
  // setError().
  const int rc = posix_fallocate(handle, static_cast<off_t>(offset), static_cast<off_t>(length));
  if (rc == 0 || rc == EOPNOTSUPP || rc == EINVAL) return true;
  setError(rc, length, nullptr);
  return false;
}

bool DownloadFileHandle::readAt(uint64_t offset, void* buffer, uint32_t length,
                                uint32_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  MutexLock lock(mutex);
  int handle = fd.load();
  if (handle < 0) {
    getEngineLogger()->warn("", "file handler not initialized");
    return false;
  }
  size_t done = 0;
  if (!trell::fdio::readFullAt(handle, buffer, length, static_cast<off_t>(offset), done)) {
    setError(errno, 0, nullptr);
    return false;
  }
  if (bytesRead) *bytesRead = static_cast<uint32_t>(done);
  return true;
}

bool DownloadFileHandle::readToEnd(uint8_t*& buffer, uint64_t& length, uint64_t offset) {
  buffer = nullptr;
  length = 0;
  MutexLock lock(mutex);
  int handle = fd.load();
  if (handle < 0) {
    getEngineLogger()->warn("", "file handler not initialized");
    return false;
  }
  // Moves the descriptor's file position, which matters to nobody as long as transfers here pass
  // their own offset.
  off_t end = lseek(handle, 0, SEEK_END);
  if (end < 0) {
    setError(errno, 0, nullptr);
    return false;
  }
  // In a 100-byte file, offset 40 leaves 60 bytes. Offset 120 leaves none instead of wrapping, and
  // the buffer then holds just the NUL.
  uint64_t size = static_cast<uint64_t>(end) > offset ? static_cast<uint64_t>(end) - offset : 0;
  auto* data = new (std::nothrow) uint8_t[size + 1];
  if (!data) {
    setError(ENOMEM, 0, "out of memory reading the file");
    return false;
  }
  // A file that shrank meanwhile ends the read early.
  size_t done = 0;
  if (!trell::fdio::readFullAt(handle, data, size, static_cast<off_t>(offset), done)) {
    setError(errno, 0, nullptr);
    delete[] data;
    return false;
  }
  data[done] = 0;
  buffer = data;
  length = done;
  return true;
}

bool DownloadFileHandle::flush() {
  MutexLock lock(mutex);
  int handle = fd.load();
  if (handle < 0) {
    getEngineLogger()->warn("", "file handler not initialized");
    return false;
  }
  // fdatasync() may skip metadata such as timestamps but does bring over what is needed to read
  // the data back, a changed size included.
  if (fdatasync(handle) != 0) {
    setError(errno, 0, nullptr);
    return false;
  }
  return true;
}

void DownloadFileHandle::getLastError(HttpErrorRecord& out) {
  MutexLock lock(mutex);
  out = error;
}

}  // namespace dle

// The engine's random-access file: segments are written at their offsets into the temporary
// download file, and the resume meta file is served the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "download/engine_mutex.h"
#include "download/http_error.h"

namespace dle {

class DownloadFileHandle {
 public:
  DownloadFileHandle();
  ~DownloadFileHandle();
  DownloadFileHandle(const DownloadFileHandle&) = delete;
  DownloadFileHandle& operator=(const DownloadFileHandle&) = delete;

  // Opens an existing file for reading and writing; creates nothing.
  bool open(const std::string& path);
  bool openForUpdate(int& handle, const std::string& path);
  bool close();
  bool isOpen() const { return fd.load() >= 0; }

  bool writeSegment(uint64_t offset, const void* bytes, uint32_t length);
  // Takes the disk blocks of [offset, offset + length) now, so that a full disk shows before a
  // segment's bytes are written rather than half-way through them. True where the file system
  // cannot reserve: the writes then take the blocks as they go.
  bool reserve(uint64_t offset, uint64_t length);
  // All length bytes reach the file, or false.
  bool writeAt(int handle, uint64_t offset, const void* bytes, uint32_t length);
  // The same on the handle's own file.
  bool writeAt(uint64_t offset, const void* bytes, uint32_t length);
  // A read that ends at the end of the file is no error: the rest of buffer keeps its contents;
  // bytesRead (when given) tells how much was read.
  bool readAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* bytesRead = nullptr);
  // buffer gets length + 1 bytes (a NUL after the data); the caller frees it with delete[].
  bool readToEnd(uint8_t*& buffer, uint64_t& length, uint64_t offset);
  // Makes the data written so far durable before anything that claims it is recorded.
  bool flush();
  void getLastError(HttpErrorRecord& out);

 private:
  void setError(int errnoValue, uint64_t size, const char* message);
  bool writeLocked(int handle, uint64_t offset, const void* bytes, uint32_t length);

  std::atomic<int> fd{-1};
  Mutex mutex;
  HttpErrorRecord error;
  std::string path;
};

}  // namespace dle

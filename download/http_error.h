// The engine-internal error record: the connection, the file handles, the meta-file manager,
// the jobs and the monitor describe each failure in one, and the retry policy decides on it.
#pragma once

#include <cstdint>
#include <string>

namespace dle {

enum HttpErrorKind : int {
  ERROR_HTTP_NONE = 0,
  ERROR_HTTP_FILE_SYSTEM = 1,
  ERROR_HTTP_WRITE_PERMISSION = 2,
  ERROR_HTTP_DISK_FULL = 3,
  ERROR_HTTP_FAILED = 4,
  ERROR_HTTP_FATAL = 5,
  ERROR_HTTP_BAD_URL = 6,
  ERROR_HTTP_SERVER_UNREACHABLE = 7,
  ERROR_HTTP_CONNECTION_ERR = 8,
  ERROR_HTTP_TIMEOUT = 9,
  ERROR_HTTP_CLIENT_AUTHENTICATION = 10,
  ERROR_HTTP_PROXY_AUTHENTICATION = 11,
  ERROR_HTTP_INTERMITTENT = 12,
  ERROR_HTTP_BACKOFF = 13,
  ERROR_HTTP_PARSE_FAILURE = 14,
  ERROR_HTTP_REDIRECTION_LOOP = 15,
  ERROR_HTTP_SERVER_UNRESPONSIVE = 16,
  ERROR_HTTP_OTHER = 17,
  ERROR_SEGMENT_VALIDATION_FAILURE = 18,
  ERROR_HTTP_NOT_INITIALISED = 19,
};

// Codes of the engine's own, carried in HttpErrorRecord::code.
inline constexpr int kSegmentValidationFailedCode = 417;
inline constexpr int kTooManyHungConnectionsCode = 503;
// Answers of RetryPolicy::classifyDiskError.
inline constexpr int kDiskFullCode = 10020;
inline constexpr int kFileHandlingCode = 10030;
// A connection that delivered too little for too long: a request without an answer, an answer
// that stopped, or a job the monitor ended for lack of progress.
inline constexpr int kHungSegmentCode = 10040;
inline constexpr const char* kBodyPassedCapText = "The body is larger than this download allows";
inline constexpr const char* kDeadConnectionsText =
    "Dead connections maximum limit reached. Either the server is not responding or the network "
    "bandwidth is too low. Try after some time.";

struct HttpErrorRecord {
  int kind = ERROR_HTTP_NONE;
  int code = 0;
  uint32_t retryAfterSeconds = 0;
  std::string message;
  uint32_t reserved = 0;
  uint32_t segmentNumber = 0;
};

inline bool isHungRecord(const HttpErrorRecord& r) {
  return r.kind == ERROR_HTTP_TIMEOUT && r.code == kHungSegmentCode;
}

}  // namespace dle

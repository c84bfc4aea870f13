/*
 * Maps each error record to an action and leaves the details in lastError, which getLastError
 * copies out. decide first sets a recoverable pause as the default, counts the error under its
 * kind, then lets the case for that kind change the type, action or wait. Hung segments and failed
 * validations are counted per segment as well. The counts live as long as the object, so the
 * outcome depends on the earlier calls and on when the counts were cleared.
 */
#include "download/retry_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "download/engine_logger.h"
#include "download/file_utils.h"

namespace dle {

// The seed mixes the clock with the object's address, so that policies created at the same moment
// tend to draw different waits.
RetryPolicy::RetryPolicy()
    : intermittentKinds{ERROR_HTTP_TIMEOUT, ERROR_HTTP_PARSE_FAILURE, ERROR_HTTP_INTERMITTENT,
                        ERROR_HTTP_CONNECTION_ERR},
      jitter(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                   reinterpret_cast<uintptr_t>(this))) {}

void RetryPolicy::getLastError(DLEErrorInfo* out) const {
  if (out) *out = lastError;
}

// Clears the counts per kind only; the hang and validation counts per segment stay.
void RetryPolicy::clearRetryCounts() { retryCounts.clear(); }

// Forgets the four kinds listed in the constructor. Unreachable-server and backoff counts are not
// among them and stay until clearRetryCounts or their own overshoot handling.
void RetryPolicy::resetIntermittentErrors() {
  if (retryCounts.empty()) return;
  for (int kind : intermittentKinds) {
    auto it = retryCounts.find(kind);
    if (it == retryCounts.end()) continue;
    getEngineLogger()->trace("resetting intermitent error %d from to %d to 0", kind, it->second);
    retryCounts.erase(it);
  }
}

// Looks at the kind alone and counts nothing. decide also returns a fatal action for other kinds
// that reach its default case and for repeated validation failures, so false here does not promise
// a retry.
bool RetryPolicy::isFatalKind(int kind) {
  return kind == ERROR_HTTP_FAILED || kind == ERROR_HTTP_FATAL || kind == ERROR_HTTP_BAD_URL ||
         kind == ERROR_HTTP_CLIENT_AUTHENTICATION;
}

int RetryPolicy::retryCount(int kind) const {
  auto it = retryCounts.find(kind);
  return it == retryCounts.end() ? 0 : it->second;
}

int RetryPolicy::segmentValidationCount(uint32_t segment) const {
  auto it = segmentValidationCounts.find(segment);
  return it == segmentValidationCounts.end() ? 0 : it->second;
}

int RetryPolicy::segmentHangCount(uint32_t segment) const {
  auto it = segmentHangCounts.find(segment);
  return it == segmentHangCounts.end() ? 0 : it->second;
}

void RetryPolicy::mapFileSystemError(int code, DLEErrorInfo& info, const std::string& path) {
  info.extendedErrorCode = code;
  // Every code pauses, even an unknown one; the cases differ in type, message and isRecoverable.
  info.errorAction = kActionPause;
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      info.errorType = ERROR_WRITE_PERMISSION;
      info.errorMessage =
          "Access is denied to read or write the file (or directory) at the given location: " +
          path;
      info.isRecoverable = true;
      break;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      info.errorType = ERROR_BAD_PATH_NAME;
      info.errorMessage =
          "The path used is invalid or unavailable and hence operation is not permitted at this "
          "path:" +
          path;
      info.isRecoverable = true;
      break;
    case ENOSPC:
    case EDQUOT:
    case kDiskFullCode:
      info.errorType = ERROR_OUTPUT_DISK_FULL;
      info.errorMessage = "The disk is full to create file at:" + path;
      info.isRecoverable = true;
      break;
    default:
      info.errorType = ERROR_FILE_HANDLING;
      info.errorMessage = "There is some error in handling the file system.";
      info.isRecoverable = false;
      break;
  }
}

const char* RetryPolicy::fileSystemWords(int code) {
  if (code == kDiskFullCode) return std::strerror(ENOSPC);
  // errno values are small; the engine's own codes and HTTP statuses are not errno values.
  if (code <= 0 || code >= 200) return nullptr;
  // The text belongs to the C library and a later strerror call may overwrite it, so copy it if it
  // must last.
  return std::strerror(code);
}

int RetryPolicy::classifyDiskError(const std::string& path, uint64_t size) {
  // The room is measured on the nearest folder that exists: a missing folder is no full disk.
  std::string where = path;
  struct stat st {};
  // Climbs one folder at a time: if only /data exists, "/data/new/f.bin" becomes "/data/new", then
  // "/data", where stat succeeds. A relative name without a slash becomes ".".
  while (!where.empty() && stat(where.c_str(), &st) != 0) {
    size_t slash = where.rfind('/');
    where = slash == std::string::npos ? "." : (slash == 0 ? "/" : where.substr(0, slash));
    // Both are their own parent in this loop, so without the break a failing stat on either would
    // repeat forever.
    if (where == "." || where == "/") break;
  }
  // Starts as false, so a measurement that leaves it unset is reported as a full disk.
  bool enough = false;
  hasEnoughDiskSpace(where, size, enough);
  return enough ? kFileHandlingCode : kDiskFullCode;
}

// The first wait is 10 to 14 seconds and later ones 30 to 39.
uint32_t RetryPolicy::backoffSeconds(int n) {
  if (n == 1) return 10 + static_cast<uint32_t>(jitter() % 5);
  return 30 + static_cast<uint32_t>(jitter() % 10);
}

int RetryPolicy::decide(const HttpErrorRecord& record) {
  lastError.extendedErrorCode = record.code;
  lastError.errorMessage = record.message;
  lastError.isRecoverable = true;
  lastError.errorAction = kActionPause;
  lastError.retryAfterSeconds = 0;

  const int kind = record.kind;
  // n is a copy that includes this error, so setting the stored count to 0 further down does not
  // change the tests or log lines that use n.
  const int n = ++retryCounts[kind];
  trell::Logger* log = getEngineLogger();

  // A transient kind is retried until its budget is spent, then the download pauses.
  auto transient = [&](int type, const char* name, bool resetOnOvershoot) {
    lastError.errorType = type;
    // With a limit of 13, errors 1 to 12 are retried and the 13th pauses. If the count is then
    // reset, the next error is number 1 again; if not, as for an unreachable server, each further
    // one pauses until clearRetryCounts.
    if (n < kTransientLimit) {
      lastError.errorAction = kActionRetryNow;
      return;
    }
    if (resetOnOvershoot) retryCounts[kind] = 0;
    log->error("", "Retry count overshoot for %s - %d", name, n);
    lastError.errorAction = kActionPause;
  };

  switch (kind) {
    case ERROR_HTTP_NONE:
      lastError.errorType = ERROR_NONE;
      lastError.errorAction = kActionNoError;
      break;
    case ERROR_HTTP_FILE_SYSTEM:
      // Overwrites the record's message with the mapped one, which ends without a path because
      // none is known here.
      mapFileSystemError(record.code, lastError, "");
      lastError.errorAction = kActionPause;
      break;
    case ERROR_HTTP_WRITE_PERMISSION: lastError.errorType = ERROR_WRITE_PERMISSION; break;
    case ERROR_HTTP_DISK_FULL: lastError.errorType = ERROR_OUTPUT_DISK_FULL; break;
    case ERROR_HTTP_BAD_URL:
      lastError.errorType = ERROR_HTTP_INVALID_URL;
      lastError.isRecoverable = false;
      lastError.errorAction = kActionFatal;
      break;
    case ERROR_HTTP_SERVER_UNREACHABLE:
      transient(ERROR_NETWORK_UNAVAILABLE, "ERROR_HTTP_SERVER_UNREACHABLE", false);
      break;
    case ERROR_HTTP_CONNECTION_ERR:
      lastError.errorType = ERROR_SERVER_UNRESPONSIVE;
      if (n < kTransientLimit) {
        lastError.errorAction = kActionRetryNow;
      } else {
        retryCounts[kind] = 0;
        log->info("Retry count overshoot for ERROR_HTTP_CONNECTION_ERR - %d", n);
      }
      break;
    case ERROR_HTTP_TIMEOUT:
      if (record.code != kHungSegmentCode) {
        transient(ERROR_SERVER_UNRESPONSIVE, "http_timeout_error", true);
        break;
      }
      lastError.errorType = ERROR_SERVER_UNRESPONSIVE;
      // The first two hangs of a segment restart it and the third pauses the download. Progress in
      // between does not lower the count.
      if (++segmentHangCounts[record.segmentNumber] < kHungLimit) {
        lastError.errorAction = kActionRetryNow;
        break;
      }
      // Counted afresh after the stop, so that a Retry by the user gets the full budget again.
      segmentHangCounts.clear();
      log->info("segment %d made no progress %d times", static_cast<int>(record.segmentNumber),
                kHungLimit);
      lastError.extendedErrorCode = kTooManyHungConnectionsCode;
      lastError.errorMessage = kDeadConnectionsText;
      lastError.errorAction = kActionPause;
      break;
    case ERROR_HTTP_CLIENT_AUTHENTICATION:
      lastError.errorType = ERROR_CLIENT_AUTHENTICATION_REQUIRED;
      lastError.isRecoverable = false;
      lastError.errorAction = kActionFatal;
      log->info("Setting Fatal error for status code 401");
      break;
    case ERROR_HTTP_PROXY_AUTHENTICATION:
      lastError.errorType = ERROR_PROXY_AUTHENTICATION_REQUIRED;
      break;
    // The two kinds share the handling but not the budget, since n is counted per kind.
    case ERROR_HTTP_INTERMITTENT:
    case ERROR_HTTP_PARSE_FAILURE:
      transient(ERROR_HTTP_FAILURE, "ERROR_HTTP_INTERMITTENT", true);
      break;
    case ERROR_HTTP_BACKOFF:
      lastError.errorType = ERROR_HTTP_FAILURE;
      if (n < kBackoffLimit) {
        uint32_t wait = backoffSeconds(n);
        // The longer wait wins: a record asking for 120 seconds gets 120, one asking for 5 still
        // waits at least 10. Only the first two errors get here; the third keeps the default pause
        // and starts the count again.
        lastError.retryAfterSeconds = std::max(wait, record.retryAfterSeconds);
        log->info("Retrying in http_backoff_error. Retry Count- %d, Retry Val- %d", n,
                  static_cast<int>(lastError.retryAfterSeconds));
        lastError.errorAction = kActionRetryAfter;
      } else {
        retryCounts[kind] = 0;
        log->error("", "Retry count overshoot for http_backoff_error - %d", n);
      }
      break;
    case ERROR_HTTP_SERVER_UNRESPONSIVE: lastError.errorType = ERROR_SERVER_UNRESPONSIVE; break;
    case ERROR_SEGMENT_VALIDATION_FAILURE: {
      lastError.errorType = ERROR_DOWNLOAD_FILE_INVALID;
      // Counted per segment, so one bad segment does not use up the attempts of another: failures
      // 1 to 10 are retried and the 11th is fatal.
      const int m = ++segmentValidationCounts[record.segmentNumber];
      if (m < kValidationLimit) {
        lastError.errorAction = kActionRetryNow;
      } else {
        segmentValidationCounts[record.segmentNumber] = 0;
        log->error("", "Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %d", m);
        lastError.errorAction = kActionFatal;
      }
      break;
    }
    default:  // 4, 5, 15, 17, and every kind outside the table
      lastError.errorType = ERROR_HTTP_FAILURE;
      lastError.isRecoverable = false;
      lastError.errorAction = kActionFatal;
      break;
  }
  return lastError.errorAction;
}

}  // namespace dle

// Records that cross the download engine's boundary: preferences, input, error information,
// error codes, notification types and their payloads, and the callback interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace dle {

struct DLEPrefStruct {
  bool useAdaptiveAlgorithm = false;
  // Optionally "DOMAIN\user".
  std::string proxyUserName;
  std::string proxyPassword;
  std::string auxText1;
  std::string auxText2;
  uint32_t segmentSize = 0x200000;
  uint32_t connectionCount = 0;
  uint64_t startAddress = 0;
  uint64_t bytesToDownload = 0;
  bool singleStream = false;
  bool addCompressionHeader = true;
  std::map<std::string, std::string> extraHeaders;
  bool noRetryOnHttpErrors = false;
  uint32_t maxRetryAfterSeconds = 60;
  bool replaceHeaders = false;
  // When not 0, the largest file accepted: a larger declared size is refused before a byte is
  // written, and a body without a declared size is cut there and refused (documents).
  uint64_t maxFileBytes = 0;
  // When not 0, the size the caller knows the file has: any other size on the server is
  // refused before a byte is written.
  uint64_t expectedFileBytes = 0;
};

struct DLEInputStruct {
  std::string serverfullpath;
  std::string targetFolder;
  std::string targetFileName;
  std::string auxText1;
  std::string auxText2;
  std::string userAgent;
  std::string refererKey;
  int32_t auxInt = 0;
  DLEPrefStruct preferences;
  bool autoAdjustThreads = true;
  bool useResumeFile = true;
};

struct DLEErrorInfo {
  int32_t errorType = 0;
  int32_t extendedErrorCode = 0;
  std::string errorMessage;
  uint32_t retryAfterSeconds = 0;
  bool isRecoverable = true;
  int32_t errorAction = 0;
};

enum DownloadErrorCode : int32_t {
  ERROR_NONE = 0,
  ERROR_HTTP_INVALID_URL = -4,
  ERROR_CLIENT_AUTHENTICATION_REQUIRED = -7,
  ERROR_PROXY_AUTHENTICATION_REQUIRED = -8,
  ERROR_UNKNOWN = -9,
  ERROR_INVALID_CONFIGURATION = -10,
  ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED = -15,
  ERROR_WRITE_PERMISSION = -20,
  ERROR_OUTPUT_DISK_FULL = -30,
  ERROR_HTTP_FAILURE = -40,
  ERROR_SERVER_UNRESPONSIVE = -45,
  ERROR_NETWORK_UNAVAILABLE = -50,
  ERROR_BITS_SWAPPED_ON_SERVER = -55,
  ERROR_DOWNLOAD_FILE_INVALID = -60,
  ERROR_FILE_HANDLING = -70,
  ERROR_BAD_PATH_NAME = -80,
  ERROR_PATH_TOO_LONG = -90,
  ERROR_RENAME_FAILED = -100,
};

// The decision attached to an error (DLEErrorInfo::errorAction).
enum ErrorAction : int32_t {
  kActionPause = 0,
  kActionRetryNow = 1,
  kActionFatal = 2,
  kActionFileChanged = 4,
  kActionRetryAfter = 5,
  kActionNoError = 7,
};

enum DLENotificationType : int {
  DLE_NOTIFY_ETAG = 1,
  DLE_NOTIFY_SEGMENT_DOWNLOADED = 2,
  DLE_NOTIFY_SEGMENT_SERIALIZED = 3,
  DLE_NOTIFY_FILE_COMPLETE = 4,
  DLE_NOTIFY_STARTED = 6,
  DLE_NOTIFY_ERROR = 7,
  DLE_NOTIFY_PROGRESS = 8,
  DLE_NOTIFY_QUEUE_FIGURES = 9,
  DLE_NOTIFY_WORKER_FIGURES = 10,
  DLE_NOTIFY_RATE_PROBE = 11,
};

// The answer of an intercept that stops the fan-out; for notifications 2 and 3 it marks the
// segment invalid.
inline constexpr int kInterceptReject = -5;
// Download state in the progress payload of a finished download.
inline constexpr uint32_t kDownloadStateComplete = 5;

// Payloads, passed by pointer with length sizeof(the struct); valid only during the call.
// Notifications 2 and 3.
struct DLESegmentPayload {
  uint32_t segmentSize = 0;
  uint32_t segmentNumber = 0;
  const uint8_t* data = nullptr;
};
// Notification 8.
struct DLEProgressPayload {
  uint64_t bytesWritten = 0;
  uint32_t reserved = 0;
  uint32_t downloadState = 0;
};
// Listeners read these fields at fixed places.
static_assert(offsetof(DLESegmentPayload, segmentSize) < offsetof(DLESegmentPayload, data));
static_assert(offsetof(DLEProgressPayload, downloadState) == 12);
// Notification 7 carries a DLEErrorInfo with length sizeof(DLEErrorInfo).

class DLEIntercept {
 public:
  virtual ~DLEIntercept() = default;
  virtual int notify(int type, const void* data, int length) = 0;
};

}  // namespace dle

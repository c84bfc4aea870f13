// Turns an HttpErrorRecord into a decision (an ErrorAction) and a DLEErrorInfo, counting
// transient errors per kind so that they are retried a fixed number of times.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "download/dle_records.h"
#include "download/http_error.h"

namespace dle {

class RetryPolicy {
 public:
  RetryPolicy();

  int decide(const HttpErrorRecord& record);
  void getLastError(DLEErrorInfo* out) const;
  void clearRetryCounts();
  void resetIntermittentErrors();
  static bool isFatalKind(int kind);
  static void mapFileSystemError(int code, DLEErrorInfo& info, const std::string& path);
  // kDiskFullCode when the volume of path has no more room than size, else kFileHandlingCode.
  static int classifyDiskError(const std::string& path, uint64_t size);
  // The system's words for the code of a file-system error record (an errno, or kDiskFullCode),
  // or null for kFileHandlingCode, which has none.
  static const char* fileSystemWords(int code);

  int retryCount(int kind) const;
  int segmentValidationCount(uint32_t segment) const;
  int segmentHangCount(uint32_t segment) const;

  // Retries of a kind before it is escalated.
  static constexpr int kTransientLimit = 13;
  static constexpr int kBackoffLimit = 3;
  static constexpr int kValidationLimit = 11;
  // Restarts of one segment for lack of progress before the download ends as dead: with the
  // monitor's hang interval this bounds a trickling server to a few minutes.
  static constexpr int kHungLimit = 3;

 private:
  uint32_t backoffSeconds(int n);

  std::vector<int> intermittentKinds;
  DLEErrorInfo lastError;
  std::map<int, int> retryCounts;
  std::map<uint32_t, int> segmentValidationCounts;
  std::map<uint32_t, int> segmentHangCounts;
  std::minstd_rand jitter;
};

}  // namespace dle

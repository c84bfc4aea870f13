#include "download/retry_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "download/download_http_connection.h"
#include "download/file_download_manager.h"
#include "tests/download/test_support.h"

using namespace dle;

namespace {

HttpErrorRecord record(int kind, int code = 0, uint32_t retryAfter = 0, uint32_t segment = 0) {
  HttpErrorRecord r;
  r.kind = kind;
  r.code = code;
  r.retryAfterSeconds = retryAfter;
  r.message = "msg";
  r.segmentNumber = segment;
  return r;
}

struct FirstDecision {
  int kind;
  int errorType;
  int action;
  bool recoverable;
};

// The first error of each kind.
const FirstDecision kFirst[] = {
    {0, ERROR_NONE, kActionNoError, true},
    {2, ERROR_WRITE_PERMISSION, kActionPause, true},
    {3, ERROR_OUTPUT_DISK_FULL, kActionPause, true},
    {4, ERROR_HTTP_FAILURE, kActionFatal, false},
    {5, ERROR_HTTP_FAILURE, kActionFatal, false},
    {6, ERROR_HTTP_INVALID_URL, kActionFatal, false},
    {7, ERROR_NETWORK_UNAVAILABLE, kActionRetryNow, true},
    {8, ERROR_SERVER_UNRESPONSIVE, kActionRetryNow, true},
    {9, ERROR_SERVER_UNRESPONSIVE, kActionRetryNow, true},
    {10, ERROR_CLIENT_AUTHENTICATION_REQUIRED, kActionFatal, false},
    {11, ERROR_PROXY_AUTHENTICATION_REQUIRED, kActionPause, true},
    {12, ERROR_HTTP_FAILURE, kActionRetryNow, true},
    {13, ERROR_HTTP_FAILURE, kActionRetryAfter, true},
    {14, ERROR_HTTP_FAILURE, kActionRetryNow, true},
    {15, ERROR_HTTP_FAILURE, kActionFatal, false},
    {16, ERROR_SERVER_UNRESPONSIVE, kActionPause, true},
    {17, ERROR_HTTP_FAILURE, kActionFatal, false},
    {18, ERROR_DOWNLOAD_FILE_INVALID, kActionRetryNow, true},
    {19, ERROR_HTTP_FAILURE, kActionFatal, false},
    {42, ERROR_HTTP_FAILURE, kActionFatal, false},
    {-1, ERROR_HTTP_FAILURE, kActionFatal, false},
};

TEST(RetryPolicy, FirstErrorOfEveryKind) {
  for (const auto& c : kFirst) {
    SCOPED_TRACE(c.kind);
    RetryPolicy policy;
    EXPECT_EQ(policy.decide(record(c.kind, 77)), c.action);
    DLEErrorInfo info;
    info.errorMessage = "stale";
    policy.getLastError(&info);
    EXPECT_EQ(info.errorType, c.errorType);
    EXPECT_EQ(info.errorAction, c.action);
    EXPECT_EQ(info.isRecoverable, c.recoverable);
    EXPECT_EQ(info.extendedErrorCode, 77);
    EXPECT_EQ(info.errorMessage, "msg");
    EXPECT_EQ(RetryPolicy::isFatalKind(c.kind),
              c.kind == 4 || c.kind == 5 || c.kind == 6 || c.kind == 10);
  }
}

// Kinds with a budget of 12 retries; whether the escalation starts a fresh budget.
TEST(RetryPolicy, TransientBudgets) {
  struct Case {
    int kind;
    int errorType;
    bool freshBudgetAfterEscalation;
  } cases[] = {{7, ERROR_NETWORK_UNAVAILABLE, false},
               {8, ERROR_SERVER_UNRESPONSIVE, true},
               {9, ERROR_SERVER_UNRESPONSIVE, true},
               {12, ERROR_HTTP_FAILURE, true},
               {14, ERROR_HTTP_FAILURE, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    dletest::LogCapture log;
    RetryPolicy policy;
    for (int i = 1; i <= 12; ++i) ASSERT_EQ(policy.decide(record(c.kind)), kActionRetryNow) << i;
    EXPECT_EQ(policy.decide(record(c.kind)), kActionPause);
    DLEErrorInfo info;
    policy.getLastError(&info);
    EXPECT_EQ(info.errorType, c.errorType);
    EXPECT_TRUE(info.isRecoverable);
    EXPECT_TRUE(log.contains("Retry count overshoot for"));
    // the 14th: a fresh budget retries again; kind 7 keeps pausing
    EXPECT_EQ(policy.decide(record(c.kind)),
              c.freshBudgetAfterEscalation ? kActionRetryNow : kActionPause);
  }
}

TEST(RetryPolicy, ProgressResetsIntermittentKindsOnly) {
  dletest::LogCapture log;
  RetryPolicy policy;
  for (int kind : {7, 8, 9, 12, 13, 14}) {
    for (int i = 0; i < 2; ++i) policy.decide(record(kind));
  }
  policy.resetIntermittentErrors();
  EXPECT_TRUE(log.contains("resetting intermitent error 9 from to 2 to 0"));
  for (int kind : {8, 9, 12, 14}) EXPECT_EQ(policy.retryCount(kind), 0) << kind;
  // progress does not reset unreachable servers or back-offs
  EXPECT_EQ(policy.retryCount(7), 2);
  EXPECT_EQ(policy.retryCount(13), 2);
  policy.clearRetryCounts();
  EXPECT_EQ(policy.retryCount(7), 0);
}

TEST(RetryPolicy, TwelveRetriesThenPauseWithProgressInBetweenNeverPauses) {
  RetryPolicy policy;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(policy.decide(record(12)), kActionRetryNow) << i;
    if (i % 10 == 9) policy.resetIntermittentErrors();
  }
}

TEST(RetryPolicy, BackoffWaits) {
  for (int round = 0; round < 20; ++round) {
    RetryPolicy policy;
    DLEErrorInfo info;
    ASSERT_EQ(policy.decide(record(13)), kActionRetryAfter);
    policy.getLastError(&info);
    EXPECT_GE(info.retryAfterSeconds, 10u);
    EXPECT_LE(info.retryAfterSeconds, 14u);
    // progress in between does not reset the back-off counter
    policy.resetIntermittentErrors();
    ASSERT_EQ(policy.decide(record(13)), kActionRetryAfter);
    policy.getLastError(&info);
    EXPECT_GE(info.retryAfterSeconds, 30u);
    EXPECT_LE(info.retryAfterSeconds, 39u);
    EXPECT_EQ(policy.decide(record(13)), kActionPause);
    policy.getLastError(&info);
    EXPECT_EQ(info.errorType, ERROR_HTTP_FAILURE);
    // the escalation starts a fresh budget
    EXPECT_EQ(policy.decide(record(13)), kActionRetryAfter);
  }
}

TEST(RetryPolicy, BackoffHonoursLongerRetryAfter) {
  RetryPolicy policy;
  DLEErrorInfo info;
  ASSERT_EQ(policy.decide(record(13, 503, 45)), kActionRetryAfter);
  policy.getLastError(&info);
  EXPECT_EQ(info.retryAfterSeconds, 45u);
  // a shorter Retry-After than the drawn wait loses
  ASSERT_EQ(policy.decide(record(13, 503, 1)), kActionRetryAfter);
  policy.getLastError(&info);
  EXPECT_GE(info.retryAfterSeconds, 30u);
  // a later pause carries no stale wait
  policy.decide(record(11));
  policy.getLastError(&info);
  EXPECT_EQ(info.retryAfterSeconds, 0u);
}

TEST(RetryPolicy, BackoffJitterVaries) {
  // srand(time) per draw would give every policy in the same second the same wait.
  std::set<uint32_t> seen;
  for (int i = 0; i < 50; ++i) {
    RetryPolicy policy;
    DLEErrorInfo info;
    policy.decide(record(13));
    policy.getLastError(&info);
    seen.insert(info.retryAfterSeconds);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(RetryPolicy, SegmentValidationCountedPerSegment) {
  RetryPolicy policy;
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(policy.decide(record(18, 417, 0, 3)), kActionRetryNow) << i;
    ASSERT_EQ(policy.decide(record(18, 417, 0, 4)), kActionRetryNow) << i;
  }
  // progress does not forgive validation failures
  policy.resetIntermittentErrors();
  EXPECT_EQ(policy.decide(record(18, 417, 0, 3)), kActionFatal);
  DLEErrorInfo info;
  policy.getLastError(&info);
  EXPECT_EQ(info.errorType, ERROR_DOWNLOAD_FILE_INVALID);
  EXPECT_TRUE(info.isRecoverable);
  EXPECT_EQ(policy.segmentValidationCount(3), 0);
  EXPECT_EQ(policy.decide(record(18, 417, 0, 4)), kActionFatal);
  EXPECT_EQ(policy.decide(record(18, 417, 0, 5)), kActionRetryNow);
}

// Catches: a connection that delivered nothing retried on the 12-try budget of a passing
// timeout (a silent service held a run for 22 minutes), a hang budget shared between segments,
// and one that progress elsewhere or a plain timeout resets.
TEST(RetryPolicy, HungConnectionsHaveTheirOwnSmallBudgetPerSegment) {
  ASSERT_EQ(RetryPolicy::kHungLimit, 3);
  RetryPolicy policy;
  const HttpErrorRecord hung = record(ERROR_HTTP_TIMEOUT, kHungSegmentCode, 0, 2);
  ASSERT_TRUE(isHungRecord(hung));
  for (int i = 1; i < RetryPolicy::kHungLimit; ++i) {
    ASSERT_EQ(policy.decide(hung), kActionRetryNow) << i;
    // another segment's hangs, progress and timeouts the server answered do not count here
    ASSERT_EQ(policy.decide(record(ERROR_HTTP_TIMEOUT, kHungSegmentCode, 0, 7)), kActionRetryNow);
    ASSERT_EQ(policy.decide(record(ERROR_HTTP_TIMEOUT, 408, 0, 2)), kActionRetryNow);
    policy.resetIntermittentErrors();
  }
  EXPECT_EQ(policy.decide(hung), kActionPause);
  DLEErrorInfo info;
  policy.getLastError(&info);
  EXPECT_EQ(info.errorType, ERROR_SERVER_UNRESPONSIVE);
  EXPECT_EQ(info.extendedErrorCode, kTooManyHungConnectionsCode);
  EXPECT_EQ(info.errorMessage, kDeadConnectionsText);
  EXPECT_TRUE(info.isRecoverable);
  // a Retry by the user starts a full budget
  EXPECT_EQ(policy.decide(hung), kActionRetryNow);
  // a timeout that is no hang keeps the transient budget
  EXPECT_FALSE(isHungRecord(record(ERROR_HTTP_TIMEOUT, ETIMEDOUT)));
  EXPECT_FALSE(isHungRecord(record(ERROR_HTTP_CONNECTION_ERR, kHungSegmentCode)));
}

// Catches: shipped bounds that let a dead service hold a run past the ten minutes the README
// promises. Worst path: the size request and the probe each answer only at their last try,
// then every restart of the transfer hears nothing.
TEST(RetryPolicy, ShippedBoundsEndADeadServiceWithinTenMinutes) {
  const HttpTimeouts t;
  const MonitorTimings m;
  const long hang = std::max<long>(t.stallSeconds, m.hungSeconds);
  const long limit = RetryPolicy::kHungLimit;
  // Each restart waits a second at most before it goes out.
  const long worst =
      (limit - 1) * t.headMs / 1000 + (limit - 1) * t.probeMs / 1000 + limit * (hang + 1);
  EXPECT_LT(worst, 540) << "seconds; the README promises 600 for the whole run";
}

TEST(RetryPolicy, FileSystemKindMapsErrnoByName) {
  struct Case {
    int code;
    int errorType;
    bool recoverable;
    const char* message;
  } cases[] = {
      {EACCES, ERROR_WRITE_PERMISSION, true,
       "Access is denied to read or write the file (or directory) at the given location: "},
      {EPERM, ERROR_WRITE_PERMISSION, true, nullptr},
      {EROFS, ERROR_WRITE_PERMISSION, true, nullptr},
      {ENOENT, ERROR_BAD_PATH_NAME, true,
       "The path used is invalid or unavailable and hence operation is not permitted at this "
       "path:"},
      {ENOTDIR, ERROR_BAD_PATH_NAME, true, nullptr},
      {ENAMETOOLONG, ERROR_BAD_PATH_NAME, true, nullptr},
      {ENOSPC, ERROR_OUTPUT_DISK_FULL, true, "The disk is full to create file at:"},
      {EDQUOT, ERROR_OUTPUT_DISK_FULL, true, nullptr},
      {kDiskFullCode, ERROR_OUTPUT_DISK_FULL, true, "The disk is full to create file at:"},
      {kFileHandlingCode, ERROR_FILE_HANDLING, false,
       "There is some error in handling the file system."},
      {EIO, ERROR_FILE_HANDLING, false, "There is some error in handling the file system."},
      {EFBIG, ERROR_FILE_HANDLING, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RetryPolicy policy;
    EXPECT_EQ(policy.decide(record(1, c.code)), kActionPause);
    DLEErrorInfo info;
    policy.getLastError(&info);
    EXPECT_EQ(info.errorType, c.errorType);
    EXPECT_EQ(info.isRecoverable, c.recoverable);
    EXPECT_EQ(info.extendedErrorCode, c.code);
    EXPECT_EQ(info.errorAction, kActionPause);
    if (c.message) {
      EXPECT_EQ(info.errorMessage, c.message);
    }
  }
  DLEErrorInfo info;
  RetryPolicy::mapFileSystemError(EACCES, info, "/x/y");
  EXPECT_EQ(info.errorMessage,
            "Access is denied to read or write the file (or directory) at the given location: "
            "/x/y");
}

TEST(RetryPolicy, ClassifyDiskError) {
  dletest::TempDir dir;
  // a small need on a volume with room: a handling error, not a full disk
  EXPECT_EQ(RetryPolicy::classifyDiskError(dir.path(), 1), kFileHandlingCode);
  EXPECT_EQ(RetryPolicy::classifyDiskError(dir.file("missing"), 1), kFileHandlingCode);
  // a missing folder is not a full disk
  EXPECT_EQ(RetryPolicy::classifyDiskError(dir.file("no/such/folder/f"), 1), kFileHandlingCode);
  EXPECT_EQ(RetryPolicy::classifyDiskError(dir.path(), UINT64_MAX), kDiskFullCode);
}

}  // namespace

// The state one download shares between its manager, monitor, downloader workers and
// serializer: settings, queues, segments, target and meta file, remote facts, progress, errors
// and the intercepts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/dle_records.h"
#include "download/download_file_handle.h"
#include "download/download_http_connection.h"
#include "download/download_settings.h"
#include "download/engine_mutex.h"
#include "download/http_error.h"
#include "download/job_pool.h"
#include "download/kivd_file_manager.h"
#include "download/retry_policy.h"
#include "download/segment_pool.h"

namespace dle {

// The payload of notification 8. Written by the serializer and the monitor, read by anyone.
struct ProgressRecord {
  std::atomic<uint64_t> bytesWritten{0};
  uint32_t reserved = 0;
  std::atomic<uint32_t> downloadState{3};

  DLEProgressPayload snapshot() const {
    DLEProgressPayload p;
    p.bytesWritten = bytesWritten.load();
    p.downloadState = downloadState.load();
    return p;
  }
  void set(uint64_t written, uint32_t state) {
    bytesWritten = written;
    downloadState = state;
  }
};

struct ThreadActivity {
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> lastActivity{0};
  std::atomic<uint32_t> finished{0};
  std::atomic<bool> active{false};
  std::atomic<uint64_t> bytes{0};
  // Bytes since lastActivity last moved: a trickle below kProgressFloorBytes is no activity.
  std::atomic<uint64_t> unmarkedBytes{0};
  // The head of the answer to the worker's current request has come.
  std::atomic<bool> answered{false};
};

// Least a connection must deliver to count as alive; a server that trickles a few bytes would
// otherwise hold a download for ever.
inline constexpr uint64_t kProgressFloorBytes = 1024;

// A segment buffer; queued writes hold it too, so a refetch never pulls it from under them.
using SegmentBuffer = std::shared_ptr<uint8_t[]>;

// Segment buffers of one download, kept for reuse: a fresh mapping per segment would cost a
// page fault per page of the file.
class SegmentBufferCache : public std::enable_shared_from_this<SegmentBufferCache> {
 public:
  ~SegmentBufferCache();
  SegmentBuffer get(uint32_t size);
  // Blocks kept for reuse at most: as many as can be in flight between fetching and writing,
  // so that none is unmapped only to be mapped (and faulted in) again. Keeping them adds nothing
  // to the peak, which those blocks in flight make anyway.
  void setMaxIdle(size_t blocks);

 private:
  void put(uint8_t* block, size_t bytes);

  std::mutex mutex;
  std::vector<std::pair<uint8_t*, size_t>> idle;
  size_t maxIdle = 4;
};

class DownloadGlobalData : public JobPoolContainer {
 public:
  DownloadGlobalData();
  ~DownloadGlobalData();

  bool init(const DLEInputStruct& input);
  bool reset();
  bool recreateProxyManager();
  bool initializeFileDownload();
  bool fetchRemoteFileInfo();
  DownloadSettings& getSettings() { return settings; }
  DownloadFileHandle& getTargetFile() { return targetFile; }
  JobPoolContainer& getJobPool() { return *this; }
  bool setPreference(const DLEPrefStruct& prefs);

  bool addDLEIntercept(int type, DLEIntercept* intercept);
  int notifyIntercepts(int type, const void* data, int length);

  bool createAndAddSerializationJob(Segment* segment, uint32_t jobNumber, uint64_t fileOffset,
                                    uint32_t length, uint32_t bufferOffset, bool validate,
                                    const SegmentBuffer& buffer, uint32_t streamGeneration = 0);
  bool createAndAddDownloadingJob(Segment* segment, uint32_t jobNumber, uint64_t bytesDone,
                                  bool atFront, SegmentBuffer buffer = nullptr,
                                  bool fetchAlone = false);

  void queueError(const HttpErrorRecord& record);
  int takeNextErrors(DLEErrorInfo& out, int& kind);
  void dropErrors(int kind);
  void setLastError(int code, const std::string& message, int extendedCode, bool recoverable,
                    int action = 0);
  void setLastError(const DLEErrorInfo& info);
  DLEErrorInfo getLastError();

  void cleanUpOutput();
  void threadStarted(uint32_t worker);
  // Counts bytes that arrived on a worker's connection; activity once they reach the floor.
  void touchThread(uint32_t worker, uint64_t bytes);
  void threadFinished(uint32_t worker);
  void threadAnswered(uint32_t worker);
  // Seconds the worker's connection has gone without delivering (0 when it is not active).
  long threadIdleSeconds(uint32_t worker);
  void addThreadBytes(uint32_t worker, uint64_t n, uint32_t segmentNumber);
  // Entries made before the workers start; the map itself never changes while they run.
  void prepareThreadActivity(uint32_t count);
  std::vector<std::pair<uint32_t, const ThreadActivity*>> activitySnapshot();
  bool renameToTarget(const std::string& newName);
  bool unzipToTarget(const std::string& newName);
  void resetSingleStreamProgress();

  std::string responseHeader(const std::string& name);
  void setResponseHeader(const std::string& name, const std::string& value);

  // Segment bookkeeping of the serializer: each segment counts once toward bytesWritten.
  void prepareSegmentMarks(uint32_t count);
  bool markSegmentWritten(uint32_t segmentNumber);
  // A segment whose piece could not be written is fetched again whole once its last piece
  // arrives.
  void markSegmentBroken(uint32_t segmentNumber);
  bool takeSegmentBroken(uint32_t segmentNumber);
  bool isSegmentBroken(uint32_t segmentNumber);
  // Takes the disk blocks of a segment when its first piece is written (once per segment).
  bool reserveSegment(uint32_t segmentNumber, uint64_t fileOffset, uint32_t size);

  std::string tempFilePath() const { return settings.targetFolder + settings.tempFileName; }
  std::string metaFilePath() const { return tempFilePath() + kMetaFileSuffix; }
  bool useMetaFile() const { return settings.useResumeFile && !settings.singleStreamActive; }

  SegmentBuffer allocateSegmentBuffer(uint32_t size) { return bufferCache->get(size); }
  // Sizes the buffer cache for this many readers and the write backlog behind them.
  void keepSegmentBuffersFor(uint32_t readers);
  // Each downloader worker keeps one connection for all its jobs, so that its server connection
  // is reused from segment to segment. It lives as long as this object.
  DownloadHttpConnection* workerConnection(uint32_t worker);

  // Allocation of job numbers.
  uint32_t nextJobId() { return jobIds.fetch_add(1); }

  DownloadSettings settings;
  std::map<int, std::vector<DLEIntercept*>> intercepts;
  DownloadFileHandle targetFile;
  bool initialised = false;
  bool outputFolderCreated = false;
  bool tempFileCreated = true;
  bool sizeFetched = false;
  HttpContext httpContext;
  RetryPolicy retryPolicy;
  ProgressRecord progress;
  DLEErrorInfo lastError;
  std::map<int, std::vector<HttpErrorRecord>> pendingErrors;
  KivDFileManager metaFile;
  SegmentPool segmentPool;
  Mutex stateMutex;
  Mutex interceptMutex;
  uint64_t remoteSize = 0;
  uint64_t rangeStart = 0;
  uint64_t rangeLength = 0;
  bool singleStreamMode = false;
  std::atomic<uint32_t> remainingSegments{0};
  std::map<std::string, std::string> responseHeaders;
  std::map<uint32_t, std::unique_ptr<ThreadActivity>> threadActivity;
  std::atomic<uint64_t> bytesReceived{0};

  // Single stream: the stream restarts from byte 0 on every retry; pieces of an earlier run
  // still queued are dropped by generation.
  std::mutex streamMutex;
  std::atomic<uint32_t> streamGeneration{0};
  std::atomic<uint64_t> streamTotal{0};
  std::atomic<bool> streamComplete{false};

  // Bytes handed to the serializer and not yet written, and segments whose last piece is among
  // them (each holds a whole segment buffer). Fetching waits while either is above its bound,
  // so that a slow disk bounds the memory held in queued pieces.
  std::atomic<uint64_t> queuedWriteBytes{0};
  std::atomic<uint32_t> queuedLastPieces{0};
  // Segments of each connection's run, fixed when the download starts (0: no even shares), so
  // that a worker that starts late still claims exactly its share.
  std::atomic<uint64_t> runShare{0};
  static constexpr uint64_t kWriteBacklogBytes = 1u << 20;
  static constexpr uint32_t kMaxQueuedLastPieces = 2;
  // Waits while the backlog is above its bound and running() holds.
  void waitForWriteRoom(const std::function<bool()>& running);
  // The serializer took `length` bytes off the backlog, and with a last piece its segment.
  void writeDone(uint64_t length, bool lastPiece);

  // A queued piece is written (or dropped); the monitor hears at once when none is left.
  void segmentDone();
  void wakeMonitor();
  std::mutex monitorMutex;
  std::condition_variable monitorWake;

  // Set by stop; every wait of a job or the monitor ends when it is.
  std::atomic<bool> stopRequested{false};

 private:
  bool validateDownloadRange();
  std::map<std::string, std::string> collectResumeHeaders();
  bool validateResumeHeaders(const std::map<std::string, std::string>& headers);
  void classifyFileError(int code, const std::string& path);
  enum class Inflation { kDone, kDamaged, kPassedCap, kWriteFailed, kStopped };
  // Inflates the gzip body in source into destination, written whole or not at all.
  Inflation inflateFile(const std::string& source, const std::string& destination);
  void classifyRecord(const HttpErrorRecord& record);
  // The last error of a size query that gave up with this record.
  void failSizeQuery(const RetryPolicy& local, const HttpErrorRecord& record);

  std::mutex backlogMutex;
  std::condition_variable backlogDrained;
  std::mutex lastErrorMutex;
  std::mutex headersMutex;
  std::mutex activityMutex;
  std::mutex marksMutex;
  std::vector<uint8_t> segmentWritten;
  std::vector<uint8_t> segmentBroken;
  std::vector<uint8_t> segmentReserved;
  // Transient failures are counted per segment, so that one burst over all connections does not
  // use up the budget of a healthy download.
  std::map<uint32_t, RetryPolicy> segmentPolicies;
  std::mutex connectionsMutex;
  std::map<uint32_t, std::unique_ptr<DownloadHttpConnection>> connections;
  std::atomic<uint32_t> jobIds{1};
  std::shared_ptr<SegmentBufferCache> bufferCache = std::make_shared<SegmentBufferCache>();
};

}  // namespace dle

// The jobs of one download: a DownloadJob fetches one segment (or the whole body as one
// stream), a FileSerializerJob writes one piece of it into the temporary file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "download/download_global_data.h"
#include "download/download_http_connection.h"
#include "download/job_pool.h"
#include "download/segment_pool.h"

namespace dle {

// Bytes handed to the serializer at a time.
inline constexpr uint32_t kHandOverBytes = 262144;
// Most bytes one ranged request asks for when it covers several segments.
inline constexpr uint64_t kMaxRunBytes = 256u << 20;

// Segments one connection's run covers, itself included, when there are more segments than
// connections (0: there are not); the first job of each share is queued first, so that every
// connection's first request is a whole share and a download takes one request a connection.
uint64_t evenShare(uint32_t remainingSegments, uint32_t connections);

class DownloadJob : public BaseJob {
 public:
  explicit DownloadJob(uint32_t id);
  ~DownloadJob() override;

  bool initialize(DownloadGlobalData* globalData, Segment* segment, uint64_t bytesDone);
  // Bytes of the segment already on disk (a resume) travel in this buffer.
  void adoptBuffer(SegmentBuffer b) { buffer = std::move(b); }
  int execute(uint32_t workerNumber) override;
  bool pauseJob() override;
  bool terminate() override;
  bool resetAfterFailure() override;
  void claimFollowing(std::deque<BaseJob*>& queue) override;
  void returnFollowing() override;

  std::atomic<uint32_t> threadId{0};
  DownloadGlobalData* globalData = nullptr;
  Segment* segment = nullptr;
  uint64_t bytesDone = 0;
  // The worker's connection, borrowed for one execute.
  DownloadHttpConnection* connection = nullptr;
  uint64_t pendingBytes = 0;
  uint64_t bytesHandedOver = 0;
  // A segment that failed validation is fetched again on its own, never inside a run.
  bool fetchAlone = false;

 private:
  // Puts run[from..] back at the front of the download queue.
  void returnToQueue(std::vector<DownloadJob*>& run, size_t from);
  // Reads this job's segment from the owner's open range; true once it is handed over whole.
  bool readSegment(DownloadJob& owner, bool lastOfRun);
  void keepWhatArrived(const DownloadJob& owner);
  int run(uint32_t workerNumber);
  bool downloadAllPendingBytesForOneSegment(bool& complete);
  bool getNewSegment(bool& complete);
  bool validateSegment(uint32_t size, uint32_t number, const uint8_t* data);
  bool handOver(uint64_t offsetInSegment, uint64_t length, bool final, const char* failureLine);
  // Reads at most `room` bytes into the buffer after bytesDone and counts them as received.
  int readNext(uint32_t room, uint32_t& got);
  static bool isReadFailure(int readResult);
  // A failed read during a terminate or a stop is the stop, not a connection fault.
  bool stoppedFromOutside() const;
  bool stillRunning() const;
  void waitForWriteBacklog(const DownloadJob& owner);
  void queueConnectionError();
  // Says which file waits on a silent server, and at what stage.
  void logSilence();
  // Waits before a transient failure is retried; ends early on pause or stop.
  void retryDelay();

  std::atomic<bool> bound{false};
  SegmentBuffer buffer;
  // The queued, unstarted jobs of the segments after this one, taken along with it.
  std::vector<DownloadJob*> claimed;
  // Set when the segment must be fetched again from its first byte (it failed validation).
  bool restartWhole = false;
  uint32_t consecutiveFailures = 0;
  bool answerNoted = false;
  uint32_t streamGeneration = 0;
};

class FileSerializerJob : public BaseJob {
 public:
  explicit FileSerializerJob(uint32_t id);

  bool initialize(DownloadGlobalData* globalData, Segment* segment, uint64_t fileOffset,
                  uint32_t length, uint32_t bufferOffset, bool validate,
                  const SegmentBuffer& buffer, uint32_t streamGeneration);
  int execute(uint32_t workerNumber) override;
  bool terminate() override { return true; }
  bool resetAfterFailure() override { return true; }

  DownloadGlobalData* globalData = nullptr;
  Segment* segment = nullptr;
  bool initialised = false;
  uint32_t bufferOffset = 0;
  uint32_t length = 0;
  uint64_t fileOffset = 0;
  bool validate = true;
  HttpErrorRecord error;

 private:
  int executeRanged();
  int executeStream();
  void refetchSegment();
  // The system's words for the failed write, beside the job's own line ("No space left on
  // device").
  void logWriteError();
  // Offers the written `size` bytes to the intercepts; a refusal is queued as a validation
  // failure and logged.
  bool interceptsAccept(uint32_t size);

  SegmentBuffer buffer;
  uint32_t segmentNumber = 0;
  uint32_t segmentSize = 0;
  uint64_t segmentStart = 0;
  uint32_t streamGeneration = 0;
};

}  // namespace dle

#include "download/download_jobs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "download/engine_logger.h"

namespace dle {

namespace {

constexpr const char* kBelowRangeLine =
    "segment's (start Download Address) is greater than file part download preference's (start "
    "Download Address that mean data will be written at wrong location.";

// Pause before a failed segment is fetched again: grows with the failures in a row, so that a
// short outage is ridden out instead of burning the retry budget in a few milliseconds.
constexpr auto kRetryStep = std::chrono::milliseconds(100);
constexpr auto kRetryCap = std::chrono::milliseconds(1000);

}  // namespace

uint64_t evenShare(uint32_t remaining, uint32_t connections) {
  // With no more segments than connections each segment is a request of its own anyway.
  if (connections < 2 || remaining <= connections) return 0;
  return (uint64_t{remaining} + connections - 1) / connections;
}

// ---- DownloadJob ----

DownloadJob::DownloadJob(uint32_t id) {
  jobId = id;
  setJobState(kJobPaused);
}

DownloadJob::~DownloadJob() {
  for (DownloadJob* job : claimed) delete job;
}

bool DownloadJob::initialize(DownloadGlobalData* data, Segment* seg, uint64_t done) {
  if (!data || !seg) {
    log()->error("", "DownloadJob::initialize : invalid parameters");
    return false;
  }
  globalData = data;
  segment = seg;
  bytesDone = done;
  bytesHandedOver = done;
  pendingBytes = 0;
  terminateRequested = false;
  return true;
}

void DownloadJob::waitForWriteBacklog(const DownloadJob& owner) {
  globalData->waitForWriteRoom([&owner] { return owner.stillRunning(); });
}

bool DownloadJob::stillRunning() const {
  return getJobState() == kJobRunning && !globalData->stopRequested.load();
}

void DownloadJob::queueConnectionError() {
  HttpErrorRecord record;
  connection->getLastError(record);
  if (record.kind == ERROR_HTTP_NONE) {
    record.kind = ERROR_HTTP_CONNECTION_ERR;
    record.message = "Connection Dropped";
  }
  record.segmentNumber = segment ? segment->segmentNumber : 0;
  if (isHungRecord(record)) logSilence();
  globalData->queueError(record);
}

void DownloadJob::logSilence() {
  logNoData(globalData->settings.fileName, globalData->threadIdleSeconds(threadId),
            connection && connection->answerStarted() ? "its answer stalled; restarting"
                                                      : "its request got no answer; restarting");
}

void DownloadJob::retryDelay() {
  const auto wait =
      std::min<std::chrono::milliseconds>(kRetryStep * consecutiveFailures, kRetryCap);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (getJobState() != kJobStopped || globalData->stopRequested) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int DownloadJob::execute(uint32_t workerNumber) {
  const int result = run(workerNumber);
  bound = false;
  // Taken along but never asked for (the segment was already here, or the job ended early):
  // back at the front, behind this job if it is queued again.
  returnFollowing();
  return result;
}

int DownloadJob::run(uint32_t workerNumber) {
  setJobState(kJobRunning);
  terminateRequested = false;
  cancelledAsHung = false;
  answerNoted = false;
  threadId = workerNumber;
  connection = globalData->workerConnection(workerNumber);
  // Whatever the worker's previous exchange left open ends here; its server connection stays.
  connection->cancel();
  bound = true;
  if (!connection->init(&globalData->httpContext, &globalData->settings)) queueConnectionError();

  const bool single = globalData->settings.singleStreamActive;
  if (!single && segment->lastByte != 0 && segment->startAddress + bytesDone > segment->lastByte) {
    log()->trace("segment (%d)is already downloaded. marking it complete",
                 static_cast<int>(segment->segmentNumber));
    setJobState(kJobStopped);
    pendingBytes = bytesDone - bytesHandedOver;
    if (!handOver(bytesHandedOver, pendingBytes, true, "failed to create a serialization job")) {
      restartWhole = true;
      resetAfterFailure();
      connection->cancel();
      return kJobResultFailed;
    }
    setJobState(kJobFinished);
    return kJobResultFinished;
  }

  globalData->threadStarted(workerNumber);
  bool complete = false;
  if (segment->lastByte == 0 || single) {
    getNewSegment(complete);
  } else {
    downloadAllPendingBytesForOneSegment(complete);
  }
  globalData->threadFinished(workerNumber);

  if (complete) {
    consecutiveFailures = 0;
    setJobState(kJobFinished);
    return kJobResultFinished;
  }
  const uint32_t state = getJobState();
  if (state == kJobPauseRequested || (state == kJobRunning && globalData->stopRequested)) {
    log()->info("the download job (%d) is PAUSED", static_cast<int>(jobId));
    setJobState(kJobStopped);
    connection->cancel();
    return kJobResultPaused;
  }
  // The monitor's cancel may be seen before the state it sets: the flag decides.
  if ((state == kJobStopRequested || state == kJobRunning) && cancelledAsHung.exchange(false)) {
    // A restart for lack of progress spends the segment's retries like any other failure, or
    // a server that trickles would hold the download for ever.
    setJobState(kJobStopped);
    logSilence();
    connection->cancel();
    HttpErrorRecord record;
    record.kind = ERROR_HTTP_TIMEOUT;
    record.code = kHungSegmentCode;
    record.message = "No progress on the connection";
    record.segmentNumber = single ? 0 : segment->segmentNumber;
    globalData->queueError(record);
    ++consecutiveFailures;
    return kJobResultFailed;
  }
  if (state == kJobStopRequested) {
    setJobState(kJobStopped);
    log()->info("the download job (%d) is cancelled", static_cast<int>(jobId));
    connection->cancel();
    return kJobResultCancelled;
  }
  setJobState(kJobStopped);
  HttpErrorRecord record;
  connection->getLastError(record);
  if (record.code == 12007 || record.code == 12029) {
    log()->trace("the download job (%d) failed to execute. The job state is STOPPED_STATE ",
                 static_cast<int>(jobId));
  } else {
    log()->error("", "the download job (%d) failed to execute. The job state is STOPPED_STATE ",
                 static_cast<int>(jobId));
  }
  if (RetryPolicy::isFatalKind(record.kind)) {
    setJobState(kJobFailedFatally);
    log()->error("", "the download job (%d) failed to execute. The job state is ERROR_STATE ",
                 static_cast<int>(jobId));
  } else if (record.kind == ERROR_HTTP_BACKOFF) {
    setJobState(kJobBackingOff);
    log()->error("", "the download job (%d) failed to execute. The job state is PAUSED_STATE ",
                 static_cast<int>(jobId));
    connection->cancel();
    return kJobResultPaused;
  }
  connection->cancel();
  ++consecutiveFailures;
  if (getJobState() == kJobStopped) retryDelay();
  return kJobResultFailed;
}

bool DownloadJob::pauseJob() {
  const bool changed = BaseJob::pauseJob();
  // A read waits on the socket, not on a clock: it is woken to see the pause.
  if (changed && bound) globalData->workerConnection(threadId)->wakeup();
  return changed;
}

bool DownloadJob::terminate() {
  const uint32_t s = getJobState();
  if (s != kJobStopped && s != kJobFinished) {
    log()->info("forcing to terminate the download job (%d)", static_cast<int>(jobId));
  }
  terminateRequested = true;
  // Only while the job runs: its worker's connection serves other jobs afterwards.
  if (bound) globalData->workerConnection(threadId)->cancel();
  setJobState(s == kJobStopped || s == kJobFinished ? kJobStopped : kJobStopRequested);
  return true;
}

bool DownloadJob::resetAfterFailure() {
  // Pieces already queued for the serializer stay valid, so a ranged retry goes on after them;
  // a segment that failed validation, and a single stream, start again from their first byte.
  if (restartWhole || globalData->settings.singleStreamActive) {
    bytesDone = 0;
    bytesHandedOver = 0;
    buffer.reset();
    restartWhole = false;
  } else {
    bytesDone = bytesHandedOver;
  }
  pendingBytes = 0;
  if (segment) segment->bytesDone = bytesDone;
  terminateRequested = false;
  return true;
}

bool DownloadJob::validateSegment(uint32_t size, uint32_t number, const uint8_t* data) {
  DLESegmentPayload payload{size, number, data};
  if (globalData->notifyIntercepts(DLE_NOTIFY_SEGMENT_DOWNLOADED, &payload,
                                   static_cast<int>(sizeof payload)) != kInterceptReject) {
    return true;
  }
  HttpErrorRecord record;
  record.kind = ERROR_SEGMENT_VALIDATION_FAILURE;
  record.code = kSegmentValidationFailedCode;
  record.segmentNumber = number;
  globalData->queueError(record);
  log()->error("", "download job: failed to validate the segment (%d)", static_cast<int>(number));
  restartWhole = true;
  fetchAlone = true;
  return false;
}

int DownloadJob::readNext(uint32_t room, uint32_t& got) {
  got = 0;
  const int r = connection->readChunk(reinterpret_cast<char*>(buffer.get()) + bytesDone, got, room);
  if (!answerNoted && connection->answerStarted()) {
    answerNoted = true;
    globalData->threadAnswered(threadId);
  }
  if (got > 0) {
    globalData->touchThread(threadId, got);
    globalData->bytesReceived += got;
  }
  return r;
}

bool DownloadJob::isReadFailure(int readResult) {
  return readResult == DownloadHttpConnection::kReadError ||
         readResult == DownloadHttpConnection::kReadNotInitialised;
}

bool DownloadJob::stoppedFromOutside() const {
  return terminateRequested || getJobState() != kJobRunning || globalData->stopRequested;
}

bool DownloadJob::handOver(uint64_t offsetInSegment, uint64_t length, bool final,
                           const char* failureLine) {
  if (segment->startAddress < globalData->rangeStart) {
    log()->error("", "%s", kBelowRangeLine);
    log()->error("", failureLine, static_cast<int>(jobId));
    return false;
  }
  const uint32_t number = segment->segmentNumber;
  const uint64_t position = segment->startAddress - globalData->rangeStart + offsetInSegment;
  // Once queued, a final piece belongs to the serializer, which may free the segment at once.
  if (!globalData->createAndAddSerializationJob(
          segment, globalData->nextJobId(), position, static_cast<uint32_t>(length),
          static_cast<uint32_t>(offsetInSegment), final, buffer)) {
    log()->error("", failureLine, static_cast<int>(jobId));
    return false;
  }
  globalData->addThreadBytes(threadId, length, number);
  return true;
}

void DownloadJob::claimFollowing(std::deque<BaseJob*>& queue) {
  if (!claimed.empty() || fetchAlone || restartWhole || !segment || segment->lastByte == 0 ||
      !globalData || globalData->settings.singleStreamActive) {
    return;
  }
  const uint64_t segmentBytes = std::max<uint32_t>(globalData->settings.segmentSize, 1);
  const uint32_t connections = std::max<uint32_t>(globalData->settings.connectionCount, 1);
  // A download of more segments than connections is shared out evenly, a run per connection,
  // each ending where the next share begins; with fewer, each segment is a run of its own. One
  // connection takes it all.
  const uint64_t even = globalData->runShare.load();
  uint64_t following = 0;
  if (connections == 1) {
    following = queue.size();
  } else if (even > 0) {
    following = even - 1;
  }
  const uint64_t limit = std::min<uint64_t>(kMaxRunBytes / segmentBytes, following);
  uint32_t nextNumber = segment->segmentNumber + 1;
  uint64_t nextStart = segment->lastByte + 1;
  while (claimed.size() < limit) {
    auto it = std::find_if(queue.begin(), queue.end(), [&](BaseJob* candidate) {
      auto* job = dynamic_cast<DownloadJob*>(candidate);
      return job && !job->fetchAlone && !job->restartWhole && job->bytesDone == 0 && job->segment &&
             job->segment->segmentNumber == nextNumber && job->segment->startAddress == nextStart &&
             job->segment->lastByte >= nextStart;
    });
    if (it == queue.end()) break;
    auto* job = static_cast<DownloadJob*>(*it);
    queue.erase(it);
    claimed.push_back(job);
    ++nextNumber;
    nextStart = job->segment->lastByte + 1;
  }
}

void DownloadJob::returnFollowing() { returnToQueue(claimed, 0); }

void DownloadJob::returnToQueue(std::vector<DownloadJob*>& run, size_t from) {
  // Back to the front in their order, after whatever the worker puts back itself.
  for (size_t i = run.size(); i-- > from;) {
    DownloadJob* job = run[i];
    job->connection = nullptr;
    job->resetAfterFailure();
    job->setJobState(kJobPaused);
    if (!globalData->enqueueJobAtFront(job, kDownloadQueue)) delete job;
  }
  run.resize(from);
}

bool DownloadJob::downloadAllPendingBytesForOneSegment(bool& complete) {
  complete = false;
  // The segments after this one that nobody has started are asked for in the same range, so
  // that the connection is not left idle for a round trip at every segment boundary.
  std::vector<DownloadJob*> run;
  run.swap(claimed);
  const uint64_t last = run.empty() ? segment->lastByte : run.back()->segment->lastByte;
  if (!connection->sendRangeRequest(segment->startAddress + bytesDone, last)) {
    if (!terminateRequested) queueConnectionError();
    log()->error("",
                 "downloadAllPendingBytesForOneSegment: failed to init the http downloader for "
                 "job(%d)",
                 static_cast<int>(jobId));
    returnToQueue(run, 0);
    return false;
  }
  complete = readSegment(*this, run.empty());
  // Handed over whole: the queued writes hold the buffer as long as they need it, this job no
  // longer does while it reads the rest of the run.
  if (complete) buffer.reset();
  size_t done = 0;
  bool laterFailed = false;
  while (complete && done < run.size()) {
    DownloadJob* next = run[done];
    next->connection = connection;
    next->threadId = threadId.load();
    if (!next->readSegment(*this, done + 1 == run.size())) {
      laterFailed = !stoppedFromOutside();
      break;
    }
    delete next;
    ++done;
  }
  returnToQueue(run, done);
  if (laterFailed) {
    // This job is done, but the failed segment is retried next: not at once.
    const auto until = std::chrono::steady_clock::now() + kRetryStep;
    while (std::chrono::steady_clock::now() < until && stillRunning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return complete;
}

bool DownloadJob::readSegment(DownloadJob& owner, bool lastOfRun) {
  const uint32_t size = segment->size;
  if (!buffer) {
    // A new buffer only once the writes queued before it leave room.
    waitForWriteBacklog(owner);
    buffer = globalData->allocateSegmentBuffer(size);
    if (!buffer) return false;
  }
  while (owner.stillRunning()) {
    waitForWriteBacklog(owner);
    uint32_t got = 0;
    const int r = readNext(static_cast<uint32_t>(size - bytesDone), got);
    if (isReadFailure(r)) {
      if (owner.stoppedFromOutside()) {
        keepWhatArrived(owner);
        return false;
      }
      log()->error("", "error in downloading by job (%d)", static_cast<int>(jobId));
      queueConnectionError();
      return false;
    }
    bytesDone += got;
    pendingBytes += got;
    segment->bytesDone = bytesDone;
    // Inside a run the next segment's bytes follow at once: a full segment is complete.
    if (r == DownloadHttpConnection::kReadFinished || (!lastOfRun && bytesDone == size)) {
      if (bytesDone != size) {
        // A body that ended early leaves a hole: never handed over as complete.
        HttpErrorRecord record;
        record.kind = ERROR_HTTP_CONNECTION_ERR;
        record.code = -4;
        record.message = "Connection Dropped";
        record.segmentNumber = segment->segmentNumber;
        globalData->queueError(record);
        return false;
      }
      if (!validateSegment(size, segment->segmentNumber, buffer.get())) return false;
      if (!handOver(bytesHandedOver, pendingBytes, true,
                    "failed to create the last chunk serialization job for download job(%d)")) {
        return false;
      }
      bytesHandedOver += pendingBytes;
      pendingBytes = 0;
      return true;
    }
    if (pendingBytes >= kHandOverBytes && bytesDone < size) {
      if (!handOver(bytesHandedOver, pendingBytes, false,
                    "failed to create a partial serialization job for download job(%d)")) {
        return false;
      }
      bytesHandedOver += pendingBytes;
      pendingBytes = 0;
    }
  }
  keepWhatArrived(owner);
  return false;
}

void DownloadJob::keepWhatArrived(const DownloadJob& owner) {
  // Ended for lack of progress: what did arrive is kept, so the retry asks only for the rest.
  if (!owner.cancelledAsHung || pendingBytes == 0 || bytesDone >= segment->size) return;
  if (handOver(bytesHandedOver, pendingBytes, false,
               "failed to create a partial serialization job for download job(%d)")) {
    bytesHandedOver += pendingBytes;
    pendingBytes = 0;
  }
}

bool DownloadJob::getNewSegment(bool& complete) {
  complete = false;
  {
    // A new run of the stream: whatever an earlier run left queued is dropped by the serializer.
    std::lock_guard lock(globalData->streamMutex);
    resetAfterFailure();
    streamGeneration = ++globalData->streamGeneration;
    globalData->progress.bytesWritten = 0;
    globalData->streamTotal = 0;
  }
  if (!connection->sendFullRequest()) {
    queueConnectionError();
    log()->error("", "failed to init the http downloader for download job(%d)",
                 static_cast<int>(jobId));
    return false;
  }
  globalData->touchThread(threadId, 0);
  const uint32_t chunk = globalData->settings.segmentSize;
  uint32_t k = 0;
  // The chunks are described by the job's own record: a pool slot could be replaced while the
  // job still reads it, and a queued write keeps only the facts it copied.
  Segment chunkRecord(bytesHandedOver, chunk, k);
  Segment* current = &chunkRecord;
  buffer = globalData->allocateSegmentBuffer(chunk);
  if (!buffer) return false;
  uint64_t streamOffset = 0;  // of the current chunk in the stream
  bool failed = false;
  auto queueChunk = [&]() -> bool {
    // Counted before it is queued: the serializer may write it and count it off at once, and
    // the count must never pass through 0 while the stream is still running.
    globalData->remainingSegments += 1;
    if (!globalData->createAndAddSerializationJob(current, globalData->nextJobId(), streamOffset,
                                                  static_cast<uint32_t>(pendingBytes), 0, true,
                                                  buffer, streamGeneration)) {
      globalData->remainingSegments -= 1;
      return false;
    }
    globalData->addThreadBytes(threadId, pendingBytes, k);
    return true;
  };
  while (!failed && !complete && stillRunning()) {
    waitForWriteBacklog(*this);
    uint32_t got = 0;
    const int r = readNext(static_cast<uint32_t>(chunk - bytesDone), got);
    if (isReadFailure(r)) {
      if (stoppedFromOutside()) {
        failed = true;
        break;
      }
      queueConnectionError();
      log()->error("", "fatal error in downloading by job (%d)", static_cast<int>(jobId));
      failed = true;
      break;
    }
    bytesDone += got;
    pendingBytes += got;
    if (r == DownloadHttpConnection::kReadFinished) {
      current->size = static_cast<uint32_t>(pendingBytes);
      if (!validateSegment(current->size, k, buffer.get())) {
        failed = true;
        break;
      }
      std::string value;
      connection->getResponseHeader("ETag", value);
      if (value.empty()) log()->info("No ETAG header found in the single stream download.");
      globalData->setResponseHeader("ETag", value);
      connection->getResponseHeader("Content-Encoding", value);
      log()->info(value.empty() ? "No encoding found in the single stream download response header."
                                : "Encoding found in the single stream download response header.");
      globalData->setResponseHeader("Content-Encoding", value);
      globalData->streamTotal = streamOffset + pendingBytes;
      globalData->streamComplete = true;
      if (!queueChunk()) {
        log()->error("", "failed to create the last chunk serialization job");
        globalData->streamComplete = false;
        failed = true;
        break;
      }
      complete = true;
      break;
    }
    if (bytesDone == chunk) {
      if (!validateSegment(chunk, k, buffer.get())) {
        failed = true;
        break;
      }
      if (!queueChunk()) {
        log()->error("", "failed to create a partial serialization job");
        failed = true;
        break;
      }
      streamOffset += pendingBytes;
      bytesHandedOver += pendingBytes;
      pendingBytes = 0;
      bytesDone = 0;
      ++k;
      current->set(bytesHandedOver, chunk, k);
      waitForWriteBacklog(*this);
      buffer = globalData->allocateSegmentBuffer(chunk);
      if (!buffer) {
        failed = true;
        break;
      }
    }
  }
  if (complete) globalData->segmentDone();
  return !failed;
}

// ---- FileSerializerJob ----

FileSerializerJob::FileSerializerJob(uint32_t id) {
  jobId = id;
  setJobState(kJobPaused);
}

bool FileSerializerJob::initialize(DownloadGlobalData* data, Segment* seg, uint64_t offset,
                                   uint32_t len, uint32_t bufOffset, bool final,
                                   const SegmentBuffer& buf, uint32_t generation) {
  if (!data || !seg) {
    log()->error("", "DownloadJob::initialize : invalid parameters");
    initialised = false;
    return false;
  }
  globalData = data;
  segment = seg;
  fileOffset = offset;
  length = len;
  bufferOffset = bufOffset;
  validate = final;
  buffer = buf;
  // The segment may be replaced once this job is queued; its facts are kept here.
  segmentNumber = seg->segmentNumber;
  segmentSize = seg->size;
  segmentStart = seg->startAddress;
  streamGeneration = generation;
  initialised = true;
  return true;
}

int FileSerializerJob::execute(uint32_t) {
  if (!initialised) return kJobResultFailed;
  setJobState(kJobRunning);
  const int result = globalData->settings.singleStreamActive ? executeStream() : executeRanged();
  segment = nullptr;
  // The buffer goes back first, so that a reader woken by writeDone finds it to reuse.
  buffer.reset();
  globalData->writeDone(length, validate);
  return result;
}

void FileSerializerJob::logWriteError() {
  if (error.kind != ERROR_HTTP_FILE_SYSTEM) return;
  if (const char* words = RetryPolicy::fileSystemWords(error.code))
    log()->error("", "could not write %s: %s", globalData->tempFilePath().c_str(), words);
}

void FileSerializerJob::refetchSegment() {
  Segment* fresh = nullptr;
  if (!globalData->segmentPool.createAndGetSegmentFromPool(segmentNumber, &fresh)) {
    log()->error("", "failed to create a new downloading job. Fatal Error");
    return;
  }
  fresh->set(segmentStart, segmentSize, segmentNumber);
  if (globalData->useMetaFile()) globalData->metaFile.writeSegmentCount(segmentNumber, 0);
  if (!globalData->createAndAddDownloadingJob(fresh, globalData->nextJobId(), 0, true, nullptr,
                                              true)) {
    log()->error("", "failed to create a new downloading job. Fatal Error");
  }
}

int FileSerializerJob::executeRanged() {
  if (globalData->isSegmentBroken(segmentNumber)) {
    // An earlier piece of this segment never reached the file: the whole segment is fetched
    // again when its last piece comes.
    if (validate) {
      globalData->takeSegmentBroken(segmentNumber);
      refetchSegment();
    }
    setJobState(kJobFinished);
    return kJobResultFinished;
  }
  if (!globalData->reserveSegment(segmentNumber, segmentStart - globalData->rangeStart,
                                  segmentSize) ||
      !globalData->targetFile.writeSegment(fileOffset, buffer.get() + bufferOffset, length)) {
    globalData->targetFile.getLastError(error);
    error.segmentNumber = segmentNumber;
    globalData->queueError(error);
    log()->error("", "the fileS job (%d) failed to execute ", static_cast<int>(jobId));
    logWriteError();
    if (validate) {
      refetchSegment();
    } else {
      globalData->markSegmentBroken(segmentNumber);
    }
    setJobState(kJobFinished);
    return kJobResultFinished;
  }
  if (globalData->useMetaFile()) {
    globalData->metaFile.writeSegmentCount(segmentNumber, bufferOffset + length);
  }
  if (validate) {
    if (!interceptsAccept(segmentSize)) {
      refetchSegment();
    } else if (bufferOffset + length == segmentSize &&
               globalData->markSegmentWritten(segmentNumber)) {
      // Counted once, and only when the last piece closes the segment's whole range.
      globalData->progress.bytesWritten += segmentSize;
      globalData->segmentPool.freeSegmentInPool(segmentNumber);
      globalData->segmentDone();
    } else if (bufferOffset + length != segmentSize) {
      log()->error("", "failed to validate the segment (%d)", static_cast<int>(segmentNumber));
      refetchSegment();
    }
  }
  setJobState(kJobFinished);
  return kJobResultFinished;
}

bool FileSerializerJob::interceptsAccept(uint32_t size) {
  DLESegmentPayload payload{size, segmentNumber, buffer.get()};
  if (globalData->notifyIntercepts(DLE_NOTIFY_SEGMENT_SERIALIZED, &payload,
                                   static_cast<int>(sizeof payload)) == 0) {
    return true;
  }
  error = HttpErrorRecord();
  error.kind = ERROR_SEGMENT_VALIDATION_FAILURE;
  error.code = kSegmentValidationFailedCode;
  error.segmentNumber = segmentNumber;
  globalData->queueError(error);
  log()->error("", "failed to validate the segment (%d)", static_cast<int>(segmentNumber));
  return false;
}

int FileSerializerJob::executeStream() {
  std::lock_guard lock(globalData->streamMutex);
  if (streamGeneration != globalData->streamGeneration.load()) {
    // A piece of an abandoned run of the stream.
    globalData->segmentDone();
    setJobState(kJobFinished);
    return kJobResultFinished;
  }
  const uint64_t cap = globalData->settings.maxFileBytes;
  if (cap != 0 && (fileOffset > cap || length > cap - fileOffset)) {
    // A body that never said its size is cut at the cap: not a byte past it reaches the file.
    error = HttpErrorRecord();
    error.kind = ERROR_HTTP_FATAL;
    error.message = kBodyPassedCapText;
    globalData->queueError(error);
    log()->error("", "the body passed the cap of %llu bytes", static_cast<unsigned long long>(cap));
    globalData->streamComplete = false;
    globalData->segmentDone();
    setJobState(kJobFinished);
    return kJobResultFinished;
  }
  if (!globalData->targetFile.writeSegment(fileOffset, buffer.get(), length)) {
    globalData->targetFile.getLastError(error);
    globalData->queueError(error);
    log()->error("", "the fileS job (%d) failed to execute ", static_cast<int>(jobId));
    logWriteError();
    // The stream has a hole now: it is not complete until a new run rewrites it.
    globalData->streamComplete = false;
    globalData->segmentDone();
    setJobState(kJobFinished);
    return kJobResultFinished;
  }
  if (!interceptsAccept(length)) {
    globalData->streamComplete = false;
  } else {
    globalData->progress.bytesWritten += length;
  }
  globalData->segmentDone();
  setJobState(kJobFinished);
  return kJobResultFinished;
}

}  // namespace dle

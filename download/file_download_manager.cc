/*
 * Runs one file download: it cuts the file into segments, queues a job for each one still to be
 * fetched, and drives a pool of download workers plus one serializer thread that works on the
 * second queue. A monitor thread, created at the end of start(), reports progress, acts on queued
 * errors, cancels silent connections, adjusts the number of active workers and finishes the
 * download once remainingSegments is zero. Control calls hold the manager's mutex, while the
 * monitor only tries for it and gives up when stopRequested is set, because internalStop joins the
 * monitor with that mutex held. The order is init, setPreference if wanted, then start. A stop
 * clears initialised, so init must come again before the next start.
 */
#include "download/file_download_manager.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "download/adaptive_connection_probe.h"
#include "download/dle_api.h"
#include "download/download_jobs.h"
#include "download/engine_logger.h"
#include "download/file_utils.h"
#include "trellutils/string_utils.h"

namespace dle {

namespace {

// Also the text start() reports for any state other than stopped or complete, so a paused or
// failed download gives this message too.
constexpr const char* kRunningText =
    "download is in running state. Should be paused before any preference can be set";
constexpr const char* kFileChangedText =
    "The file has changed on the server. Please close this workflow and try again.";

}  // namespace

// ---- DownloadThreadPool ----

DownloadThreadPool::DownloadThreadPool(DownloadGlobalData* data) : globalData(data) {
  mutex.init();
}

// terminateAll takes the mutex itself, so the mutex can only be destroyed after it has returned.
DownloadThreadPool::~DownloadThreadPool() {
  terminateAll();
  mutex.destroy();
}

// Replaces the whole pool with n workers keyed 0 to n-1. It is all or nothing: if one worker
// cannot be made, those made before it are deleted too and the pool is left empty. The old pool is
// ended before the lock is taken, because terminateAll locks the same mutex. With n = 0 the result
// is an empty pool and true.
bool DownloadThreadPool::createThreads(uint32_t n) {
  terminateAll();
  MutexLock lock(mutex);
  for (uint32_t i = 0; i < n; ++i) {
    // An allocation that fails gives null here instead of throwing, so it takes the same clean-up
    // path as a failed init or start; deleting the null pointer does nothing.
    auto* worker = new (std::nothrow) WorkerThread();
    const bool ok = worker && worker->init(kDownloadQueue, globalData, i) && worker->start();
    if (!ok) {
      log()->error("", "Failed to create a new worker thead .");
      delete worker;
      for (auto& [index, entry] : workers) delete entry.worker;
      workers.clear();
      threadCount = 0;
      activeThreadCount = 0;
      created = false;
      return false;
    }
    // The thread is started but not yet marked active; it is set to work by activateAll or
    // activateNextThread, which call run().
    workers[i] = Entry{worker, false};
  }
  threadCount = n;
  activeThreadCount = 0;
  created = true;
  return true;
}

void DownloadThreadPool::terminateAll() {
  MutexLock lock(mutex);
  if (!created) return;
  // All workers are told to stop before the first is deleted, so they wind down side by side and
  // the total wait is near that of the slowest one, not the sum.
  for (auto& [index, entry] : workers) entry.worker->stop();
  // Deleting closes each worker: it waits for the running job, bounded, then joins.
  for (auto& [index, entry] : workers) delete entry.worker;
  workers.clear();
  threadCount = 0;
  activeThreadCount = 0;
  created = false;
}

// Asks every worker to pause, then polls until each reports paused or stopped. The active flags
// are left alone, which is how resumeActive later knows whom to wake. False means the deadline
// passed or a stop came in; the pause requests stay in force even then.
bool DownloadThreadPool::pauseAll(std::chrono::steady_clock::time_point deadline) {
  {
    MutexLock lock(mutex);
    if (!created) return true;
    for (auto& [index, entry] : workers) entry.worker->pause();
  }
  for (;;) {
    bool allPaused = true;
    {
      // The lock is taken anew for each look and not held while sleeping, so other pool calls can
      // get in between.
      MutexLock lock(mutex);
      for (auto& [index, entry] : workers) {
        const uint32_t s = entry.worker->getThreadState();
        if (s != kThreadPaused && s != kThreadStopped) allPaused = false;
      }
    }
    if (allPaused) return true;
    // Tested after the look at the workers, so even a deadline that has already passed allows one
    // full check.
    if (std::chrono::steady_clock::now() >= deadline || globalData->stopRequested) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Wakes only the workers marked active; those set aside by deactivateThread, or never activated,
// stay as they are.
void DownloadThreadPool::resumeActive() {
  MutexLock lock(mutex);
  for (auto& [index, entry] : workers) {
    if (entry.active) entry.worker->run();
  }
}

void DownloadThreadPool::activateAll() {
  MutexLock lock(mutex);
  for (auto& [index, entry] : workers) {
    entry.worker->run();
    entry.active = true;
  }
  activeThreadCount = static_cast<uint32_t>(workers.size());
  log()->trace("thread count is %d and active thread count is %d",
               static_cast<int>(threadCount.load()), static_cast<int>(activeThreadCount.load()));
}

// Takes the first inactive worker, while deactivateThread takes the last active one, so the active
// workers form an unbroken run from the front. With workers 0 to 3 and 0 and 1 active, this wakes
// 2, and a following deactivateThread pauses 2 again. With all of them active nothing happens.
void DownloadThreadPool::activateNextThread() {
  log()->trace("inside activate next thread api");
  MutexLock lock(mutex);
  for (auto& [index, entry] : workers) {
    if (entry.active) continue;
    log()->trace("activating a thread - %d", static_cast<int>(index));
    entry.worker->run();
    entry.active = true;
    activeThreadCount += 1;
    return;
  }
}

// The worker is only paused and stays in the map, so activateNextThread can bring it back without
// creating a thread.
void DownloadThreadPool::deactivateThread() {
  MutexLock lock(mutex);
  for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
    if (!it->second.active) continue;
    log()->trace("deactivating a thread - %d", static_cast<int>(it->first));
    it->second.worker->pause();
    it->second.active = false;
    activeThreadCount -= 1;
    return;
  }
}

// An index with no worker is ignored, because the monitor takes its indexes from the activity
// records in globalData and not from this map.
void DownloadThreadPool::cancelJobOnThread(uint32_t index) {
  MutexLock lock(mutex);
  auto it = workers.find(index);
  if (it != workers.end() && it->second.worker) it->second.worker->cancelCurrentJob();
}

uint32_t DownloadThreadPool::threadStateOf(uint32_t index) {
  MutexLock lock(mutex);
  auto it = workers.find(index);
  return it == workers.end() ? kThreadStopped : it->second.worker->getThreadState();
}

// ---- FileDownloadManager ----

FileDownloadManager::FileDownloadManager() : FileDownloadManager(MonitorTimings()) {}

// threadPool is handed the raw globalData pointer, so globalData has to be declared before it in
// the class: members are built in that order and destroyed in the reverse, which keeps the pointer
// valid for the life of the pool.
FileDownloadManager::FileDownloadManager(const MonitorTimings& t)
    : globalData(std::make_unique<DownloadGlobalData>()), threadPool(globalData.get()), timings(t) {
  mutex.init();
}

// The flag goes up before the mutex is asked for, so that a monitor or a pause that is waiting
// lets go early. terminateAll is called again because internalStop returns at once when the
// manager is not initialised; on an empty pool it does nothing.
FileDownloadManager::~FileDownloadManager() {
  globalData->stopRequested = true;
  globalData->wakeMonitor();
  {
    MutexLock lock(mutex);
    internalStop();
  }
  threadPool.terminateAll();
  mutex.destroy();
}

// Accepted once, until a stop clears initialised; a second call returns 30. An empty name or
// address passes the two checks here and is left to globalData->init. A refusal leaves initialised
// unset, so init can be tried again with other input.
int FileDownloadManager::init(const DLEInputStruct& input) {
  MutexLock lock(mutex);
  if (state != kStateStopped || initialised) {
    log()->trace("FileDownloadManager::init : already initialized");
    return 30;
  }
  // The name is joined to the target folder: a folder part would write elsewhere.
  if (!input.targetFileName.empty() && !trell::StringUtils::IsPlainFileName(input.targetFileName)) {
    log()->error("", "Target file name is not a plain file name: %s", input.targetFileName.c_str());
    globalData->setLastError(ERROR_BAD_PATH_NAME, "target file name is not a plain file name", 0,
                             false);
    return ERROR_BAD_PATH_NAME;
  }
  if (!input.serverfullpath.empty() && !isSupportedServerUrl(input.serverfullpath)) {
    log()->error("", "ERROR: serverfullpath is not a valid URL");
    globalData->setLastError(ERROR_HTTP_INVALID_URL,
                             "The address of the file is not a valid http or https URL.", 0, false);
    return -1;
  }
  if (!globalData->init(input)) return -1;
  initialised = 1;
  state = kStateStopped;
  log()->info("The file to be downloaded is %s",
              trell::StringUtils::RedactUrl(input.serverfullpath).c_str());
  log()->info("Going to download the file at %s/%s", input.targetFolder.c_str(),
              input.targetFileName.c_str());
  return 0;
}

int FileDownloadManager::addIntercept(int type, DLEIntercept* intercept) {
  globalData->addDLEIntercept(type, intercept);
  return 0;
}

// Refused with 20 only while running, so preferences can be set when stopped or paused. Returns -4
// before init and -3 when globalData does not accept the values.
int FileDownloadManager::setPreference(const DLEPrefStruct& prefs) {
  MutexLock lock(mutex);
  if (!initialised) {
    globalData->setLastError(ERROR_INVALID_CONFIGURATION, "download yet not initialized", 0, true);
    return -4;
  }
  if (state == kStateRunning) {
    globalData->setLastError(ERROR_INVALID_CONFIGURATION, kRunningText, 0, true);
    return 20;
  }
  return globalData->setPreference(prefs) ? 0 : -3;
}

// Holds the mutex for as long as fetchRemoteFileInfo takes, so other control calls wait behind it.
// Both output pointers may be null, and neither is written unless 0 is returned.
int FileDownloadManager::getRemoteSize(uint64_t* size, bool* multiStream) {
  MutexLock lock(mutex);
  if (!initialised) return -4;
  if (!globalData->fetchRemoteFileInfo()) return -2;
  if (size) *size = globalData->remoteSize;
  if (multiStream) *multiStream = !globalData->settings.singleStreamActive;
  return 0;
}

int FileDownloadManager::getLastError(DLEErrorInfo* out) {
  if (out) *out = globalData->getLastError();
  return 0;
}

// Plans the download as one segment with offset 0 and size 0, used when the length is zero or
// single-stream mode is on. In single-stream mode complete() then checks the result against
// streamTotal and not against rangeLength.
int FileDownloadManager::createSingleSegment() {
  DownloadGlobalData& g = *globalData;
  Segment* segment = nullptr;
  if (!g.segmentPool.allocate(1) || !g.segmentPool.createAndGetSegmentFromPool(0, &segment)) {
    log()->error("", "failed to create a new segment");
    return -2;
  }
  segment->set(0, 0, 0);
  g.prepareSegmentMarks(1);
  if (!g.createAndAddDownloadingJob(segment, g.nextJobId(), 0, false)) {
    // No job refers to the segment, so it has to be handed back to the pool here.
    g.segmentPool.freeSegmentInPool(0);
    return -2;
  }
  log()->trace("number of segments created %d", 1);
  g.remainingSegments = 1;
  return 0;
}

// Plans a download from nothing. With rangeLength 2500 and segmentSize 1000, n is 2 and shortLast
// is true, so total is 3: segments of 1000, 1000 and 500 bytes at rangeStart + 0, + 1000 and +
// 2000. A length of 2000 gives exactly two. segmentSize must not be zero, since it is the divisor.
int FileDownloadManager::createSegments() {
  DownloadGlobalData& g = *globalData;
  if (g.rangeLength == 0 || g.settings.singleStreamActive) return createSingleSegment();
  const uint64_t s = g.settings.segmentSize;
  log()->trace("Segment Size for current session is %d", static_cast<int>(s));
  const uint64_t n = g.rangeLength / s;
  const bool shortLast = g.rangeLength != n * s;
  const uint64_t total = n + (shortLast ? 1 : 0);
  // The limit keeps segment indexes and counts within 32 bits. n + 1 slots are reserved, which
  // covers the short last segment whether or not there is one.
  if (total >= UINT32_MAX / 2 || !g.segmentPool.allocate(static_cast<uint32_t>(n + 1))) {
    log()->error("", "failed to create a new segment");
    return -2;
  }
  g.prepareSegmentMarks(static_cast<uint32_t>(total));
  int result = 0;
  uint32_t queued = 0;
  for (uint64_t i = 0; i < total; ++i) {
    Segment* segment = nullptr;
    const uint32_t index = static_cast<uint32_t>(i);
    if (!g.segmentPool.createAndGetSegmentFromPool(index, &segment)) {
      log()->error("",
                   i < n ? "failed to create a new segment" : "failed to create the last segment");
      return -2;
    }
    const uint64_t size = i < n ? s : g.rangeLength - n * s;
    segment->set(g.rangeStart + i * s, static_cast<uint32_t>(size), index);
    if (!g.createAndAddDownloadingJob(segment, g.nextJobId(), 0, false)) {
      g.segmentPool.freeSegmentInPool(index);
      result = -2;
      // The loop goes on with the other segments, but the -2 makes start() treat the whole plan as
      // failed.
      continue;
    }
    ++queued;
  }
  log()->trace("number of segments created %d", static_cast<int>(total));
  // Can be set after queueing because the workers that count it down are created later in start().
  // It covers queued jobs only, as a segment without a job would never be counted down.
  g.remainingSegments = queued;
  return result;
}

// Plans a resumed download with the same cutting as createSegments, then sorts each segment by its
// stored counter. With size 1000, a count of 1000 needs no job, a count of 400 gets a job that
// begins at byte 400, and a count of 0 is fetched whole. A failure here is not final: start()
// falls back to createSegments.
int FileDownloadManager::createSegmentsFromMetaFile() {
  DownloadGlobalData& g = *globalData;
  if (g.rangeLength == 0 || g.settings.singleStreamActive) return createSingleSegment();
  const uint64_t s = g.settings.segmentSize;
  const uint64_t n = g.rangeLength / s;
  log()->trace("num of jobs to be created is %d", static_cast<int>(n));
  const bool shortLast = g.rangeLength != n * s;
  const uint64_t total = n + (shortLast ? 1 : 0);
  if (total >= UINT32_MAX / 2 || !g.segmentPool.allocate(static_cast<uint32_t>(n + 1))) return -2;
  g.prepareSegmentMarks(static_cast<uint32_t>(total));
  uint32_t queued = 0;
  int result = 0;
  for (uint64_t i = 0; i < total; ++i) {
    const uint32_t index = static_cast<uint32_t>(i);
    const uint32_t size = static_cast<uint32_t>(i < n ? s : g.rangeLength - n * s);
    uint32_t done = 0;
    // A counter that cannot be read, or claims more than the segment holds, counts as nothing.
    if (!g.metaFile.readSegmentCount(index, done, size)) done = 0;
    Segment* segment = nullptr;
    if (!g.segmentPool.createAndGetSegmentFromPool(index, &segment)) return -2;
    segment->set(g.rangeStart + i * s, size, index);
    if (done == size) {
      log()->trace("already downloaded bytes for segment %d is %d", static_cast<int>(index),
                   static_cast<int>(done));
      // Only whole segments are added here; the bytes of a partly fetched one go into its own
      // bytesDone instead.
      g.progress.bytesWritten += done;
      g.markSegmentWritten(index);
      g.segmentPool.freeSegmentInPool(index);
      continue;
    }
    SegmentBuffer buffer;
    if (done > 0) {
      log()->trace("partially downloaded bytes for segment %d is %d", static_cast<int>(index),
                   static_cast<int>(done));
      segment->bytesDone += done;
      // The buffer spans the whole segment, so the part already on disk is read back into its
      // front and the job carries on behind it.
      buffer = g.allocateSegmentBuffer(size);
      if (!buffer) return -2;
      uint32_t got = 0;
      // The target file holds only the wanted range, so its offsets start at 0 and leave out
      // rangeStart. With rangeStart 5000 and segmentSize 1000, segment 2 is requested from byte
      // 7000 but read back at 2000.
      if (!g.targetFile.readAt(i * s, buffer.get(), done, &got) || got != done) {
        // What cannot be read back is fetched again.
        done = 0;
        segment->bytesDone = 0;
        buffer.reset();
      }
    }
    if (!g.createAndAddDownloadingJob(segment, g.nextJobId(), done, false, buffer)) {
      g.segmentPool.freeSegmentInPool(index);
      result = -2;
      continue;
    }
    ++queued;
  }
  const DLEProgressPayload payload = g.progress.snapshot();
  g.notifyIntercepts(DLE_NOTIFY_PROGRESS, &payload, static_cast<int>(sizeof payload));
  log()->trace("number of jobs created when resuming from disk  are %d", static_cast<int>(queued));
  // May be zero when every segment was already on disk; start() then creates no workers and the
  // monitor goes straight to complete().
  g.remainingSegments = queued;
  return result;
}

// Builds things in the order they depend on each other: jobs, serializer, workers, and last the
// monitor, all under the mutex. It can be called again after a completed download without a new
// init, since completion leaves initialised set. After a failed download start returns 30, and a
// stop and an init are needed first.
int FileDownloadManager::start() {
  MutexLock lock(mutex);
  log()->info("Starting download.");
  gettimeofday(&startTime, nullptr);
  DownloadGlobalData& g = *globalData;
  if (!initialised) {
    g.setLastError(ERROR_INVALID_CONFIGURATION, "download yet not initialized", 0, true);
    return -4;
  }
  const int s = state;
  if (s != kStateStopped && s != kStateComplete) {
    g.setLastError(ERROR_INVALID_CONFIGURATION, kRunningText, 0, true);
    return 30;
  }
  if (monitorThread) {
    // The monitor of a completed download ends without the mutex, so this join is bounded.
    log()->trace("FileDownloadManager::runThisThread thread is already running. Closing it first");
    if (pthread_join(monitorThread, nullptr) != 0) {
      log()->error("", "failed to join with the current worker thread");
    }
    monitorThread = 0;
  }
  // Marks of an earlier run have to go before the new threads look at them: finished left true
  // would end the new monitor after its first round.
  g.stopRequested = false;
  finished = false;
  deadConnectionCount = 0;
  probeTickCount = 0;
  g.drain();
  g.progress.set(0, 3);
  // A failure here leaves initialised and the state as they were, so start() can simply be called
  // again. The later failures go through internalStop, after which init is needed.
  if (!g.initializeFileDownload()) {
    log()->error("", "failed to init the global file data for downloading");
    return -1;
  }
  int rc = g.settings.freshStart ? createSegments() : createSegmentsFromMetaFile();
  // When the stored counters cannot be turned into jobs, the download is planned again from
  // nothing. Progress is set anew because the failed attempt may already have added whole segments
  // to bytesWritten, which would then be counted twice.
  if (rc != 0 && !g.settings.freshStart) {
    g.drain();
    g.progress.set(0, 3);
    if (!g.metaFile.reset()) log()->error("", "Failed to reset the kivd file");
    rc = createSegments();
    if (rc == 0) g.settings.freshStart = true;
  }
  if (rc != 0) {
    g.setLastError(ERROR_UNKNOWN,
                   "Failed to create the download jobs for the current file. Some unknown error.",
                   0, true, kActionFatal);
    // The state is still stopped or complete at this point, so internalStop skips terminate() and
    // only releases what was set up.
    internalStop();
    return rc;
  }

  delete serializer;  // the finished one of an earlier run
  serializer = new (std::nothrow) WorkerThread();
  if (!serializer || !serializer->init(kSerializationQueue, &g, 0)) {
    log()->error("", "failed to init file serializer thread");
    internalStop();
    return -1;
  }
  if (!serializer->start()) {
    internalStop();
    return -1;
  }
  // Running before the first download worker exists, so the serialization queue has a consumer
  // from the start.
  serializer->run();
  log()->trace("file serializer thread id is %d", 0);

  // No more connections than jobs: a setting of 8 with 3 segments left gives 3. A setting of 0
  // with work left is raised to 1. The result is written back because adjustConnectionCount uses
  // connectionCount as its upper limit.
  uint32_t connections = std::min<uint32_t>(g.settings.connectionCount, g.remainingSegments);
  if (connections == 0 && g.remainingSegments > 0) connections = 1;
  if (connections > 0) g.settings.connectionCount = connections;
  g.keepSegmentBuffersFor(connections);
  // Workers take jobs from the front: there, the first job of every share.
  const uint64_t share = evenShare(g.remainingSegments.load(), connections);
  g.runShare = share;
  // Jobs were queued in file order, so picking every share-th one spreads the workers over the
  // file. With 12 jobs, 4 connections and a share of 3, jobs 0, 3, 6 and 9 move to the front. A
  // share of 0 must be kept out, as the loop would pick job 0 again and again.
  if (share > 0) {
    std::vector<size_t> starts;
    for (uint64_t at = 0; at < g.jobCount(kDownloadQueue) && starts.size() < connections;
         at += share) {
      starts.push_back(static_cast<size_t>(at));
    }
    g.moveToFront(kDownloadQueue, starts);
  }
  g.prepareThreadActivity(connections);
  log()->trace("Number of downloader threads are %d", static_cast<int>(connections));
  g.notifyIntercepts(DLE_NOTIFY_STARTED, nullptr, 0);
  if (!threadPool.createThreads(connections)) {
    log()->error("", "failed to init thread pool");
    internalStop();
    return -1;
  }
  // The workers are set going before start returns, so that a pause right after it finds them
  // running rather than being undone by a monitor that starts late.
  if (g.settings.autoAdjustThreads) {
    // About half of the workers begin, rounded up: with 5 connections i runs over 0, 2 and 4, so 3
    // are woken. adjustConnectionCount brings in others later if the probe calls for them.
    for (uint32_t i = 0; i < connections; i += 2) threadPool.activateNextThread();
  } else {
    threadPool.activateAll();
  }
  // Has to be set before the monitor thread is created, because runThisThread returns at once if
  // it reads a stopped state.
  state = kStateRunning;
  g.progress.downloadState = kStateRunning;
  log()->trace("starting the mac thread");
  pthread_t thread{};
  const int err = pthread_create(&thread, nullptr, &FileDownloadManager::monitorEntry, this);
  if (err != 0) {
    log()->error("", "failed to create the file download thread. Fatal Error. %d", err);
    internalStop();
    return -1;
  }
  // Stored only after a successful create, so a non-zero monitorThread means a thread that still
  // has to be joined.
  monitorThread = thread;
  return 0;
}

// The caller must hold the mutex. The wait for the workers is bounded by pauseWait, and the state
// becomes paused when it ends, whatever pauseAll returned. The serializer is paused last, so it
// keeps working while the workers wind down.
int FileDownloadManager::pauseLocked() {
  if (!initialised) return -4;
  if (state != kStateRunning) {
    log()->trace("DLE is not running. so, cannot pause it now");
    return 10;
  }
  state = kStatePauseRequested;
  threadPool.pauseAll(std::chrono::steady_clock::now() + timings.pauseWait);
  if (serializer) serializer->pause();
  state = kStatePaused;
  globalData->progress.downloadState = kStatePaused;
  globalData->resetSingleStreamProgress();
  return 0;
}

int FileDownloadManager::pause() {
  MutexLock lock(mutex);
  return pauseLocked();
}

// Lets the monitor take the mutex without a deadlock: internalStop holds it while joining the
// monitor, so a plain lock here could wait for ever. True means the mutex is held and the caller
// must unlock it; false means a stop is under way and it is not held.
bool FileDownloadManager::lockFromMonitor() {
  for (;;) {
    if (pthread_mutex_trylock(mutex.native()) == 0) return true;
    if (globalData->stopRequested) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FileDownloadManager::pauseFromMonitor() {
  if (!lockFromMonitor()) return;
  pauseLocked();
  mutex.unlock();
}

// Before the workers go on, the server's ETag is compared with the recorded one, so that parts of
// two versions of a file are not mixed. No recorded ETag means no check. When the server gives no
// usable answer (-2) or another ETag (-999), the download stays paused. The mutex is held during
// the request.
int FileDownloadManager::resume() {
  if (!initialised) return -4;
  globalData->recreateProxyManager();
  const int s = state;
  if (s != kStatePauseRequested && s != kStatePaused) {
    log()->trace("dle is not paused. So, no need to resume");
    return 0;
  }
  MutexLock lock(mutex);
  const std::string recorded = globalData->responseHeader("ETag");
  if (!recorded.empty()) {
    std::string current;
    if (!fetchETAGValueFromServer(&current)) return -2;
    if (current != recorded) {
      log()->error("",
                   "The new ETAG (%s) is different from the previous ETAG value (%s). So, the "
                   "current download is invalid.",
                   current.c_str(), recorded.c_str());
      globalData->setLastError(ERROR_BITS_SWAPPED_ON_SERVER, kFileChangedText, 0, true,
                               kActionFileChanged);
      return -999;
    }
  }
  // Checked a second time because the first look came before the mutex was taken, and a stop or
  // another resume may have got in between.
  if (state != kStatePauseRequested && state != kStatePaused) return 0;
  state = kStateRunning;
  threadPool.resumeActive();
  if (serializer) serializer->run();
  globalData->progress.downloadState = kStateRunning;
  // This cuts the monitor's sleep short only if no segments remain; otherwise the condition in
  // sleepMonitor keeps it waiting until its time is up.
  globalData->wakeMonitor();
  return 0;
}

int FileDownloadManager::stop() {
  // Before the mutex: a monitor waiting for it, or sleeping, gives up at once.
  globalData->stopRequested = true;
  globalData->wakeMonitor();
  {
    // resume holds the manager's mutex during its ETag request, so the request is cancelled first;
    // otherwise the lock below would wait until the request ended by itself.
    std::lock_guard probeLock(probeMutex);
    if (probeConnection) probeConnection->cancel();
  }
  MutexLock lock(mutex);
  internalStop();
  return 0;
}

// The caller holds the mutex. Ends every thread, empties the queues, closes the files and clears
// initialised, which makes a second call do nothing and lets init be used again. Joining under the
// mutex works only because the monitor never blocks on it.
int FileDownloadManager::internalStop() {
  if (!initialised) return 0;
  globalData->stopRequested = true;
  globalData->wakeMonitor();
  // The monitor first: it may be in the middle of its own terminate or completion.
  if (monitorThread && !pthread_equal(monitorThread, pthread_self())) {
    if (pthread_join(monitorThread, nullptr) != 0) {
      log()->error("", "failed to join with the current worker thread");
    }
    monitorThread = 0;
  }
  const int s = state;
  // In these states terminate() has either already run or has nothing to end. Terminating, for
  // example, is what complete() leaves behind when a stop interrupts it.
  if (s != kStateComplete && s != kStateStopped && s != kStateTerminating &&
      s != kStateMoveFailed) {
    log()->info("download is not complete and hence stopping the download now");
    terminate();
  }
  threadPool.terminateAll();
  delete serializer;
  serializer = nullptr;
  globalData->drain();
  globalData->targetFile.close();
  globalData->metaFile.close();
  state = kStateStopped;
  globalData->progress.downloadState = kStateStopped;
  initialised = 0;
  return 0;
}

// Ends the workers and the serializer, then closes the files, which must come last because the
// serializer may still be using them. The monitor calls this without the mutex; internalStop
// cannot overlap with it, as it joins the monitor first. The serializer object is kept until
// internalStop or the next start deletes it.
int FileDownloadManager::terminate(bool fromMonitor) {
  if (!initialised) return -4;
  state = kStateTerminating;
  // Told first, so that the serializer leaves while the workers are waited for, not after.
  if (serializer && !serializer->stop()) {
    log()->error("", "Failed to terminate the file serializer thread.");
  }
  threadPool.terminateAll();
  if (serializer) {
    log()->trace("waiting to terminate file serializer job");
    serializer->close();
  }
  globalData->targetFile.close();
  globalData->metaFile.close();
  // Left at terminating while the monitor still works, so that no start slips in meanwhile.
  if (!fromMonitor) {
    state = kStateStopped;
    globalData->progress.downloadState = kStateStopped;
  }
  return 0;
}

// From the monitor, the output is cleaned up even if the mutex was not obtained: a stop is then
// under way and its thread waits for the monitor to end. From any other thread the mutex is taken
// normally, the monitor is joined and the state becomes stopped. The monitor's caller sets the
// state itself.
void FileDownloadManager::cleanUpAndStop(bool fromMonitor) {
  const bool locked = fromMonitor ? lockFromMonitor() : true;
  if (!fromMonitor) mutex.lock();
  globalData->cleanUpOutput();
  if (!fromMonitor && monitorThread && !pthread_equal(monitorThread, pthread_self())) {
    if (pthread_join(monitorThread, nullptr) != 0) {
      log()->error("", "failed to join with the current worker thread");
    }
    monitorThread = 0;
  }
  if (!fromMonitor) state = kStateStopped;
  if (locked) mutex.unlock();
}

// Asks the server for the current ETag over a connection of its own, apart from the workers.
// Returns 1 for any 2xx answer, whether or not it carries the header, and 0 otherwise, with the
// retry policy's verdict stored as the last error. out may be null and is written only on success.
int FileDownloadManager::fetchETAGValueFromServer(std::string* out) {
  DownloadGlobalData& g = *globalData;
  DownloadHttpConnection connection(&g.httpContext, &g.settings);
  HttpErrorRecord record;
  bool ok = false;
  // Registered so that a stop can cut the request short instead of waiting out its time-out.
  struct Registration {
    FileDownloadManager* self;
    Registration(FileDownloadManager* m, DownloadHttpConnection* c) : self(m) {
      std::lock_guard lock(m->probeMutex);
      m->probeConnection = c;
    }
    // Declared after the connection, so it is destroyed before it, and stop() never finds a
    // pointer to a connection that is gone.
    ~Registration() {
      std::lock_guard lock(self->probeMutex);
      self->probeConnection = nullptr;
    }
  } registration(this, &connection);
  // Must come after the registration. A stop sets the flag first and looks for the connection
  // second, so it either finds the connection and cancels it, or had already raised the flag by
  // the time it is read here.
  if (g.stopRequested) {
    log()->error("",
                 "fetchETAGValueFromServer: failed to create and send the new request to get "
                 "the ETAG value");
  } else if (!connection.init(&g.httpContext, &g.settings)) {
    log()->error("",
                 "fetchETAGValueFromServer: failed to init the http downloader to get the "
                 "ETAG value");
  } else if (!connection.createAndSendRequest(g.settings.path)) {
    log()->error("",
                 "fetchETAGValueFromServer: failed to create and send the new request to get "
                 "the ETAG value");
  } else {
    connection.getLastError(record);
    const int status = connection.getStatusCode();
    if (record.kind != ERROR_HTTP_NONE || status < 200 || status > 299) {
      log()->error("",
                   "fetchETAGValueFromServer: failed to get the ETAG value from the head "
                   "request");
    } else {
      std::string value;
      connection.getResponseHeader("ETag", value);
      if (out) *out = value;
      ok = true;
    }
  }
  if (ok) return 1;
  connection.getLastError(record);
  // The connection may have recorded no error of its own, for instance when a stop kept it from
  // starting. It is given a connection error so that the policy has something to judge.
  if (record.kind == ERROR_HTTP_NONE) record.kind = ERROR_HTTP_CONNECTION_ERR;
  DLEErrorInfo info;
  {
    MutexLock lock(g.stateMutex);
    g.retryPolicy.decide(record);
    g.retryPolicy.getLastError(&info);
  }
  g.setLastError(info);
  return 0;
}

// No usable answer counts as changed, so the caller handling a fatal error gives up the partial
// data unless the server confirms that the file is the same.
bool FileDownloadManager::hasETagChanged() {
  std::string current;
  if (!fetchETAGValueFromServer(&current)) return true;
  return current != globalData->responseHeader("ETag");
}

void FileDownloadManager::notifyProgress() {
  if (!initialised) return;
  const DLEProgressPayload payload = globalData->progress.snapshot();
  globalData->notifyIntercepts(DLE_NOTIFY_PROGRESS, &payload, static_cast<int>(sizeof payload));
}

void FileDownloadManager::reportQueueStatistics() {
  DownloadGlobalData& g = *globalData;
  QueueFigures figures{g.jobCount(kSerializationQueue), threadPool.getActiveThreadCount(),
                       g.jobCount(kDownloadQueue)};
  g.notifyIntercepts(DLE_NOTIFY_QUEUE_FIGURES, &figures, static_cast<int>(sizeof figures));
  for (const auto& [index, activity] : g.activitySnapshot()) {
    WorkerFigures w{index, threadPool.threadStateOf(index), activity->bytes.load()};
    g.notifyIntercepts(DLE_NOTIFY_WORKER_FIGURES, &w, static_cast<int>(sizeof w));
  }
}

// Runs at one tick in a hundred, so about once a second. A worker silent for hungSeconds has its
// job cancelled, and deadConnectionLimit such cancellations in a row put an error in the queue.
void FileDownloadManager::checkDeadConnections() {
  DownloadGlobalData& g = *globalData;
  // A single stream is watched too: a trickling answer would otherwise never end.
  const long now = static_cast<long>(time(nullptr));
  for (const auto& [index, activity] : g.activitySnapshot()) {
    if (!activity->active) continue;
    const long last = activity->lastActivity;
    // A worker that has had no activity yet is measured from the time it started.
    const long reference = last != 0 ? last : static_cast<long>(activity->started);
    const long idle = now - reference;
    // Said while it waits, a few times before the restart, so that a held run tells why.
    const long step = std::max<long>(1, static_cast<long>(timings.hungSeconds) / 3);
    const long reported = idle / step;
    long& lastReported = silenceReported[index];
    // A smaller figure than last time means that data came in between, so the messages begin again
    // from the first step.
    if (reported == 0 || reported < lastReported) lastReported = 0;
    if (reported > lastReported && idle < static_cast<long>(timings.hungSeconds)) {
      lastReported = reported;
      logNoData(
          g.settings.fileName, idle,
          activity->answered ? "its answer stalled" : "waiting for the answer to its request");
    }
    if (idle >= static_cast<long>(timings.hungSeconds)) {
      log()->info(
          "Canceling the job for thread %d. The thread seems to be hanged since no activity for "
          "the last %ld seconds. time reported is %ld",
          static_cast<int>(index), idle, last);
      threadPool.cancelJobOnThread(index);
      // Counted over all workers together. One worker with recent activity sets the count back to
      // zero, while one still waiting for its first activity neither adds to it nor clears it.
      ++deadConnectionCount;
    } else if (last != 0) {
      deadConnectionCount = 0;
    }
  }
  if (deadConnectionCount >= timings.deadConnectionLimit) {
    log()->info("dead connections count reached maximum limit of %d",
                timings.deadConnectionLimit - 1);
    HttpErrorRecord record;
    record.kind = ERROR_HTTP_SERVER_UNRESPONSIVE;
    record.code = kTooManyHungConnectionsCode;
    record.message = kDeadConnectionsText;
    // Only queued here: handleErrors takes it up on a later tick and follows the decision that
    // comes with it.
    g.queueError(record);
    deadConnectionCount = 0;
  }
}

// Called on the monitor after terminate(true), when the threads are down and the files closed.
// Every action but file-changed is turned into fatal. Setting finished makes the monitor loop end
// after this round.
void FileDownloadManager::failFatally(DLEErrorInfo info) {
  log()->error("", "Fatal error has occurred. Error code is %d and error type is %d",
               info.extendedErrorCode, info.errorType);
  if (const char* words = fileSystemErrorText(info))
    log()->error("", "The file system said: %s", words);
  globalData->progress.downloadState = kStateFailed;
  if (info.errorAction != kActionFileChanged) info.errorAction = kActionFatal;
  globalData->setLastError(info);
  globalData->notifyIntercepts(DLE_NOTIFY_ERROR, &info, static_cast<int>(sizeof info));
  state = kStateFailed;
  finished = true;
}

// Runs twice in every hundred ticks and acts on the decision takeNextErrors returns. done is set
// only for a fatal error, which tells the loop to skip its other checks and end.
void FileDownloadManager::handleErrors(bool& done) {
  DownloadGlobalData& g = *globalData;
  DLEErrorInfo info;
  int kind = 0;
  const int decision = g.takeNextErrors(info, kind);
  switch (decision) {
    case kActionNoError: return;
    case kActionPause:
      if (info.extendedErrorCode == kTooManyHungConnectionsCode) logServerDead(g.settings.fileName);
      // The pause comes before the drop, so that errors of this kind which workers still queue
      // while winding down are removed with the rest.
      pauseFromMonitor();
      g.dropErrors(kind);
      g.setLastError(info);
      g.notifyIntercepts(DLE_NOTIFY_ERROR, &info, static_cast<int>(sizeof info));
      break;
    case kActionRetryNow:
      log()->info("some intermittent error. Retrying now. Error code is %d and error type is %d",
                  info.extendedErrorCode, info.errorType);
      break;
    case kActionFatal:
      terminate(true);
      // Except in single-stream mode, the ETag is looked up once more. If it differs, or cannot be
      // had, the output is cleaned up and the error becomes file-changed, so that no later run
      // builds on parts of an old version.
      if (!g.singleStreamMode && hasETagChanged()) {
        cleanUpAndStop(true);
        info.errorType = ERROR_BITS_SWAPPED_ON_SERVER;
        info.errorAction = kActionFileChanged;
        info.errorMessage =
            "Bits have changed on the server. All files should be downloaded again now";
        info.isRecoverable = false;
      }
      failFatally(info);
      done = true;
      break;
    case kActionRetryAfter: {
      // The server's wish is capped: 600 seconds with a maximum of 120 gives 120. The monitor
      // itself sleeps here, so no progress reports or connection checks take place meanwhile.
      const uint32_t wait = std::min(info.retryAfterSeconds, timings.maxRetryWaitSeconds);
      sleepMonitor(std::chrono::seconds(wait));
      if (g.stopRequested) return;
      log()->info(
          "some intermittent error. Retrying now (after wait). Error code is %d and error type "
          "is %d",
          info.extendedErrorCode, info.errorType);
      // A pause may have come during the wait, and waking the workers then would undo it.
      if (state == kStateRunning) threadPool.resumeActive();
      break;
    }
    default: break;
  }
}

// Takes a sample on each call but lets the probe decide only after enough of them. With 8 active
// workers the threshold is 8 / 4 + 4 = 6, so the seventh call is the first to reach a decision.
// Result 0 drops a worker, 2 adds one, and anything else changes nothing. At least one worker
// stays active.
void FileDownloadManager::adjustConnectionCount(AdaptiveConnectionProbe& probe) {
  const uint32_t active = threadPool.getActiveThreadCount();
  ++probeTickCount;
  probe.takeSample();
  probe.reportProbeState();
  const DownloadSettings& s = globalData->settings;
  if (!s.autoAdjustThreads || probeTickCount <= active / 4 + 4) return;
  bool decided = false;
  const int result = probe.decide(decided);
  if (!decided) return;
  probeTickCount = 0;
  if (result == 0) {
    if (active >= 2) {
      log()->trace("decrementing the thread count. now the active thread count is %d",
                   static_cast<int>(active - 1));
      threadPool.deactivateThread();
    } else {
      probe.setState(kProbeNop);
    }
  } else if (result == 2) {
    if (active < s.connectionCount) {
      log()->trace("incrementing the thread. now the active thread count is %d",
                   static_cast<int>(active + 1));
      threadPool.activateNextThread();
    } else {
      probe.setState(kProbeNop);
    }
  }
}

// Returns true when the time ran out and false when a stop or the end of the work cut it short.
// The running state is part of the condition because complete() runs only then; without it a
// paused download with nothing left would loop without sleeping.
bool FileDownloadManager::sleepMonitor(std::chrono::milliseconds d) {
  DownloadGlobalData& g = *globalData;
  std::unique_lock lock(g.monitorMutex);
  // The last write ends the wait too: completion need not wait for the next tick.
  return !g.monitorWake.wait_for(lock, d, [&] {
    return g.stopRequested.load() || (g.remainingSegments.load() == 0 && state == kStateRunning);
  });
}

// Called by the monitor once no segments remain. The threads are ended and the files closed before
// the data is checked and moved. A stop seen after that leaves the state at terminating for
// internalStop to finish.
void FileDownloadManager::complete() {
  DownloadGlobalData& g = *globalData;
  notifyProgress();
  reportQueueStatistics();
  finished = true;
  terminate(true);
  if (g.stopRequested) return;

  // Nothing with a hole in it is ever moved into place.
  const uint64_t written = g.progress.bytesWritten;
  // An empty queue does not prove that all data was written. With a rangeLength of 2500 and a
  // failed write of 500 bytes, written is 2000 and the file is refused. A single stream is
  // measured against its own total, and must also have reached its end.
  const bool whole = g.settings.singleStreamActive
                         ? g.streamComplete.load() && written == g.streamTotal.load()
                         : written == g.rangeLength;
  if (!whole) {
    log()->error("", "The downloaded data (%llu bytes) does not cover the file.",
                 static_cast<unsigned long long>(written));
    DLEErrorInfo info;
    int kind = 0;
    // A write that failed left the hole: its error (a full disk, say) is the one to report.
    if (g.takeNextErrors(info, kind) == kActionNoError) {
      info = DLEErrorInfo();
      info.errorType = ERROR_DOWNLOAD_FILE_INVALID;
      info.errorMessage = "The downloaded file is incomplete.";
      info.isRecoverable = false;
    }
    failFatally(info);
    return;
  }
  bool moved = false;
  if (g.settings.singleStreamActive && g.responseHeader("Content-Encoding") == "gzip") {
    log()->info("gzip encoding received in respose header. Going to unzip...");
    moved = g.unzipToTarget("");
    // A stop ends the inflation; the stop itself reports what is left.
    if (!moved && g.stopRequested) return;
    // Inflated past the cap: the same verdict as a plain body past it.
    if (!moved && g.getLastError().errorAction == kActionFatal) {
      failFatally(g.getLastError());
      return;
    }
  } else {
    log()->info("No encoding received in respose header. Going to rename...");
    moved = g.renameToTarget("");
  }
  if (moved) {
    // Only now: until the file is in place, the meta file is what lets a later run resume.
    if (g.metaFile.isInitialised() || fileExists(g.metaFilePath())) {
      g.metaFile.close();
      int err = 0;
      if (fileExists(g.metaFilePath()) && !deleteFile(g.metaFilePath(), err)) {
        log()->warn("",
                    "[WARN]: Failed to delete the kivd file. May be due to some unclosed "
                    "handle.");
      }
    }
    // Folder and name are joined with nothing between them, so targetFolder has to end in its own
    // slash. The length passed on leaves out the closing zero.
    const std::string target = g.settings.targetFolder + g.settings.fileName;
    g.notifyIntercepts(DLE_NOTIFY_FILE_COMPLETE, target.c_str(), static_cast<int>(target.size()));
    // Set after the file is in place and the intercepts have been told; from here on start()
    // accepts a new run.
    state = kStateComplete;
    g.progress.downloadState = kStateComplete;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and still adds up: from 10.9 s to 12.1 s gives 2000 -
    // 800 = 1200 ms.
    const double ms =
        (now.tv_sec - startTime.tv_sec) * 1000.0 + (now.tv_usec - startTime.tv_usec) / 1000.0;
    log()->info("File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
                trell::StringUtils::RedactUrl(g.settings.serverUrl).c_str(),
                static_cast<unsigned long long>(g.progress.bytesWritten.load()), ms);
    notifyProgress();
  } else {
    log()->error("", "An error has occurred while renaming the temporary named downloaded file.");
    g.progress.downloadState = kStateMoveFailed;
    DLEErrorInfo info = g.getLastError();
    g.notifyIntercepts(DLE_NOTIFY_ERROR, &info, static_cast<int>(sizeof info));
    // start() refuses this state, so a stop and a new init have to come before another attempt.
    state = kStateMoveFailed;
    notifyProgress();
  }
}

// Names the ticks at which runThisThread has work, so a tick tested there must be listed here or
// its work is never reached. Without the adaptive ticks these are 0, 10, 20, 40, 50, 60 and 80;
// going from 20 to 40 is then a single sleep of 200 ms.
bool FileDownloadManager::monitorWorkAt(int c, bool adaptive) {
  return c % 20 == 0 || c == 10 || c % 50 == 0 || (adaptive && (c == 33 || c == 66 || c == 99));
}

void* FileDownloadManager::monitorEntry(void* self) {
  static_cast<FileDownloadManager*>(self)->runThisThread();
  return nullptr;
}

// The monitor's loop: sleep to the next working tick, report, then act on the state. While
// segments remain it handles errors, silent connections and the worker count; when none remain it
// calls complete() and ends. It also ends on a stop, a fatal error, or a stopped or terminating
// state.
void FileDownloadManager::runThisThread() {
  DownloadGlobalData& g = *globalData;
  AdaptiveConnectionProbe probe(this);
  if (state == kStateStopped || state == kStateTerminating) return;
  int c = 0;
  bool done = false;
  const bool adaptive = g.settings.useAdaptiveAlgorithm;
  for (;;) {
    // Ticks of 10 ms, counted 0 to 99; the ticks without work are slept through in one wait,
    // since every wake-up of an otherwise idle thread costs the machine as much as a piece of
    // the download. Completion and stop end the wait at once.
    int ticks = 0;
    do {
      c = (c + 1) % 100;
      ++ticks;
    } while (!monitorWorkAt(c, adaptive));
    sleepMonitor(std::chrono::milliseconds(10 * ticks));
    if (g.stopRequested) break;
    if (c % 20 == 0 && initialised) notifyProgress();
    if (c == 10) reportQueueStatistics();
    int expected = kStatePauseRequested;
    // Exchanged only if the state is still pause-requested, so that a running state set by a
    // resume in the meantime is not overwritten.
    state.compare_exchange_strong(expected, kStatePaused);
    // While paused, errors and silent connections are not looked at, so a worker that is idle
    // because of the pause is not cancelled as hung.
    if (state == kStatePaused) {
      sleepMonitor(std::chrono::milliseconds(100));
    } else if (g.remainingSegments.load() != 0) {
      if (c % 50 == 0) handleErrors(done);
      if (c == 20 && !done) checkDeadConnections();
      if (!done && !g.settings.singleStreamActive) {
        const bool tick =
            g.settings.useAdaptiveAlgorithm ? (c == 33 || c == 66 || c == 99) : c == 50;
        if (tick && state == kStateRunning) adjustConnectionCount(probe);
      }
    } else if (state == kStateRunning) {
      complete();
      break;
    }
    const int s = state;
    if (s == kStateStopped || s == kStateTerminating || done || finished) break;
  }
}

}  // namespace dle

// One download: its shared state, its downloader workers, its serializer and its monitor
// thread, which reports progress, applies the retry decisions, adapts the connection count and
// finally moves the finished file into place.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "download/dle_records.h"
#include "download/download_global_data.h"
#include "download/engine_mutex.h"
#include "download/job_pool.h"

namespace dle {

enum ManagerState : int {
  kStatePauseRequested = 0,
  kStatePaused = 1,
  kStateTerminating = 2,
  kStateStopped = 3,
  kStateRunning = 4,
  kStateComplete = 5,
  kStateMoveFailed = 6,
  kStateFailed = 7,
};

// Notification 9.
struct QueueFigures {
  uint32_t serializationQueue = 0;
  uint32_t activeThreads = 0;
  uint32_t downloadQueue = 0;
};
// Notification 10.
struct WorkerFigures {
  uint32_t worker = 0;
  uint32_t threadState = 0;
  uint64_t bytes = 0;
};

// Times of the monitor; tests shorten them.
struct MonitorTimings {
  // A connection without activity for this long is cancelled.
  uint32_t hungSeconds = 101;
  // Hung-connection findings in a row that raise an error.
  int deadConnectionLimit = 101;
  // Upper bound on a wait of decision 5, whatever the server asked for.
  uint32_t maxRetryWaitSeconds = 3600;
  // Upper bound on the wait for the workers to report paused.
  std::chrono::milliseconds pauseWait{30000};
};

class DownloadThreadPool {
 public:
  explicit DownloadThreadPool(DownloadGlobalData* globalData);
  ~DownloadThreadPool();

  bool createThreads(uint32_t n);
  void terminateAll();
  // Waits at most until deadline (or stop) for every worker to report paused.
  bool pauseAll(std::chrono::steady_clock::time_point deadline);
  void resumeActive();
  void activateAll();
  void activateNextThread();
  void deactivateThread();
  void cancelJobOnThread(uint32_t index);
  uint32_t getActiveThreadCount() const { return activeThreadCount.load(); }
  uint32_t threadStateOf(uint32_t index);

  std::atomic<uint32_t> threadCount{0};
  std::atomic<uint32_t> activeThreadCount{0};

 private:
  struct Entry {
    WorkerThread* worker = nullptr;
    bool active = false;
  };
  DownloadGlobalData* globalData;
  Mutex mutex;
  bool created = false;
  std::map<uint32_t, Entry> workers;
};

class FileDownloadManager {
 public:
  FileDownloadManager();
  explicit FileDownloadManager(const MonitorTimings& timings);
  ~FileDownloadManager();
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  int init(const DLEInputStruct& input);
  int addIntercept(int type, DLEIntercept* intercept);
  int setPreference(const DLEPrefStruct& prefs);
  int getRemoteSize(uint64_t* size, bool* multiStream);
  int start();
  int pause();
  int resume();
  int stop();
  int getLastError(DLEErrorInfo* out);
  int fetchETAGValueFromServer(std::string* out);

  DownloadGlobalData& getGlobalData() { return *globalData; }
  int getState() const { return state.load(); }
  bool isMonitorRunning() const { return monitorThread != 0; }

  // Monitor steps, public for tests that drive them one at a time.
  void reportQueueStatistics();
  void checkDeadConnections();
  void handleErrors(bool& finished);
  void adjustConnectionCount(class AdaptiveConnectionProbe& probe);

 private:
  int internalStop();
  int terminate(bool fromMonitor = false);
  void cleanUpAndStop(bool fromMonitor);
  bool hasETagChanged();
  int createSingleSegment();
  int createSegments();
  int createSegmentsFromMetaFile();
  int pauseLocked();
  // The monitor's way to the mutex: gives up when a stop is under way, since the stopping
  // thread holds the mutex while it joins the monitor.
  bool lockFromMonitor();
  void pauseFromMonitor();
  void failFatally(DLEErrorInfo info);
  void complete();
  bool sleepMonitor(std::chrono::milliseconds d);
  void notifyProgress();
  // Whether tick c (of 0 to 99) has a monitor step to take.
  static bool monitorWorkAt(int c, bool adaptive);
  static void* monitorEntry(void* self);
  void runThisThread();

  pthread_t monitorThread = 0;
  std::atomic<uint8_t> initialised{0};
  Mutex mutex;
  int deadConnectionCount = 0;
  // Per worker, the last multiple of the waiting-log step said of its current silence.
  std::map<uint32_t, long> silenceReported;
  unsigned probeTickCount = 0;
  // Before the pool: the pool's workers use it, and are gone before it is.
  std::unique_ptr<DownloadGlobalData> globalData;
  DownloadThreadPool threadPool;
  WorkerThread* serializer = nullptr;
  struct timeval startTime {};
  std::atomic<int> state{kStateStopped};

  MonitorTimings timings;
  std::atomic<bool> finished{false};
  // The monitor's ETag request in flight, if any.
  std::mutex probeMutex;
  DownloadHttpConnection* probeConnection = nullptr;
};

}  // namespace dle

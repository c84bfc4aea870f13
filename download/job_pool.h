// Jobs, the two job queues and the worker threads that run them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "download/engine_mutex.h"

namespace dle {

enum JobState : uint32_t {
  kJobPauseRequested = 0,
  kJobPaused = 1,
  kJobStopRequested = 2,
  kJobStopped = 3,
  kJobRunning = 4,
  kJobFinished = 5,
  kJobFailedFatally = 7,
  kJobBackingOff = 8,
};

enum JobResult : int {
  kJobResultFinished = 0,
  kJobResultFailed = 1,
  kJobResultPaused = 2,
  kJobResultCancelled = 3,
};

class BaseJob {
 public:
  BaseJob() = default;
  virtual ~BaseJob() = default;
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  virtual int execute(uint32_t workerNumber) = 0;
  virtual bool pauseJob();
  virtual bool resumeJob();
  virtual bool stopJob();
  virtual bool terminate() = 0;
  virtual bool resetAfterFailure() = 0;
  // Called with the queue locked, right after this job is taken from it: a job may take the
  // queued jobs it will serve in the same request, so that no other worker takes one between.
  virtual void claimFollowing(std::deque<BaseJob*>& queue) { (void)queue; }
  // Gives back what claimFollowing took when the job goes back to its queue unrun.
  virtual void returnFollowing() {}

  uint32_t getJobState() const { return jobState.load(); }
  // Every change of state goes through here, so that a waiter hears of it at once.
  void setJobState(uint32_t state);
  // Waits until the job is stopped, finished or failed for good, at most until deadline.
  bool waitStoppedOrFinished(std::chrono::steady_clock::time_point deadline);

  uint32_t jobId = 0;
  std::atomic<uint32_t> jobState{kJobPaused};
  std::atomic<bool> terminateRequested{false};
  // Set by the monitor when it ends the job for lack of progress: a failure, not a stop.
  std::atomic<bool> cancelledAsHung{false};

 private:
  std::mutex stateMutex;
  std::condition_variable stateChanged;
};

enum ThreadState : uint32_t {
  kThreadPauseRequested = 0,
  kThreadPaused = 1,
  kThreadStopRequested = 2,
  kThreadStopped = 3,
  kThreadRunning = 4,
};

inline constexpr uint32_t kDownloadQueue = 0;
inline constexpr uint32_t kSerializationQueue = 1;
inline constexpr uint32_t kQueueCount = 2;

class JobPoolContainer {
 public:
  JobPoolContainer();
  ~JobPoolContainer();
  JobPoolContainer(const JobPoolContainer&) = delete;
  JobPoolContainer& operator=(const JobPoolContainer&) = delete;

  bool enqueueJob(BaseJob* job, uint32_t queueIndex);
  bool enqueueJobAtFront(BaseJob* job, uint32_t queueIndex);
  // Takes the front job and lets it claim the jobs it serves along with it, in one step.
  bool popNextJob(BaseJob** job, uint32_t queueIndex);
  // Moves the jobs at these positions (ascending) to the front, in that order; the others keep
  // theirs.
  void moveToFront(uint32_t queueIndex, const std::vector<size_t>& positions);
  uint32_t jobCount(uint32_t queueIndex);
  void drain();

  // Idle workers sleep here instead of polling; every queue or worker-state change wakes them.
  uint64_t activitySnapshot();
  void waitForActivity(uint64_t snapshot, std::chrono::milliseconds bound);
  void signalActivity();

 private:
  std::deque<BaseJob*> queues[kQueueCount];
  Mutex queueMutexes[kQueueCount];
  std::mutex activityMutex;
  std::condition_variable activity;
  uint64_t activitySeq = 0;
};

class IThread {
 public:
  virtual ~IThread() = default;
  virtual bool start() = 0;
  virtual bool pause() = 0;
  virtual bool run() = 0;
  virtual bool stop() = 0;
  virtual bool idle() { return true; }
};

class WorkerThread : public IThread {
 public:
  WorkerThread();
  ~WorkerThread() override;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // workerNumber is the worker's index in its pool; it is passed to every execute.
  bool init(uint32_t queueIndex, JobPoolContainer* pool, uint32_t workerNumber = 0);
  bool start() override;
  bool pause() override;
  bool run() override;
  bool stop() override;
  // Ends the current job for lack of progress; it counts as a failure of its segment.
  void cancelCurrentJob();
  bool close();

  uint32_t getThreadState() const { return threadState.load(); }
  uint32_t getWorkerNumber() const { return workerNumber; }

  // How long an idle worker sleeps at most before it looks again.
  static constexpr std::chrono::milliseconds kIdleWait{100};
  // close: after this the running job is terminated, after kCloseGiveUp the wait ends.
  static constexpr std::chrono::milliseconds kCloseTerminateAfter{3000};
  static constexpr std::chrono::milliseconds kCloseGiveUp{10000};

 private:
  static void* threadProc(void* self);
  void loop();
  void setThreadState(uint32_t state);

  std::atomic<bool> initialised{false};
  Mutex mutex;
  pthread_t threadHandle{};
  bool hasThread = false;
  BaseJob* currentJob = nullptr;
  uint32_t queueIndex = 0;
  JobPoolContainer* pool = nullptr;
  std::atomic<uint32_t> threadState{kThreadPaused};
  uint32_t workerNumber = 0;
};

}  // namespace dle

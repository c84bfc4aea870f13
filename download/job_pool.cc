/*
 * Runs jobs from two queues on worker threads that can be paused, resumed and stopped from
 * outside. A worker pops a job, publishes it as its current job, executes it, and then deletes it
 * or puts it back at the front of the download queue. Job and thread states are atomics changed by
 * compare-and-swap where a pending stop must survive. Workers without work sleep on the pool's
 * activity counter, which queue additions and thread-state requests raise. A worker needs init,
 * then start, then run before it takes jobs, and its pool must outlive it.
 */
#include "download/job_pool.h"

#include <cerrno>

#include "download/engine_logger.h"

namespace dle {

// ---- BaseJob ----

void BaseJob::setJobState(uint32_t state) {
  {
    // The waiter tests the state under this mutex. Storing without it could slip between that test
    // and the wait, and the notification would be lost.
    std::lock_guard lock(stateMutex);
    jobState.store(state);
  }
  stateChanged.notify_all();
}

// The state is tested before the clock, so a job that has already ended gives true even if the
// deadline has passed. A requested stop does not count as ended yet.
bool BaseJob::waitStoppedOrFinished(std::chrono::steady_clock::time_point deadline) {
  auto done = [this] {
    uint32_t s = jobState.load();
    return s == kJobStopped || s == kJobFinished || s == kJobFailedFatally;
  };
  std::unique_lock lock(stateMutex);
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Sliced, so that a job that stores its state without setJobState is still seen.
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                               std::chrono::milliseconds(10));
    stateChanged.wait_for(lock, slice);
  }
  return true;
}

namespace {
// A job that failed beyond recovery is as final as a finished one: reviving it would have the
// worker queue it again.
bool isEnded(uint32_t s) {
  // A requested stop counts too, so neither a pause nor a resume can overwrite it.
  return s == kJobStopRequested || s == kJobStopped || s == kJobFinished || s == kJobFailedFatally;
}
}  // namespace

bool BaseJob::pauseJob() {
  uint32_t s = jobState.load();
  for (;;) {
    if (isEnded(s)) {
      getEngineLogger()->info("BaseJob::pauseJob: job is either stopped or getting stopped");
      return false;
    }
    // A running job is only asked to pause, as its worker is still inside execute; a job that is
    // not running has nobody to answer and becomes paused directly.
    uint32_t next = s == kJobRunning ? kJobPauseRequested : kJobPaused;
    std::unique_lock lock(stateMutex);
    // On failure the exchange loads the current state into s, and the next round tests again
    // whether the job has ended in the meantime.
    if (jobState.compare_exchange_strong(s, next)) break;
  }
  stateChanged.notify_all();
  return true;
}

bool BaseJob::resumeJob() {
  uint32_t s = jobState.load();
  for (;;) {
    if (isEnded(s)) {
      getEngineLogger()->info("BaseJob::resumeJob : job is either stopped or getting stopped");
      return false;
    }
    std::unique_lock lock(stateMutex);
    if (jobState.compare_exchange_strong(s, kJobRunning)) break;
  }
  stateChanged.notify_all();
  return true;
}

// A fatal failure keeps its state, so the worker still recognises it and deletes the job. A
// finished job (5) becomes stopped (3) at once, while a running one (4) becomes stop-requested (2)
// and has to reach stopped by itself.
bool BaseJob::stopJob() {
  uint32_t s = jobState.load();
  for (;;) {
    if (s == kJobFailedFatally) return true;
    uint32_t next = (s == kJobStopped || s == kJobFinished) ? kJobStopped : kJobStopRequested;
    std::unique_lock lock(stateMutex);
    if (jobState.compare_exchange_strong(s, next)) break;
  }
  stateChanged.notify_all();
  return true;
}

// ---- JobPoolContainer ----

JobPoolContainer::JobPoolContainer() {
  for (auto& m : queueMutexes) m.init();
}

JobPoolContainer::~JobPoolContainer() {
  // Jobs still queued belong to the pool and are deleted here. Workers must have been closed
  // before, since they use the queues and mutexes.
  drain();
  for (auto& m : queueMutexes) m.destroy();
}

bool JobPoolContainer::enqueueJob(BaseJob* job, uint32_t queueIndex) {
  if (!job) {
    getEngineLogger()->error("", "JobPoolContainer::enqueueJob : invalid parameters. ");
    return false;
  }
  if (queueIndex < kQueueCount) {
    MutexLock lock(queueMutexes[queueIndex]);
    queues[queueIndex].push_back(job);
  }
  // Signalled after the push and outside the queue lock: a worker that found the queue empty sees
  // the counter change, and a woken one does not run into a held lock.
  signalActivity();
  return true;
}

bool JobPoolContainer::enqueueJobAtFront(BaseJob* job, uint32_t queueIndex) {
  if (!job) {
    getEngineLogger()->error("", "JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
    return false;
  }
  if (queueIndex < kQueueCount) {
    MutexLock lock(queueMutexes[queueIndex]);
    queues[queueIndex].push_front(job);
  }
  signalActivity();
  return true;
}

// A popped job belongs to the caller, who must delete it or queue it again. An empty queue returns
// false with a null job.
bool JobPoolContainer::popNextJob(BaseJob** job, uint32_t queueIndex) {
  if (!job) {
    getEngineLogger()->error("", "JobPoolContainer::popNextJob : invalid parameters. ");
    return false;
  }
  *job = nullptr;
  if (queueIndex >= kQueueCount) return true;
  MutexLock lock(queueMutexes[queueIndex]);
  if (queues[queueIndex].empty()) return false;
  *job = queues[queueIndex].front();
  queues[queueIndex].pop_front();
  (*job)->claimFollowing(queues[queueIndex]);
  return true;
}

// Splits the queue in one pass and joins the parts. With jobs A B C D and positions 1 and 3, front
// gets B D and rest gets A C, giving B D A C. The positions must ascend, because next advances
// only on a match: 3 before 1 would move D alone. They must also still fit the queue when the lock
// is taken.
void JobPoolContainer::moveToFront(uint32_t queueIndex, const std::vector<size_t>& positions) {
  if (queueIndex >= kQueueCount || positions.empty()) return;
  MutexLock lock(queueMutexes[queueIndex]);
  auto& q = queues[queueIndex];
  std::deque<BaseJob*> front;
  std::deque<BaseJob*> rest;
  size_t next = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    if (next < positions.size() && positions[next] == i) {
      front.push_back(q[i]);
      ++next;
    } else {
      rest.push_back(q[i]);
    }
  }
  front.insert(front.end(), rest.begin(), rest.end());
  q.swap(front);
}

uint32_t JobPoolContainer::jobCount(uint32_t queueIndex) {
  uint32_t q = queueIndex != 0 ? 1 : 0;
  MutexLock lock(queueMutexes[q]);
  return static_cast<uint32_t>(queues[q].size());
}

void JobPoolContainer::drain() {
  for (uint32_t q = 0; q < kQueueCount; ++q) {
    for (;;) {
      BaseJob* job = nullptr;
      {
        MutexLock lock(queueMutexes[q]);
        if (queues[q].empty()) break;
        job = queues[q].front();
        queues[q].pop_front();
      }
      // Deleted after the lock is released, so a job's destructor does not run with the queue
      // locked.
      delete job;
    }
  }
}

uint64_t JobPoolContainer::activitySnapshot() {
  std::lock_guard lock(activityMutex);
  return activitySeq;
}

// Returns at once if anything was signalled since the snapshot: with a snapshot of 7 and a counter
// now at 8 there is no sleep. The caller must therefore take the snapshot before it checks for
// work. A spurious wake-up leaves the counter equal and the wait goes on until bound.
void JobPoolContainer::waitForActivity(uint64_t snapshot, std::chrono::milliseconds bound) {
  std::unique_lock lock(activityMutex);
  activity.wait_for(lock, bound, [&] { return activitySeq != snapshot; });
}

void JobPoolContainer::signalActivity() {
  {
    std::lock_guard lock(activityMutex);
    ++activitySeq;
  }
  // Workers of both queues share this condition; waking just one could reach a worker that has no
  // use for the change.
  activity.notify_all();
}

// ---- WorkerThread ----

WorkerThread::WorkerThread() { mutex.init(); }

WorkerThread::~WorkerThread() {
  // Stopping first: joining a thread that was never told to stop would wait for ever.
  close();
  // Only after close, which locks this mutex and joins the thread that uses it.
  mutex.destroy();
}

bool WorkerThread::init(uint32_t index, JobPoolContainer* jobPool, uint32_t number) {
  if (index >= kQueueCount || !jobPool) {
    getEngineLogger()->error("", "WorkerThread::init : invalid paramters");
    initialised = false;
    return false;
  }
  queueIndex = index;
  pool = jobPool;
  workerNumber = number;
  initialised = true;
  return true;
}

void WorkerThread::setThreadState(uint32_t state) {
  // The state is stored before the signal, so a worker woken by it reads the new value.
  threadState.store(state);
  if (pool) pool->signalActivity();
}

bool WorkerThread::start() {
  if (!initialised) {
    getEngineLogger()->error("", "Thread is not initialized, so it cannot run");
    return false;
  }
  if (hasThread) {
    getEngineLogger()->trace("thread (%d) is already running. Closing it first",
                             static_cast<int>(workerNumber));
    close();
  }
  // Set before the thread exists, since loop returns immediately if it finds the stopped state
  // left by an earlier close. The new thread idles until run is called.
  threadState.store(kThreadPaused);
  int rc = pthread_create(&threadHandle, nullptr, &WorkerThread::threadProc, this);
  if (rc != 0) {
    getEngineLogger()->error("", "failed to create a new thread. Fatal Error. %d", rc);
    return false;
  }
  hasThread = true;
  return true;
}

// Changes the thread state first and the job second. The worker reports paused only once execute
// has returned and loop sees the request, so a true result does not mean that it is already idle.
bool WorkerThread::pause() {
  uint32_t s = threadState.load();
  for (;;) {
    if (!initialised || s == kThreadStopRequested || s == kThreadStopped) {
      getEngineLogger()->trace("thread is either stopped or not initialized");
      return false;
    }
    if (threadState.compare_exchange_strong(s, kThreadPauseRequested)) break;
  }
  pool->signalActivity();
  getEngineLogger()->trace("pausing the thread (%d)", static_cast<int>(workerNumber));
  // loop clears currentJob under this mutex before it deletes the job, so the pointer stays valid
  // while the lock is held.
  MutexLock lock(mutex);
  if (currentJob) currentJob->pauseJob();
  return true;
}

bool WorkerThread::run() {
  uint32_t s = threadState.load();
  for (;;) {
    if (!initialised || s == kThreadStopRequested || s == kThreadStopped) {
      getEngineLogger()->info("thread is either stopped or not initialized");
      return false;
    }
    if (threadState.compare_exchange_strong(s, kThreadRunning)) break;
  }
  pool->signalActivity();
  getEngineLogger()->trace("running the thread (%d)", static_cast<int>(workerNumber));
  MutexLock lock(mutex);
  if (currentJob) currentJob->resumeJob();
  return true;
}

// Only requests the stop and does not wait for it; close does the waiting and joins the thread.
bool WorkerThread::stop() {
  uint32_t s = threadState.load();
  if (!initialised || s == kThreadStopped) return true;
  setThreadState(kThreadStopRequested);
  MutexLock lock(mutex);
  if (currentJob) currentJob->stopJob();
  return true;
}

void WorkerThread::cancelCurrentJob() {
  MutexLock lock(mutex);
  if (!currentJob) return;
  // Set before terminate, so that whatever reacts to the termination already finds the reason.
  currentJob->cancelledAsHung = true;
  currentJob->terminate();
}

// May be called again: without a thread it just settles the state to stopped.
bool WorkerThread::close() {
  if (!initialised) return true;
  setThreadState(kThreadStopRequested);
  {
    // Held during the whole wait. The worker needs it to clear currentJob, so the job cannot be
    // deleted meanwhile; the wait can still end because it watches the job's state and not
    // currentJob.
    MutexLock lock(mutex);
    if (currentJob) {
      currentJob->stopJob();
      const auto begin = std::chrono::steady_clock::now();
      if (!currentJob->waitStoppedOrFinished(begin + kCloseTerminateAfter)) {
        getEngineLogger()->info("forcing the job (%d) to terminate.",
                                static_cast<int>(currentJob->jobId));
        currentJob->terminate();
        // Both deadlines count from begin: terminate comes after 3 seconds and the wait ends at
        // 10, which leaves the terminated job 7 seconds.
        if (!currentJob->waitStoppedOrFinished(begin + kCloseGiveUp)) {
          getEngineLogger()->info("job (%d) is still not terminated. Closing the thread handle now",
                                  static_cast<int>(currentJob->jobId));
        }
      }
    }
  }
  if (!hasThread) {
    threadState.store(kThreadStopped);
    return true;
  }
  getEngineLogger()->trace("trying to close the thread handle (%d)",
                           static_cast<int>(workerNumber));
  // This join has no time limit. The bound above ends only the wait for the job's state, and the
  // thread still has to return from execute.
  if (pthread_join(threadHandle, nullptr) != 0) {
    getEngineLogger()->warn("", "failed to join with the current worker thread (%d)",
                            static_cast<int>(workerNumber));
  }
  hasThread = false;
  threadState.store(kThreadStopped);
  return true;
}

void* WorkerThread::threadProc(void* self) {
  static_cast<WorkerThread*>(self)->loop();
  return nullptr;
}

void WorkerThread::loop() {
  if (threadState.load() == kThreadStopped) return;
  for (;;) {
    // Taken before the state is read, so that a change made meanwhile ends the wait at once.
    const uint64_t seen = pool->activitySnapshot();
    uint32_t s = threadState.load();
    if (s == kThreadStopRequested || s == kThreadStopped) break;
    if (s == kThreadPauseRequested) {
      // Exchanged only if the request still stands, so a run or stop that arrived since the read
      // is not overwritten.
      threadState.compare_exchange_strong(s, kThreadPaused);
      continue;
    }
    if (s != kThreadRunning) {
      pool->waitForActivity(seen, kIdleWait);
      continue;
    }

    BaseJob* job = nullptr;
    {
      // Covers the pop, the second state test and the publishing of currentJob. pause and stop
      // change the state before they take this mutex, so either the test below sees the change or
      // they find currentJob and tell the job itself.
      MutexLock lock(mutex);
      if (!pool->popNextJob(&job, queueIndex) || !job) {
        job = nullptr;
      } else if (threadState.load() != kThreadRunning) {
        // Paused or stopped between the test and the pop: the job waits for another turn.
        job->returnFollowing();
        pool->enqueueJobAtFront(job, queueIndex);
        continue;
      } else {
        currentJob = job;
      }
    }
    if (!job) {
      // Uses the snapshot from before the pop, so a job queued since then ends the wait at once.
      pool->waitForActivity(seen, kIdleWait);
      continue;
    }

    const int result = job->execute(workerNumber);
    {
      // Once this is cleared, no other thread can reach the job through the worker, and it may be
      // deleted or queued again below.
      MutexLock lock(mutex);
      currentJob = nullptr;
    }
    switch (result) {
      case kJobResultFinished: delete job; break;
      case kJobResultFailed:
        // Must come before the state is read, as the reset may decide that the job has failed for
        // good.
        job->resetAfterFailure();
        if (job->getJobState() == kJobFailedFatally) {
          getEngineLogger()->info(
              "WorkerThread::ThreadProc Current job is in Error State which is not recoverable");
          // Its error is already queued for the monitor and no queue owns it any more.
          delete job;
        } else {
          pool->enqueueJobAtFront(job, kDownloadQueue);
        }
        break;
      case kJobResultPaused: {
        if (job->getJobState() == kJobBackingOff) {
          // Idle until told to run again; a stop that came meanwhile stays in force.
          uint32_t running = kThreadRunning;
          threadState.compare_exchange_strong(running, kThreadPaused);
        }
        pool->enqueueJobAtFront(job, kDownloadQueue);
        break;
      }
      default: pool->enqueueJobAtFront(job, kDownloadQueue); break;
    }
    if (threadState.load() == kThreadStopped) break;
  }
}

}  // namespace dle

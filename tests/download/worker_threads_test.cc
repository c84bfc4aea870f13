// Worker threads under load: pause, resume, stop and forced termination while jobs run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "download/job_pool.h"
#include "tests/download/test_support.h"

using namespace dle;
using namespace std::chrono_literals;

namespace {

// What the jobs of one test report.
struct Ledger {
  std::mutex m;
  std::condition_variable cv;
  std::map<uint32_t, int> finished;  // job id -> completions
  std::set<uint32_t> workersSeen;
  std::map<uint32_t, std::set<uint32_t>> workerOfThread;
  // When set, a job holds until a second worker has taken a job (or the moment passes), so
  // that one worker cannot run every job before the others start on a starved machine.
  std::optional<std::chrono::steady_clock::time_point> holdForSecondWorkerUntil;
  int deleted = 0;
  int executions = 0;
  int resets = 0;
  int pausedReturns = 0;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds bound = 60s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, bound, pred);
  }
};

// Terminate only raises the flag the job's loop watches; a reset has nothing to undo.
class CancellableJob : public BaseJob {
 public:
  bool terminate() override {
    terminateRequested = true;
    return true;
  }
  bool resetAfterFailure() override { return true; }
};

// A job that works in small steps and honours pause, stop and terminate between them.
class StepJob : public CancellableJob {
 public:
  StepJob(Ledger& ledger, uint32_t id, int steps) : ledger(ledger), steps(steps) { jobId = id; }
  ~StepJob() override {
    std::lock_guard lock(ledger.m);
    ++ledger.deleted;
    ledger.cv.notify_all();
  }

  int execute(uint32_t workerNumber) override {
    {
      std::unique_lock lock(ledger.m);
      ++ledger.executions;
      ledger.workersSeen.insert(workerNumber);
      ledger.cv.notify_all();
      if (ledger.holdForSecondWorkerUntil) {
        ledger.cv.wait_until(lock, *ledger.holdForSecondWorkerUntil,
                             [&] { return ledger.workersSeen.size() > 1; });
      }
    }
    uint32_t s = jobState.load();
    if (s == kJobPaused) jobState.compare_exchange_strong(s, kJobRunning);
    while (done < steps) {
      if (terminateRequested.load()) {
        setJobState(kJobStopped);
        return kJobResultCancelled;
      }
      s = jobState.load();
      if (s == kJobPauseRequested || s == kJobPaused) {
        setJobState(kJobPaused);
        std::lock_guard lock(ledger.m);
        ++ledger.pausedReturns;
        return kJobResultPaused;
      }
      if (s == kJobStopRequested) {
        setJobState(kJobStopped);
        return kJobResultCancelled;
      }
      std::this_thread::sleep_for(200us);
      ++done;
    }
    setJobState(kJobFinished);
    std::lock_guard lock(ledger.m);
    ++ledger.finished[jobId];
    ledger.cv.notify_all();
    return kJobResultFinished;
  }

 private:
  Ledger& ledger;
  int steps;
  int done = 0;
};

struct Workers {
  explicit Workers(JobPoolContainer& pool, int n, uint32_t queue = kDownloadQueue) {
    for (int i = 0; i < n; ++i) {
      auto w = std::make_unique<WorkerThread>();
      EXPECT_TRUE(w->init(queue, &pool, static_cast<uint32_t>(i)));
      EXPECT_TRUE(w->start());
      list.push_back(std::move(w));
    }
  }
  ~Workers() {
    for (auto& w : list) w->close();
  }
  std::vector<std::unique_ptr<WorkerThread>> list;
};

TEST(WorkerThreads, EveryJobRunsOnceAndEachWorkerKnowsItsIndex) {
  Ledger ledger;
  ledger.holdForSecondWorkerUntil = std::chrono::steady_clock::now() + 30s;
  JobPoolContainer pool;
  {
    Workers workers(pool, 4);
    for (uint32_t i = 0; i < 200; ++i) pool.enqueueJob(new StepJob(ledger, i, 2), 0);
    for (auto& w : workers.list) ASSERT_TRUE(w->run());
    ASSERT_TRUE(ledger.waitFor([&] { return ledger.deleted == 200; }));
  }
  EXPECT_EQ(ledger.finished.size(), 200u);
  for (auto& [id, n] : ledger.finished) EXPECT_EQ(n, 1) << id;
  // the indexes passed to execute are the workers' own, not one shared 0
  for (uint32_t w : ledger.workersSeen) EXPECT_LT(w, 4u);
  EXPECT_GT(ledger.workersSeen.size(), 1u);
}

TEST(WorkerThreads, PauseResumeStressLosesNoJob) {
  Ledger ledger;
  JobPoolContainer pool;
  constexpr uint32_t kJobs = 60;
  {
    Workers workers(pool, 4);
    for (uint32_t i = 0; i < kJobs; ++i) pool.enqueueJob(new StepJob(ledger, i, 40), 0);
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
      auto& w = workers.list[rng() % workers.list.size()];
      if (rng() % 2) {
        w->pause();
      } else {
        w->run();
      }
      if (round % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    for (auto& w : workers.list) ASSERT_TRUE(w->run());
    ASSERT_TRUE(ledger.waitFor([&] { return ledger.deleted == static_cast<int>(kJobs); }))
        << "finished " << ledger.finished.size();
    EXPECT_EQ(pool.jobCount(0), 0u);
  }
  EXPECT_EQ(ledger.finished.size(), kJobs);
  for (auto& [id, n] : ledger.finished) EXPECT_EQ(n, 1) << id;
  // the pauses did reach running jobs, so the paused path was exercised
  EXPECT_GT(ledger.pausedReturns, 0);
}

TEST(WorkerThreads, PausedWorkerTakesNoJob) {
  Ledger ledger;
  JobPoolContainer pool;
  Workers workers(pool, 1);
  auto& w = *workers.list[0];
  ASSERT_TRUE(w.run());
  ASSERT_TRUE(w.pause());
  // the pause is acknowledged by the loop
  for (int i = 0; i < 6000 && w.getThreadState() != kThreadPaused; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(w.getThreadState(), kThreadPaused);
  pool.enqueueJob(new StepJob(ledger, 1, 1), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool.jobCount(0), 1u);
  // and takes it at once when told to run: no 100 ms poll in the way is required, but allowed
  ASSERT_TRUE(w.run());
  ASSERT_TRUE(ledger.waitFor([&] { return ledger.deleted == 1; }, 30s));
}

TEST(WorkerThreads, StopEndsIdleWorkersPromptly) {
  JobPoolContainer pool;
  std::vector<std::unique_ptr<WorkerThread>> list;
  for (int i = 0; i < 8; ++i) {
    list.push_back(std::make_unique<WorkerThread>());
    ASSERT_TRUE(list.back()->init(0, &pool, static_cast<uint32_t>(i)));
    ASSERT_TRUE(list.back()->start());
    if (i % 2) list.back()->run();
  }
  auto begin = std::chrono::steady_clock::now();
  for (auto& w : list) {
    ASSERT_TRUE(w->close());
    EXPECT_EQ(w->getThreadState(), kThreadStopped);
    // a stopped worker refuses pause and run
    EXPECT_FALSE(w->pause());
    EXPECT_FALSE(w->run());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

TEST(WorkerThreads, StopCancelsARunningJobWhichGoesBackToTheQueue) {
  Ledger ledger;
  JobPoolContainer pool;
  {
    Workers workers(pool, 1);
    pool.enqueueJob(new StepJob(ledger, 9, 1000000), 0);
    workers.list[0]->run();
    ASSERT_TRUE(ledger.waitFor([&] { return ledger.executions == 1; }, 30s));
    ASSERT_TRUE(workers.list[0]->close());
  }
  // cancelled, not finished, and kept by the queue
  EXPECT_TRUE(ledger.finished.empty());
  EXPECT_EQ(pool.jobCount(0), 1u);
  EXPECT_EQ(ledger.deleted, 0);
}

// Ignores stop; only terminate ends it.
class StubbornJob : public CancellableJob {
 public:
  explicit StubbornJob(Ledger& ledger) : ledger(ledger) { jobId = 77; }
  int execute(uint32_t) override {
    {
      std::lock_guard lock(ledger.m);
      ++ledger.executions;
      ledger.cv.notify_all();
    }
    while (!terminateRequested.load()) std::this_thread::sleep_for(1ms);
    setJobState(kJobStopped);
    return kJobResultCancelled;
  }

 private:
  Ledger& ledger;
};

TEST(WorkerThreads, CloseForcesAStubbornJobToTerminate) {
  dletest::LogCapture log;
  Ledger ledger;
  JobPoolContainer pool;
  WorkerThread w;
  ASSERT_TRUE(w.init(0, &pool, 0));
  ASSERT_TRUE(w.start());
  pool.enqueueJob(new StubbornJob(ledger), 0);
  w.run();
  ASSERT_TRUE(ledger.waitFor([&] { return ledger.executions == 1; }, 30s));
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.close());
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, 2500ms);
  EXPECT_LT(elapsed, 60s);
  EXPECT_TRUE(log.contains("INFO forcing the job (77) to terminate."));
  EXPECT_FALSE(log.contains("is still not terminated"));
  EXPECT_EQ(w.getThreadState(), kThreadStopped);
}

// Returns a scripted result once, then finishes.
class ScriptedJob : public BaseJob {
 public:
  ScriptedJob(Ledger& ledger, int result, uint32_t stateOnReturn)
      : ledger(ledger), result(result), stateOnReturn(stateOnReturn) {}
  ~ScriptedJob() override {
    std::lock_guard lock(ledger.m);
    ++ledger.deleted;
    ledger.cv.notify_all();
  }
  int execute(uint32_t) override {
    std::lock_guard lock(ledger.m);
    ++ledger.executions;
    ledger.cv.notify_all();
    setJobState(stateOnReturn);
    return result;
  }
  bool terminate() override { return true; }
  bool resetAfterFailure() override {
    std::lock_guard lock(ledger.m);
    ++ledger.resets;
    return true;
  }

 private:
  Ledger& ledger;
  int result;
  uint32_t stateOnReturn;
};

TEST(WorkerThreads, BackingOffJobIdlesItsWorkerAndReturnsToTheDownloadQueue) {
  Ledger ledger;
  JobPoolContainer pool;
  Workers workers(pool, 1, kSerializationQueue);
  auto& w = *workers.list[0];
  auto* job = new ScriptedJob(ledger, kJobResultPaused, kJobBackingOff);
  pool.enqueueJob(new StepJob(ledger, 1, 1), 0);
  // running before the job exists, so that run() cannot resume the job it is about to idle on
  w.run();
  pool.enqueueJob(job, kSerializationQueue);
  ASSERT_TRUE(ledger.waitFor([&] { return ledger.executions == 1; }, 30s));
  for (int i = 0; i < 1000 && pool.jobCount(0) != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(w.getThreadState(), kThreadPaused);
  ASSERT_EQ(pool.jobCount(0), 2u);
  BaseJob* front = nullptr;
  ASSERT_TRUE(pool.popNextJob(&front, 0));
  EXPECT_EQ(front, job);  // at the front, before the job queued earlier
  delete front;
}

TEST(WorkerThreads, FailedJobsAreRequeuedUnlessBeyondRecovery) {
  dletest::LogCapture log;
  Ledger ledger;
  JobPoolContainer pool;
  Workers workers(pool, 1, kSerializationQueue);
  workers.list[0]->run();
  pool.enqueueJob(new ScriptedJob(ledger, kJobResultFailed, kJobFailedFatally),
                  kSerializationQueue);
  pool.enqueueJob(new ScriptedJob(ledger, kJobResultFailed, kJobRunning), kSerializationQueue);
  ASSERT_TRUE(ledger.waitFor([&] { return ledger.executions == 2 && ledger.deleted == 1; }, 30s));
  for (int i = 0; i < 1000 && pool.jobCount(0) != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ledger.resets, 2);
  // the recoverable one waits in the download queue; the other is gone
  EXPECT_EQ(pool.jobCount(0), 1u);
  EXPECT_EQ(pool.jobCount(1), 0u);
  EXPECT_TRUE(log.contains(
      "INFO WorkerThread::ThreadProc Current job is in Error State which is not recoverable"));
}

}  // namespace

/*
 * Covers the job side of the engine without a download: the state machine of a job, the container
 * with its two queues, what a worker refuses before it is initialised, and the segments with their
 * growing pool. The jobs do no work, but they count their deletions, which shows who owns them:
 * the container deletes what is still queued, and whoever pops a job deletes that one. Refused
 * calls are checked by their result and often by the captured log line too.
 */
#include "download/job_pool.h"

#include <gtest/gtest.h>

#include "download/segment_pool.h"
#include "tests/download/test_support.h"

using namespace dle;
using dletest::LogCapture;

namespace {

// A job without work whose destructor adds one to a shared counter, so a test can tell when it was
// deleted.
class NullJob : public BaseJob {
 public:
  explicit NullJob(int* deletions = nullptr) : deletions(deletions) {}
  ~NullJob() override {
    if (deletions) ++*deletions;
  }
  int execute(uint32_t) override { return kJobResultFinished; }
  bool terminate() override { return true; }
  bool resetAfterFailure() override { return true; }

 private:
  // Borrowed and possibly null. The counter must outlive the job, so tests declare it before the
  // container that may delete the job.
  int* deletions;
};

// Pausing takes two steps: a running job becomes pause-requested, and a second pause makes it
// paused. Stopping a running or paused job likewise only requests the stop, while a finished job
// becomes stopped at once.
TEST(BaseJob, StateTransitions) {
  enum Op { kPause, kResume, kStop };
  struct Case {
    uint32_t from;
    Op op;
    bool result;
    uint32_t to;
  } cases[] = {
      {kJobRunning, kPause, true, kJobPauseRequested},
      {kJobPaused, kPause, true, kJobPaused},
      {kJobPauseRequested, kPause, true, kJobPaused},
      {kJobBackingOff, kPause, true, kJobPaused},
      {kJobFinished, kPause, false, kJobFinished},
      {kJobStopped, kPause, false, kJobStopped},
      {kJobStopRequested, kPause, false, kJobStopRequested},
      {kJobStopped, kResume, false, kJobStopped},
      {kJobFinished, kResume, false, kJobFinished},
      {kJobPaused, kResume, true, kJobRunning},
      {kJobPauseRequested, kResume, true, kJobRunning},
      {kJobFinished, kStop, true, kJobStopped},
      {kJobStopped, kStop, true, kJobStopped},
      {kJobRunning, kStop, true, kJobStopRequested},
      {kJobPaused, kStop, true, kJobStopRequested},
      // a job failed beyond recovery stays so: a late run or stop must not revive it
      {kJobFailedFatally, kResume, false, kJobFailedFatally},
      {kJobFailedFatally, kPause, false, kJobFailedFatally},
      {kJobFailedFatally, kStop, true, kJobFailedFatally},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " op " << c.op);
    NullJob job;
    // Forces the starting state directly, so a case does not depend on the transitions that would
    // lead there.
    job.setJobState(c.from);
    bool result = c.op == kPause    ? job.pauseJob()
                  : c.op == kResume ? job.resumeJob()
                                    : job.stopJob();
    // Result and state are checked separately because they can disagree: stopping a fatally failed
    // job reports true, yet its state does not change.
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(job.getJobState(), c.to);
  }
  EXPECT_TRUE(log.contains("INFO BaseJob::pauseJob: job is either stopped or getting stopped"));
  EXPECT_TRUE(log.contains("INFO BaseJob::resumeJob : job is either stopped or getting stopped"));
  NullJob fresh;
  // A new job begins paused, not running.
  EXPECT_EQ(fresh.getJobState(), kJobPaused);
  EXPECT_FALSE(fresh.terminateRequested.load());
}

TEST(JobPoolContainer, QueuesInOrderAndOwnTheirJobs) {
  int deletions = 0;
  {
    JobPoolContainer pool;
    auto* a = new NullJob(&deletions);
    auto* b = new NullJob(&deletions);
    auto* c = new NullJob(&deletions);
    ASSERT_TRUE(pool.enqueueJob(a, 0));
    ASSERT_TRUE(pool.enqueueJob(b, 0));
    // Queue 0 now holds c, a, b: c was added last but goes ahead of the other two.
    ASSERT_TRUE(pool.enqueueJobAtFront(c, 0));
    ASSERT_TRUE(pool.enqueueJob(new NullJob(&deletions), 1));
    EXPECT_EQ(pool.jobCount(0), 3u);
    EXPECT_EQ(pool.jobCount(1), 1u);
    EXPECT_EQ(pool.jobCount(7), 1u);  // any non-zero index is the serialization queue
    BaseJob* job = nullptr;
    ASSERT_TRUE(pool.popNextJob(&job, 0));
    EXPECT_EQ(job, c);
    // Popping passes ownership to the caller, so the container will not delete this job any more.
    delete job;
    ASSERT_TRUE(pool.popNextJob(&job, 0));
    EXPECT_EQ(job, a);
    delete job;
    EXPECT_EQ(deletions, 2);
  }
  // b and the serialization job went with the container
  EXPECT_EQ(deletions, 4);
}

TEST(JobPoolContainer, InvalidArguments) {
  LogCapture log;
  JobPoolContainer pool;
  BaseJob* job = nullptr;
  EXPECT_FALSE(pool.enqueueJob(nullptr, 0));
  EXPECT_FALSE(pool.enqueueJobAtFront(nullptr, 0));
  EXPECT_FALSE(pool.popNextJob(nullptr, 0));
  EXPECT_TRUE(log.contains("ERROR JobPoolContainer::enqueueJob : invalid parameters. "));
  EXPECT_TRUE(log.contains("ERROR JobPoolContainer::enqueueJobAtFront : invalid parameters. "));
  EXPECT_TRUE(log.contains("ERROR JobPoolContainer::popNextJob : invalid parameters. "));
  // index 5 queues nothing and pops nothing, both "successfully"
  NullJob stray;
  // The stray job lives on the stack. Had it really been queued, the container would delete it, so
  // the zero count below matters.
  EXPECT_TRUE(pool.enqueueJob(&stray, 5));
  EXPECT_EQ(pool.jobCount(0) + pool.jobCount(1), 0u);
  // A non-null start value shows that the pop itself writes null. With such an index the result
  // alone does not tell a caller that it got a job.
  job = &stray;
  EXPECT_TRUE(pool.popNextJob(&job, 5));
  EXPECT_EQ(job, nullptr);
  EXPECT_FALSE(pool.popNextJob(&job, 0));  // empty queue
}

TEST(JobPoolContainer, DrainDeletesEverything) {
  int deletions = 0;
  JobPoolContainer pool;
  // Jobs 0, 2 and 4 go to queue 0 and jobs 1 and 3 to queue 1, so the drain has to empty both.
  for (int i = 0; i < 5; ++i) pool.enqueueJob(new NullJob(&deletions), i % 2);
  pool.drain();
  EXPECT_EQ(deletions, 5);
  EXPECT_EQ(pool.jobCount(0) + pool.jobCount(1), 0u);
}

TEST(WorkerThread, RefusalsWithoutInit) {
  LogCapture log;
  JobPoolContainer pool;
  WorkerThread worker;
  EXPECT_EQ(worker.getThreadState(), kThreadPaused);
  EXPECT_FALSE(worker.start());
  EXPECT_TRUE(log.contains("ERROR Thread is not initialized, so it cannot run"));
  EXPECT_FALSE(worker.pause());
  EXPECT_FALSE(worker.run());
  // Stop, close and idle succeed on a worker that was never initialised, whereas start, pause and
  // run need init first.
  EXPECT_TRUE(worker.stop());
  EXPECT_TRUE(worker.close());
  EXPECT_TRUE(worker.idle());
  // The two refusals differ: here the first argument is out of range, in the next call the pool is
  // missing.
  EXPECT_FALSE(worker.init(2, &pool));
  EXPECT_FALSE(worker.init(0, nullptr));
  EXPECT_TRUE(log.contains("ERROR WorkerThread::init : invalid paramters"));
  EXPECT_TRUE(worker.init(1, &pool, 3));
  EXPECT_EQ(worker.getWorkerNumber(), 3u);
}

TEST(Segment, Bounds) {
  // The arguments begin with start and size. For size 0 the usual formula would give 100 + 0 - 1 =
  // 99, a byte before the start, so lastByte is 0 instead.
  Segment empty(100, 0, 1);
  EXPECT_EQ(empty.lastByte, 0u);
  Segment s(1000, 10, 2);
  // The last byte is inclusive: 1000 + 10 - 1 = 1009.
  EXPECT_EQ(s.lastByte, 1009u);
  EXPECT_EQ(s.buffer, nullptr);
  // Without an argument the buffer gets the segment's own size, here 10.
  ASSERT_TRUE(s.allocateBuffer());
  EXPECT_EQ(s.bufferSize, 10u);
  uint8_t* first = s.buffer;
  ASSERT_TRUE(s.allocateBuffer(4));  // an existing, big enough buffer is kept
  EXPECT_EQ(s.buffer, first);
  // a larger size after set() must not reuse the smaller buffer
  s.set(0, 4096, 2);
  ASSERT_TRUE(s.allocateBuffer());
  EXPECT_GE(s.bufferSize, 4096u);
  s.bytesDone = 5;
  s.flag = true;
  // reset clears the progress and the flag but keeps the buffer for another attempt; only release
  // gives it up.
  s.reset();
  EXPECT_EQ(s.bytesDone, 0u);
  EXPECT_FALSE(s.flag);
  EXPECT_NE(s.buffer, nullptr);
  s.release();
  EXPECT_EQ(s.buffer, nullptr);
}

TEST(SegmentPool, GrowsAndRefuses) {
  LogCapture log;
  SegmentPool pool;
  Segment* seg = nullptr;
  // a pool of 0 slots cannot grow by doubling
  EXPECT_FALSE(pool.createNextSegmentInPool(0, &seg));
  EXPECT_TRUE(log.contains("WARN too big index for a basic pool"));

  ASSERT_TRUE(pool.allocate(4));
  ASSERT_TRUE(pool.createNextSegmentInPool(1, &seg));
  // Gives slot 1 a recognisable size, to be found again after the pool has grown.
  seg->set(0, 10, 1);
  // Four slots have the indices 0 to 3, so index 4 is the first to force a doubling, from 4 to 8.
  ASSERT_TRUE(pool.createNextSegmentInPool(4, &seg));
  EXPECT_EQ(pool.getCount(), 8u);
  EXPECT_EQ(pool.segmentAt(1)->size, 10u);  // kept across the growth
  // doubling once is all: 8 becomes 16, still too small for index 16
  EXPECT_FALSE(pool.createNextSegmentInPool(16, &seg));
  // The growth stays even though the call failed, so valid indices now run from 0 to 15.
  EXPECT_EQ(pool.getCount(), 16u);
  EXPECT_FALSE(pool.createNextSegmentInPool(2, nullptr));
  EXPECT_TRUE(log.contains("WARN createNextSegmentInPool: null param"));

  // Unlike createNextSegmentInPool, this call never grows the pool: index 16 is refused and the
  // count in the message remains 16.
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(16, &seg));
  EXPECT_TRUE(log.contains("WARN createAndGetSegmentFromPool : index (16) out of bound (16)"));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, nullptr));
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(7, &seg));
  EXPECT_EQ(pool.segmentAt(7), seg);
  EXPECT_FALSE(pool.freeSegmentInPool(16));
  EXPECT_TRUE(log.contains("WARN freeSegmentInPool : index (16) out of bound (16)"));
  // Freeing empties the slot without removing it, so the later count is still 16.
  EXPECT_TRUE(pool.freeSegmentInPool(7));
  EXPECT_EQ(pool.segmentAt(7), nullptr);
  EXPECT_TRUE(pool.freeSegmentInPool(6));  // an empty slot

  // growing never shrinks
  EXPECT_TRUE(pool.grow(2));
  EXPECT_EQ(pool.getCount(), 16u);
  // A request for 1073741824 slots has to come back as false with a log line instead of ending the
  // process.
  EXPECT_FALSE(pool.allocate(1u << 30));
  EXPECT_TRUE(log.contains("failed to allocate memory of size"));
  pool.clear();
  EXPECT_EQ(pool.getCount(), 0u);
}

}  // namespace

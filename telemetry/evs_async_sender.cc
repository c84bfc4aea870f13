#include "telemetry/evs_async_sender.h"

#include <system_error>

#include "telemetry/evs_api.h"
#include "telemetry/evs_client.h"
#include "trellutils/threads.h"

namespace {

std::mutex gSenderLock;
std::atomic<EvsAsyncSender*> gSender{nullptr};
std::atomic<bool> gFailNextThreadStart{false};
std::atomic<bool> gFailNextWakeEvent{false};

// An idle thread needs no wake-up timer; the bound only keeps every wait finite.
constexpr uint64_t kIdleWaitBoundMs = 5000;
// Without a wake event (or after a failed wait) the thread looks at the queue this often
// instead of spinning.
constexpr std::chrono::milliseconds kQueuePoll{50};
constexpr std::chrono::milliseconds kStopPoll{10};
constexpr std::chrono::seconds kCancelGrace{5};

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* guidOf(const EVSData* data) {
  return data && data->event ? data->event->eventGuid.c_str() : "";
}

const char* nameOf(const EVSData* data) {
  return data && data->event ? data->event->eventCode.c_str() : "";
}

}  // namespace

void EvsAsyncSender::failNextStartForTesting(bool noThread, bool noWakeEvent) {
  gFailNextThreadStart.store(noThread);
  gFailNextWakeEvent.store(noWakeEvent);
}

EvsAsyncSender* EvsAsyncSender::getInstance() {
  return trell::lazyInstance(gSender, gSenderLock, [] { return new EvsAsyncSender(); });
}

bool EvsAsyncSender::destroyInstance() {
  std::lock_guard<std::mutex> guard(gSenderLock);
  EvsAsyncSender* sender = gSender.load(std::memory_order_acquire);
  if (!sender) return true;
  sender->stop();
  gSender.store(nullptr, std::memory_order_release);
  delete sender;
  return true;
}

EvsAsyncSender::EvsAsyncSender() {
  if (!gFailNextWakeEvent.exchange(false)) wakeEvent = trell::CreateEvnt();
  if (gFailNextThreadStart.exchange(false)) return;
  try {
    thread = std::thread(&EvsAsyncSender::threadProc, this);
    threadStarted.store(true, std::memory_order_release);
  } catch (const std::system_error&) {
    // No thread: every enqueue is refused and immediate sends still work.
  }
}

EvsAsyncSender::~EvsAsyncSender() {
  // stop() has joined the thread; this only guards against a sender freed without it.
  if (thread.joinable()) thread.join();
  if (wakeEvent) trell::DestroyEvent(wakeEvent);
}

bool EvsAsyncSender::setLogger(trell::Logger* newLogger) {
  logger.store(newLogger, std::memory_order_release);
  return true;
}

bool EvsAsyncSender::enqueue(EVSData* data) {
  trell::Logger* log = logger.load(std::memory_order_acquire);
  if (!threadStarted.load(std::memory_order_acquire) ||
      state.load(std::memory_order_acquire) != kRunning) {
    if (log)
      log->info("Thread is not live. So event with guid '%s' will NOT not be sent", guidOf(data));
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(settledLock);
    ++queuedCount;
  }
  queue.push(data);
  if (wakeEvent) trell::SetEvnt(wakeEvent);
  if (log) log->debug("Event with guid '%s' is added to the queue", guidOf(data));
  return true;
}

std::chrono::milliseconds EvsAsyncSender::remainingBudget() const {
  int64_t deadline = stopDeadlineNs.load(std::memory_order_acquire);
  if (deadline == 0) return std::chrono::hours(1);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(deadline - steadyNowNs()));
}

void EvsAsyncSender::dropQueued(const char* why) {
  trell::Logger* log = logger.load(std::memory_order_acquire);
  uint64_t dropped = 0;
  for (EVSData* data : queue.takeAll()) {
    if (log) log->warn("", "Event with guid '%s' is dropped: %s", guidOf(data), why);
    ++dropped;
    lostEvent(data, why);
  }
  settle(dropped);
}

void EvsAsyncSender::settle(uint64_t count) {
  {
    std::lock_guard<std::mutex> guard(settledLock);
    settledCount += count;
  }
  settledChanged.notify_all();
}

bool EvsAsyncSender::waitForQueuedPosts(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> guard(settledLock);
  const uint64_t target = queuedCount;
  return settledChanged.wait_for(guard, bound, [&] {
    return settledCount >= target || !threadStarted.load(std::memory_order_acquire) ||
           state.load(std::memory_order_acquire) == kFinished;
  });
}

void EvsAsyncSender::lostEvent(const EVSData* data, const char* why) {
  // Said once per event, with its name, in the installer's own log: the client's channel has
  // no file of its own. Never destroyed: the sender may stop during the exit.
  static trell::Logger* runLog = new trell::Logger("Qar", "", "Download", "Qar", "EVS");
  runLog->warn("", "Telemetry event %s was lost: %s", nameOf(data), why);
}

void EvsAsyncSender::threadProc() {
  for (;;) {
    if (state.load(std::memory_order_acquire) == kStopRequested) {
      if (queue.empty()) break;
      if (remainingBudget() <= std::chrono::milliseconds(0)) {
        dropQueued("the shut-down deadline has passed");
        break;
      }
    }
    EVSData* data = nullptr;
    if (!queue.popFront(data)) {
      if (state.load(std::memory_order_acquire) == kStopRequested) continue;
      if (trell::WaitforEvent(wakeEvent, kIdleWaitBoundMs) == 2) {
        if (trell::Logger* log = logger.load(std::memory_order_acquire)) {
          log->warn("", "failure in WaitforEvent");
        }
        std::this_thread::sleep_for(kQueuePoll);
      }
      continue;
    }
    if (trell::Logger* log = logger.load(std::memory_order_acquire)) {
      log->info("Event with guid '%s' is being sent", guidOf(data));
    }
    // Whatever the result, the event is not queued again; it stays in the client's sent map.
    EvsPostBudget budget;
    budget.remaining = [this] { return remainingBudget(); };
    budget.cancel = &cancelPosts;
    std::string lost;
    if (EvsClient::getInstance()->postEvent(data, budget, &lost) != kEvsSuccess || !lost.empty())
      lostEvent(data, lost.empty() ? "it could not be posted" : lost.c_str());
    settle(1);
  }
  trell::Logger* log = logger.load(std::memory_order_acquire);
  state.store(kFinished, std::memory_order_release);
  settle(0);
  if (log) log->info("Async thread is completed. Now exiting from function.");
}

void EvsAsyncSender::stop() {
  trell::Logger* log = logger.load(std::memory_order_acquire);
  if (log) log->info("Waiting for the async thread to get the task completed");
  stopDeadlineNs.store(steadyNowNs() + std::chrono::nanoseconds(kStopDeadline).count(),
                       std::memory_order_release);
  state.store(kStopRequested, std::memory_order_release);
  if (wakeEvent) trell::SetEvnt(wakeEvent);
  // A thread that never started is not waited for. Otherwise the thread posts what is queued
  // until the deadline; an exchange still in flight then is cancelled, and only after the
  // thread has ended is anything it uses freed.
  if (thread.joinable()) {
    while (state.load(std::memory_order_acquire) != kFinished &&
           remainingBudget() > std::chrono::milliseconds(0)) {
      std::this_thread::sleep_for(kStopPoll);
    }
    if (state.load(std::memory_order_acquire) != kFinished) {
      if (log) log->warn("", "Async thread did not finish in time; cancelling the event in flight");
      // Repeated, because a connector makes a new attempt (with a new id) for each
      // authentication pass; bounded, because after that the connector's own time-out ends
      // the exchange.
      auto giveUp = std::chrono::steady_clock::now() + kCancelGrace;
      while (state.load(std::memory_order_acquire) != kFinished &&
             std::chrono::steady_clock::now() < giveUp) {
        cancelPosts.cancel();
        std::this_thread::sleep_for(kStopPoll);
      }
    }
    thread.join();
  }
  threadStarted.store(false, std::memory_order_release);
  state.store(kFinished, std::memory_order_release);
  if (log) log->debug("Cleaning up the event queue");
  if (wakeEvent) {
    trell::DestroyEvent(wakeEvent);
    wakeEvent = nullptr;
  }
  dropQueued("the sender thread is not running");
}

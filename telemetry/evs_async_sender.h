// The process-wide sender: a queue of events and one background thread that posts them one
// after another, so that the installer's threads never wait for the network. At shut-down it
// posts what is still queued, within a bounded time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "telemetry/evs_http.h"
#include "telemetry/hosted_event.h"
#include "telemetry/object_containers.h"
#include "trellutils/logger.h"
#include "trellutils/trell_events.h"

class EvsAsyncSender {
 public:
  enum State : int { kStopRequested = 3, kRunning = 4, kFinished = 5 };

  // How long the stop may take in all, queued posts included.
  static constexpr std::chrono::seconds kStopDeadline{10};

  static EvsAsyncSender* getInstance();
  // Stops the sender: posts what is queued (within kStopDeadline), joins the thread, frees it.
  static bool destroyInstance();

  bool setLogger(trell::Logger* newLogger);
  // False when the thread is not running.
  bool enqueue(EVSData* data);

  int getState() const { return state.load(std::memory_order_acquire); }

  // Waits until every event queued before the call has been posted (or dropped), within the
  // bound; false when the bound passed first. At once when the thread is not running.
  bool waitForQueuedPosts(std::chrono::milliseconds bound);

  // Makes the next sender start without its thread, or without its wake event, as when the
  // system refuses either.
  static void failNextStartForTesting(bool noThread, bool noWakeEvent);

 private:
  EvsAsyncSender();
  ~EvsAsyncSender();
  EvsAsyncSender(const EvsAsyncSender&) = delete;
  EvsAsyncSender& operator=(const EvsAsyncSender&) = delete;

  void threadProc();
  void stop();
  // Time left before the stop deadline; the full post time while no stop was asked for.
  std::chrono::milliseconds remainingBudget() const;
  void dropQueued(const char* why);
  void settle(uint64_t count);
  void lostEvent(const EVSData* data, const char* why);

  std::atomic<int> state{kRunning};
  std::atomic<trell::Logger*> logger{nullptr};
  ObjectQueue<EVSData*> queue;
  std::thread thread;
  std::atomic<bool> threadStarted{false};
  // Auto-reset: a signal given while the thread is not waiting makes its next wait return.
  trell::TRELL_Event_t* wakeEvent = nullptr;
  // steady_clock nanoseconds of the stop deadline; 0 while running.
  std::atomic<int64_t> stopDeadlineNs{0};
  // Cancelled by the stop once the deadline has passed: the post in flight gives up.
  EvsCancelSlot cancelPosts;
  // Events handed to the queue, and those posted or dropped since: an immediate post waits for
  // the two to meet, so that the service sees a run's events in the order they were raised.
  std::mutex settledLock;
  std::condition_variable settledChanged;
  uint64_t queuedCount = 0;
  uint64_t settledCount = 0;
};

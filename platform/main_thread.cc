#include "platform/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

struct MainThreadDispatcher::State {
  std::thread::id mainThread;
  std::mutex mutex;
  std::condition_variable changed;
  bool shutDown = false;
  // One GLib source per task, each taking the oldest task: order stays FIFO even when a task
  // runs a nested loop (a modal dialog) in which later tasks are dispatched.
  std::deque<std::function<void()>> queue;
};

namespace {

// Which dispatcher each attached source serves, in attach order. Handed over under our own
// lock rather than as GLib callback data, so every hand-over is visible to thread checkers
// (GLib's own locks are not).
std::mutex pendingMutex;
std::deque<std::shared_ptr<MainThreadDispatcher::State>> pendingSources;

gboolean runOne(gpointer) {
  std::shared_ptr<MainThreadDispatcher::State> state;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (pendingSources.empty()) return G_SOURCE_REMOVE;
    state = std::move(pendingSources.front());
    pendingSources.pop_front();
  }
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->shutDown || state->queue.empty()) return G_SOURCE_REMOVE;
    work = std::move(state->queue.front());
    state->queue.pop_front();
  }
  work();
  return G_SOURCE_REMOVE;
}

}  // namespace

MainThreadDispatcher::MainThreadDispatcher() : state_(std::make_shared<State>()) {
  state_->mainThread = std::this_thread::get_id();
}

MainThreadDispatcher::~MainThreadDispatcher() { shutdown(); }

bool MainThreadDispatcher::isMainThread() const {
  return std::this_thread::get_id() == state_->mainThread;
}

void MainThreadDispatcher::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->shutDown) return;
    state_->queue.push_back(std::move(work));
  }
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingSources.push_back(state_);
  }
  GSource* source = g_idle_source_new();
  // Default priority: screen changes must not wait behind redraws and idle housekeeping.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOne, nullptr, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool MainThreadDispatcher::postAndWait(std::function<void()> work) {
  if (isMainThread()) {
    if (isShutDown()) return false;
    work();
    return true;
  }
  auto done = std::make_shared<bool>(false);
  std::shared_ptr<State> state = state_;
  post([state, done, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(state->mutex);
    *done = true;
    state->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  state->changed.wait(lock, [&] { return *done || state->shutDown; });
  return *done;
}

void MainThreadDispatcher::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->shutDown = true;
    dropped.swap(state_->queue);
    state_->changed.notify_all();
  }
  // The dropped work is destroyed here, outside the lock: its captures may be anything.
}

bool MainThreadDispatcher::isShutDown() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->shutDown;
}

}  // namespace platform

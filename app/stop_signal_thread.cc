#include "app/stop_signal_thread.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/stop_signal_pipe.h"

namespace {

// The handlers are process-wide: one pipe and one watcher serve every StopSignalThread alive.
struct Shared {
  // Held while the pipe and the watcher are made or ended, never by the watcher.
  std::mutex lifecycle;
  std::mutex mutex;
  // The handler of each one watching, oldest first.
  std::vector<std::function<void(int)>*> handlers;
  int alive = 0;
  int pending = 0;  // a first signal no handler has taken yet
  bool ending = false;
  std::unique_ptr<platform::StopSignalPipe> pipe;
  std::thread watcher;
};

Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

// Hands a pending signal to the latest handler; the caller holds the mutex, so that a handler
// that stops watching waits for its own call to end.
void deliver(Shared& s) {
  if (s.pending == 0) return;
  for (auto it = s.handlers.rbegin(); it != s.handlers.rend(); ++it) {
    if (!**it) continue;
    (**it)(std::exchange(s.pending, 0));
    return;
  }
}

void watch(Shared& s, platform::StopSignalPipe* pipe) {
  for (;;) {
    const int signalNumber = pipe->take();
    std::lock_guard lock(s.mutex);
    if (signalNumber != 0) s.pending = signalNumber;
    if (s.ending) return;
    deliver(s);
  }
}

}  // namespace

StopSignalThread::StopSignalThread(std::function<void(int)> onFirst)
    : onFirst_(std::move(onFirst)) {
  Shared& s = shared();
  std::lock_guard made(s.lifecycle);
  std::lock_guard lock(s.mutex);
  if (s.alive++ == 0) {
    s.ending = false;
    s.pending = 0;
    s.pipe = std::make_unique<platform::StopSignalPipe>();
    if (s.pipe->ok()) s.watcher = std::thread(watch, std::ref(s), s.pipe.get());
  }
  s.handlers.push_back(&onFirst_);
  // A signal that came before any handler is handed over on the watcher thread.
  if (s.pending != 0 && onFirst_ && s.pipe->ok()) s.pipe->wake();
}

void StopSignalThread::stopWatching() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  const auto at = std::find(s.handlers.begin(), s.handlers.end(), &onFirst_);
  if (at != s.handlers.end()) s.handlers.erase(at);
}

StopSignalThread::~StopSignalThread() {
  stopWatching();
  Shared& s = shared();
  std::lock_guard ended(s.lifecycle);
  std::unique_lock lock(s.mutex);
  if (--s.alive > 0) return;
  s.ending = true;
  std::thread watcher = std::move(s.watcher);
  std::unique_ptr<platform::StopSignalPipe> pipe = std::move(s.pipe);
  lock.unlock();
  if (watcher.joinable()) {
    pipe->wake();
    watcher.join();
  }
  // Puts the earlier handlers back.
  pipe.reset();
}

// Opening a pipe channel takes half a second by design (the bridge gives its peer time after the
// open), and an input that ends its channel needs a fresh one. The threads of this pool open
// channels ahead of the inputs that take them, so that an input waits for none. A leak check
// after each input would see what those threads are making at that moment: a target that uses
// the pool checks leaks in a replay instead (LEAKS_IN_REPLAY in cmake/TrellHelpers.cmake), at
// whose exit the threads have ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fuzzsupport {

template <class T>
class ReadyPool {
 public:
  using Make = std::function<std::unique_ptr<T>()>;

  // The first item is made at once, on the caller's thread: whatever it sets up for the first
  // time (loggers, folders) is then older than the pool's threads and outlives them at exit.
  ReadyPool(size_t threads, size_t depth, Make make) : make(std::move(make)), depth(depth) {
    std::unique_ptr<T> first = this->make();
    if (!first) std::abort();
    ready.push_back(std::move(first));
    for (size_t i = 0; i < threads; ++i) workers.emplace_back([this] { fill(); });
  }
  ~ReadyPool() { stop(); }
  ReadyPool(const ReadyPool&) = delete;
  ReadyPool& operator=(const ReadyPool&) = delete;

  std::unique_ptr<T> take() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !ready.empty(); });
    std::unique_ptr<T> item = std::move(ready.front());
    ready.pop_front();
    changed.notify_all();
    return item;
  }

  // Ends the threads (each finishes the item it is making) and drops what is ready.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread& w : workers)
      if (w.joinable()) w.join();
    std::lock_guard<std::mutex> lock(mutex);
    ready.clear();
  }

 private:
  void fill() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping || ready.size() + making < depth; });
        if (stopping) return;
        ++making;
      }
      std::unique_ptr<T> item = make();
      // A harness that cannot open channels would otherwise leave every input waiting.
      if (!item) std::abort();
      {
        std::lock_guard<std::mutex> lock(mutex);
        --making;
        ready.push_back(std::move(item));
      }
      changed.notify_all();
    }
  }

  Make make;
  const size_t depth;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<T>> ready;
  size_t making = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
};

// Each open sleeps most of its half second: this many at once keep about sixty channels a
// second coming.
inline constexpr size_t kOpenersAtOnce = 32;

// The pool of T for the whole process: made by the first call, stopped at exit before the
// objects its threads use are destroyed.
template <class T>
ReadyPool<T>& processPool(typename ReadyPool<T>::Make make) {
  static ReadyPool<T>* pool = [&] {
    auto* p = new ReadyPool<T>(kOpenersAtOnce, kOpenersAtOnce, std::move(make));
    std::atexit([] { processPool<T>(nullptr).stop(); });
    return p;
  }();
  return *pool;
}

}  // namespace fuzzsupport

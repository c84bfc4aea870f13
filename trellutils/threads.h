// A thin owner of one joinable thread, and an in-process lock with its scoped guard.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

namespace trell {

class NativeThread {
 public:
  using Function = void* (*)(void*);

  NativeThread() = default;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  // Forgets the handle: neither joins nor cancels.
  ~NativeThread() = default;

  // Runs function(argument) on a new joinable thread; its result is ignored.
  bool Start(Function function, void* argument, pthread_t* threadId = nullptr);
  // Joins the thread, or with cancel cancels it without joining.
  bool Stop(int* joinResult = nullptr, bool cancel = false);

  bool IsRunning() const { return running; }

 private:
  pthread_t thread{};
  bool running = false;
};

// A named lock is recursive; an unnamed one is a plain mutex that its holder may not take
// again. The name only labels the lock: two locks with one name are independent.
class NamedLock {
 public:
  explicit NamedLock(const std::string& name);
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock();

  void Lock();
  void Unlock();
  const std::string& GetName() const { return name; }

 private:
  std::string name;
  bool usesMutex;
  pthread_mutex_t mutex;
};

class NamedLockGuard {
 public:
  explicit NamedLockGuard(NamedLock* lock);
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;
  ~NamedLockGuard();

 private:
  NamedLock* lock;
};

// The one instance held in `slot`, made by `make` on first use; any thread may ask at once.
template <typename T, typename Make>
T* lazyInstance(std::atomic<T*>& slot, std::mutex& lock, Make make) {
  T* instance = slot.load(std::memory_order_acquire);
  if (instance) return instance;
  std::lock_guard<std::mutex> guard(lock);
  instance = slot.load(std::memory_order_acquire);
  if (!instance) {
    instance = make();
    slot.store(instance, std::memory_order_release);
  }
  return instance;
}

}  // namespace trell

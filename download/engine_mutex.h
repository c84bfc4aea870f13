// The engine's lock. A failing platform call leaves the engine in a state nobody can reason
// about, so it ends the process instead of returning an error.
#pragma once

#include <pthread.h>

namespace dle {

class Mutex {
 public:
  Mutex() = default;
  ~Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void init();
  void lock();
  void unlock();
  void destroy();

  pthread_mutex_t* native() { return &mutex; }

 private:
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

// Scoped lock over an engine Mutex.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : mutex(m) { mutex.lock(); }
  ~MutexLock() { mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex;
};

}  // namespace dle

/*
 * Runs a function on a pthread that can be joined or cancelled, and wraps a pthread mutex with a
 * scoped guard. Start passes the function and its argument in a heap record, which the new thread
 * frees before the call. Stop gives the thread up by a join or a detach. The running flag is a
 * plain bool, so calls on one NativeThread must not overlap.
 */
#include "trellutils/threads.h"

#include <memory>

namespace trell {

namespace {

struct StartRecord {
  NativeThread::Function function;
  void* argument;
};

void* threadMain(void* p) {
  // Taken apart first, so a thread cancelled inside the function leaves nothing behind.
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(p));
  NativeThread::Function function = record->function;
  void* argument = record->argument;
  record.reset();
  function(argument);
  return nullptr;
}

}  // namespace

bool NativeThread::Start(Function function, void* argument, pthread_t* threadId) {
  if (!function) return false;
  auto* record = new StartRecord{function, argument};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete record;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  pthread_t t;
  // Once this succeeds the record belongs to the new thread, which may already have freed it; only
  // after a failure does Start delete it.
  int rc = pthread_create(&t, &attr, threadMain, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete record;
    return false;
  }
  thread = t;
  running = true;
  if (threadId) *threadId = t;
  return true;
}

bool NativeThread::Stop(int* joinResult, bool cancel) {
  // The flag is cleared only in Stop, so it stays true after the function has returned.
  if (!running) return false;
  // If the cancel is refused, control falls through to the join, the only path that writes
  // joinResult.
  if (cancel && pthread_cancel(thread) == 0) {
    // Nobody joins a cancelled thread: let the system reclaim it when it ends.
    pthread_detach(thread);
    running = false;
    return true;
  }
  int rc = pthread_join(thread, nullptr);
  if (joinResult) *joinResult = rc;
  if (rc != 0) return false;
  running = false;
  return true;
}

NamedLock::NamedLock(const std::string& lockName) : name(lockName), usesMutex(lockName.empty()) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (!usesMutex) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

NamedLock::~NamedLock() { pthread_mutex_destroy(&mutex); }

void NamedLock::Lock() { pthread_mutex_lock(&mutex); }

void NamedLock::Unlock() { pthread_mutex_unlock(&mutex); }

NamedLockGuard::NamedLockGuard(NamedLock* l) : lock(l) {
  // A null lock makes the guard do nothing at either end.
  if (lock) lock->Lock();
}

NamedLockGuard::~NamedLockGuard() {
  if (lock) lock->Unlock();
}

}  // namespace trell

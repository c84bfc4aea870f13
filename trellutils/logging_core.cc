/*
 * Keeps the map from channel name to targets and fans each record out to the targets under its
 * channel. addTarget and removeTarget change the map under the write lock, while dispatch and
 * dispatchText walk it under the read lock. Targets therefore write with that lock held, and
 * several threads can be inside the same target at once.
 */
#include "trellutils/logging_core.h"

#include <algorithm>

#include "trellutils/log_target.h"

namespace trell {

namespace {

class ReadLock {
 public:
  explicit ReadLock(pthread_rwlock_t* l) : lock(l) { pthread_rwlock_rdlock(lock); }
  ~ReadLock() { pthread_rwlock_unlock(lock); }

 private:
  pthread_rwlock_t* lock;
};

class WriteLock {
 public:
  explicit WriteLock(pthread_rwlock_t* l) : lock(l) { pthread_rwlock_wrlock(lock); }
  ~WriteLock() { pthread_rwlock_unlock(lock); }

 private:
  pthread_rwlock_t* lock;
};

}  // namespace

LoggingCore::LoggingCore() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // With this kind a waiting writer holds back new readers, even a thread that already has the
  // read lock. A target must not log through this core, or add or remove targets, from within its
  // write: it could deadlock.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&mapLock, &attr);
  pthread_rwlockattr_destroy(&attr);
}

LoggingCore* LoggingCore::instance() {
  // Never destroyed: a thread still logging while the process exits must not find the map
  // gone.
  static LoggingCore* const core = new LoggingCore();
  return core;
}

bool LoggingCore::addTarget(LogTargetBase* target) {
  if (!target) return false;
  // Opened before the lock is taken, so a slow open does not hold up dispatch. A repeated add
  // calls open() again too.
  if (!target->open()) return false;
  WriteLock lock(&mapLock);
  auto it = targets.find(target->getName());
  if (it == targets.end()) {
    target->addRef();
    targets[target->getName()].push_back(target);
    return true;
  }
  auto& list = it->second;
  // A repeated add takes no second reference, so one removeTarget balances it.
  if (std::find(list.begin(), list.end(), target) != list.end()) return true;
  target->addRef();
  list.push_back(target);
  return true;
}

bool LoggingCore::removeTarget(LogTargetBase* target) {
  if (!target) return false;
  WriteLock lock(&mapLock);
  auto it = targets.find(target->getName());
  // An unknown channel counts as success, but a target missing from a known channel gives false.
  // An emptied list stays in the map, so removing the same target twice returns true, then false.
  if (it == targets.end()) return true;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), target);
  if (pos == list.end()) return false;
  target->release();
  // Closed only when no references remain after the release. The entry is erased even if close()
  // fails.
  bool result = target->getRefCount() == 0 ? target->close() : true;
  list.erase(pos);
  return result;
}

void LoggingCore::dispatch(const char* channel, int level, const char* context, const char* area,
                           const char* product, const char* component, const char* category,
                           const char* subCategory, const char* format, va_list args,
                           uint64_t timeMs) {
  if (!channel || !format) return;
  ReadLock lock(&mapLock);
  auto it = targets.find(channel);
  if (it == targets.end()) return;
  for (LogTargetBase* target : it->second) {
    // Each target consumes its own copy: a va_list can be walked only once.
    va_list copy;
    va_copy(copy, args);
    target->write(level, context, area, product, component, category, subCategory, format, copy,
                  timeMs);
    va_end(copy);
  }
}

void LoggingCore::dispatchText(const char* channel, int level, const char* context,
                               const char* area, const char* product, const char* component,
                               const char* category, const char* subCategory, const char* text,
                               uint64_t timeMs) {
  if (!channel || !text) return;
  ReadLock lock(&mapLock);
  auto it = targets.find(channel);
  if (it == targets.end()) return;
  for (LogTargetBase* target : it->second) {
    target->writeText(level, context, area, product, component, category, subCategory, text,
                      timeMs);
  }
}

}  // namespace trell

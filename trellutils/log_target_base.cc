#include <mutex>

#include "trellutils/log_target.h"

namespace trell {

const char* logLevelName(int level) {
  switch (level) {
    case 10: return "TRACE";
    case 20: return "DEBUG";
    case 30: return "INFO";
    case 40: return "WARN";
    case 50: return "ERROR";
    case 60: return "FATAL";
    case 70: return "NONE";
    default: return "ALL";
  }
}

LogTargetBase::LogTargetBase() {
  pthread_mutex_init(&refMutex, nullptr);
  setLevel(30);
}

LogTargetBase::~LogTargetBase() { pthread_mutex_destroy(&refMutex); }

bool LogTargetBase::setName(const char* newName) {
  if (!newName) return false;
  name = newName;
  return true;
}

void LogTargetBase::addRef() {
  pthread_mutex_lock(&refMutex);
  ++refCount;
  pthread_mutex_unlock(&refMutex);
}

void LogTargetBase::release() {
  pthread_mutex_lock(&refMutex);
  --refCount;
  pthread_mutex_unlock(&refMutex);
}

int LogTargetBase::getRefCount() {
  pthread_mutex_lock(&refMutex);
  int n = refCount;
  pthread_mutex_unlock(&refMutex);
  return n;
}

}  // namespace trell

// Process-wide registry from channel name to the log targets registered under it.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trell {

class LogTargetBase;

class LoggingCore {
 public:
  static LoggingCore* instance();

  bool addTarget(LogTargetBase* target);
  bool removeTarget(LogTargetBase* target);

  void dispatch(const char* channel, int level, const char* context, const char* area,
                const char* product, const char* component, const char* category,
                const char* subCategory, const char* format, va_list args, uint64_t timeMs)
      __attribute__((format(printf, 10, 0)));
  // Writes text as it stands, without formatting.
  void dispatchText(const char* channel, int level, const char* context, const char* area,
                    const char* product, const char* component, const char* category,
                    const char* subCategory, const char* text, uint64_t timeMs);

 private:
  LoggingCore();

  // Readers on every thread, writers at start-up and shut-down; guarded all the same so a
  // late registration can never corrupt a concurrent dispatch. Writers are preferred: with
  // threads logging without pause a registration would otherwise wait for ever.
  pthread_rwlock_t mapLock;
  std::map<std::string, std::vector<LogTargetBase*>> targets;
};

}  // namespace trell

#include "trellutils/logging_core.h"

#include <algorithm>
#include <mutex>

#include "trellutils/log_target.h"

namespace trell {

LoggingCore* LoggingCore::instance() {
  static LoggingCore core;
  return &core;
}

bool LoggingCore::addTarget(LogTargetBase* target) {
  if (!target) return false;
  if (!target->open()) return false;
  std::unique_lock lock(mapMutex);
  auto it = targets.find(target->getName());
  if (it == targets.end()) {
    target->addRef();
    targets[target->getName()].push_back(target);
    return true;
  }
  auto& list = it->second;
  if (std::find(list.begin(), list.end(), target) != list.end()) return true;
  target->addRef();
  list.push_back(target);
  return true;
}

bool LoggingCore::removeTarget(LogTargetBase* target) {
  if (!target) return false;
  std::unique_lock lock(mapMutex);
  auto it = targets.find(target->getName());
  if (it == targets.end()) return true;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), target);
  if (pos == list.end()) return false;
  target->release();
  bool result = target->getRefCount() == 0 ? target->close() : true;
  list.erase(pos);
  return result;
}

void LoggingCore::dispatch(const char* channel, int level, const char* context, const char* area,
                           const char* product, const char* component, const char* category,
                           const char* subCategory, const char* format, va_list args,
                           uint64_t timeMs) {
  if (!channel || !format) return;
  std::shared_lock lock(mapMutex);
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
  std::shared_lock lock(mapMutex);
  auto it = targets.find(channel);
  if (it == targets.end()) return;
  for (LogTargetBase* target : it->second) {
    target->writeText(level, context, area, product, component, category, subCategory, text,
                      timeMs);
  }
}

}  // namespace trell

// Captures what TrellUtils operations log through the log hook, for assertions on messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "trellutils/logger.h"

namespace trelltest {

struct LogRecord {
  int level;
  std::string component;
  std::string text;
};

// Keeps what arrives through log() and logV(); the per-level methods discard their messages.
class CapturingLogger : public trell::AbstractLogger {
 public:
  CapturingLogger() { trell::g_trellUtilsLogger = this; }
  // Clears the hook instead of restoring an earlier logger, so only one capture should be alive at
  // a time.
  ~CapturingLogger() { trell::g_trellUtilsLogger = nullptr; }

  void trace(const char*, ...) override {}
  void debug(const char*, ...) override {}
  void info(const char*, ...) override {}
  void warn(const char*, const char*, ...) override {}
  void error(const char*, const char*, ...) override {}
  void fatal(const char*, const char*, ...) override {}
  void log(int level, const char* category, const char* sub, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    logV(level, category, sub, format, args);
    va_end(args);
  }
  void logV(int level, const char*, const char* sub, const char* format, va_list args) override {
    // Text beyond 4095 characters is cut, so a longer expected message never matches.
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> lock(mutex);
    // A null `sub` becomes an empty component, as a std::string can't be built from null. The
    // category isn't kept.
    records.push_back({level, sub ? sub : "", buffer});
  }

  // The whole text must be equal; a negative level accepts any level.
  bool contains(const std::string& text, int level = -1) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& r : records) {
      if (r.text == text && (level < 0 || r.level == level)) return true;
    }
    return false;
  }
  bool containsPrefix(const std::string& prefix, int level = -1) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& r : records) {
      // rfind with position 0 can match only at the start, so this tests for a prefix without
      // searching further.
      if (r.text.rfind(prefix, 0) == 0 && (level < 0 || r.level == level)) return true;
    }
    return false;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    records.clear();
  }

  // Guards `records`. It isn't recursive, so a method holding it must not call another that locks
  // it.
  std::mutex mutex;
  std::vector<LogRecord> records;
};

}  // namespace trelltest

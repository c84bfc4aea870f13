// A logger that keeps every record in memory, for assertions on log output.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "trellutils/logger.h"

namespace trelltest {

// One stored message with its text fully formatted. `subCategory` is empty when none was given;
// the category is not kept.
struct LogRecord {
  int level;
  std::string subCategory;
  std::string text;
};

// A macro because va_start must run inside the variadic method itself. It relies on the format
// parameter being named f.
#define TRELLTEST_FWD(level, sub) \
  do {                            \
    va_list a;                    \
    va_start(a, f);               \
    logV(level, "", sub, f, a);   \
    va_end(a);                    \
  } while (0)

// All methods end in logV, the one place that formats and stores, so records look the same
// whichever way they came in. The mutex guards `records`, so several threads may log at once.
class CaptureLogger : public trell::AbstractLogger {
 public:
  void trace(const char* f, ...) override { TRELLTEST_FWD(10, ""); }
  void debug(const char* f, ...) override { TRELLTEST_FWD(20, ""); }
  void info(const char* f, ...) override { TRELLTEST_FWD(30, ""); }
  void warn(const char*, const char* f, ...) override { TRELLTEST_FWD(40, ""); }
  void error(const char*, const char* f, ...) override { TRELLTEST_FWD(50, ""); }
  void fatal(const char*, const char* f, ...) override { TRELLTEST_FWD(60, ""); }
  void log(int level, const char*, const char* sub, const char* f, ...) override {
    TRELLTEST_FWD(level, sub ? sub : "");
  }
  void logV(int level, const char*, const char* sub, const char* f, va_list args) override {
    if (!f) return;
    va_list copy;
    // Measuring the length uses up an argument list, so it runs on a copy and leaves `args` for
    // the real formatting.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, f, copy);
    va_end(copy);
    std::string text(n > 0 ? n : 0, '\0');
    // The extra byte is the terminating zero, which falls on the string's own terminator.
    if (n > 0) vsnprintf(text.data(), n + 1, f, args);
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back({level, sub ? sub : "", text});
  }

  // Returns a copy, so the readers below can loop over it without holding the lock while other
  // threads log.
  std::vector<LogRecord> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
  }
  // Every record's text, one per line.
  std::string all() {
    std::string s;
    for (const auto& r : snapshot()) s += r.text + "\n";
    return s;
  }
  // Counts exact matches of the whole text, not of a part.
  size_t count(int level, const std::string& text) {
    size_t n = 0;
    for (const auto& r : snapshot())
      if (r.level == level && r.text == text) ++n;
    return n;
  }
  size_t countAtLevel(int level) {
    size_t n = 0;
    for (const auto& r : snapshot())
      if (r.level == level) ++n;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    records.clear();
  }

 private:
  std::mutex mutex;
  std::vector<LogRecord> records;
};

#undef TRELLTEST_FWD

// Routes the TrellUtils log hook into a CaptureLogger for the scope of a test.
class HookCapture {
 public:
  // The destructor sets the hook to null rather than back to an earlier logger, so captures must
  // not be nested. It does so before `logger` itself is destroyed.
  HookCapture() { trell::g_trellUtilsLogger = &logger; }
  ~HookCapture() { trell::g_trellUtilsLogger = nullptr; }
  CaptureLogger logger;
};

}  // namespace trelltest

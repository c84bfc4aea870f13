// The one way tests read what was logged: every record kept in memory, whichever way it came.
//   ChannelCapture  a channel of the logging core ("Qar", "ZUR", ...), for its life;
//   CaptureLogger   a trell::Logger handed to the code under test;
//   HookCapture     the TrellUtils log hook, for its life.
// Each matches on a record's line: its text, or what the capture's format makes of the record
// (a folder whose cases compare whole lines, "ERROR|category|text", gives its own format).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "trellutils/log_target.h"
#include "trellutils/logger.h"
#include "trellutils/logging_core.h"

namespace trelltest {

struct LogRecord {
  int level = 0;
  std::string category;
  std::string component;
  std::string subCategory;
  std::string text;
};

inline std::string formatRecord(const char* format, va_list args) {
  if (!format) return "";
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

// Records kept under a lock (loggers are called from any thread). `level` -1 is any level.
class LogRecords {
 public:
  using Format = std::function<std::string(const LogRecord&)>;
  explicit LogRecords(Format format = nullptr) : format_(std::move(format)) {}

  void add(LogRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(record));
  }
  std::vector<LogRecord> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // The records so far, which are then forgotten.
  std::vector<LogRecord> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(records_, {});
  }
  void clear() { take(); }

  std::string line(const LogRecord& r) const { return format_ ? format_(r) : r.text; }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const LogRecord& r : snapshot()) out.push_back(line(r));
    return out;
  }
  // Every line, one per line.
  std::string all() {
    std::string s;
    for (const std::string& l : lines()) s += l + "\n";
    return s;
  }

  size_t count(const std::string& whole, int level = -1) {
    return countWhere(level, [&](const std::string& l) { return l == whole; });
  }
  bool has(const std::string& whole, int level = -1) { return count(whole, level) > 0; }
  size_t countContaining(const std::string& part, int level = -1) {
    return countWhere(level, [&](const std::string& l) { return l.find(part) != l.npos; });
  }
  bool contains(const std::string& part, int level = -1) {
    return countContaining(part, level) > 0;
  }
  bool hasPrefix(const std::string& prefix, int level = -1) {
    return countWhere(level, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) > 0;
  }
  size_t countAtLevel(int level) {
    return countWhere(level, [](const std::string&) { return true; });
  }

 private:
  size_t countWhere(int level, const std::function<bool(const std::string&)>& match) {
    size_t n = 0;
    for (const LogRecord& r : snapshot())
      if ((level < 0 || r.level == level) && match(line(r))) ++n;
    return n;
  }

  Format format_;
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Every record of a logging core channel, at every level, while it lives.
class ChannelCapture : public trell::LogTargetBase, public LogRecords {
 public:
  explicit ChannelCapture(const char* channel, Format format = nullptr)
      : LogRecords(std::move(format)) {
    setName(channel);
    level = 0;
    trell::LoggingCore::instance()->addTarget(this);
  }
  ~ChannelCapture() override { trell::LoggingCore::instance()->removeTarget(this); }
  bool openStream(std::fstream&) override { return true; }
  bool open() override { return true; }
  bool close() override { return true; }
  bool write(int lvl, const char*, const char*, const char*, const char* component,
             const char* category, const char* subCategory, const char* format, va_list args,
             uint64_t) override __attribute__((format(printf, 9, 0))) {
    add({lvl, category ? category : "", component ? component : "", subCategory ? subCategory : "",
         formatRecord(format, args)});
    return true;
  }
};

// A logger the code under test is given; it keeps what it is told and passes nothing on.
class CaptureLogger : public trell::Logger, public LogRecords {
 public:
  explicit CaptureLogger(Format format = nullptr)
      : trell::Logger("TrellTest"), LogRecords(std::move(format)) {}
  void logV(int lvl, const char* category, const char* subCategory, const char* format,
            va_list args) override __attribute__((format(printf, 5, 0))) {
    if (!format) return;
    add({lvl, category ? category : "", "", subCategory ? subCategory : "",
         formatRecord(format, args)});
  }
};

// What shared operations log when their caller passed no logger, while it lives.
class HookCapture : public CaptureLogger {
 public:
  HookCapture() { trell::g_trellUtilsLogger = this; }
  ~HookCapture() override { trell::g_trellUtilsLogger = nullptr; }
};

// Lines as "LEVEL text" and "LEVEL|category|text", with the level's name.
inline std::string levelAndText(const LogRecord& r) {
  return std::string(trell::logLevelName(r.level)) + " " + r.text;
}
inline std::string levelCategoryText(const LogRecord& r) {
  return std::string(trell::logLevelName(r.level)) + "|" + r.category + "|" + r.text;
}

}  // namespace trelltest

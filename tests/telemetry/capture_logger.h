// A logger that keeps every record it is given, for tests that check what was (not) logged.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "trellutils/logger.h"

struct CapturedLine {
  int level;
  std::string text;
};

class CaptureLogger : public trell::Logger {
 public:
  CaptureLogger() : trell::Logger("TelemetryTest") {}

  void logV(int level, const char*, const char*, const char* format, va_list args) override {
    if (!format) return;
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back({level, text});
  }

  std::vector<CapturedLine> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
  // How many lines at this level contain the text.
  int count(int level, const std::string& text) {
    int n = 0;
    for (const auto& l : snapshot()) {
      if (l.level == level && l.text.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  bool anyContains(const std::string& text) {
    for (const auto& l : snapshot()) {
      if (l.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex lock;
  std::vector<CapturedLine> lines;
};

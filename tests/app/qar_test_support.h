// Helpers of the installer's tests: a capture of the "Qar" log channel, a scratch folder under
// the test's root prefix and the paths of the built installer bundle.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/root_prefix.h"
#include "trellutils/log_target.h"
#include "trellutils/logging_core.h"

namespace qartest {

struct Line {
  int level;
  std::string component;
  std::string text;
};

// Registers itself on the "Qar" channel and keeps every record.
class QarLogCapture : public trell::LogTargetBase {
 public:
  QarLogCapture() {
    setName("Qar");
    level = 10;
    trell::LoggingCore::instance()->addTarget(this);
  }
  ~QarLogCapture() override { trell::LoggingCore::instance()->removeTarget(this); }
  bool openStream(std::fstream&) override { return true; }
  bool open() override { return true; }
  bool close() override { return true; }
  bool write(int lvl, const char*, const char*, const char*, const char* component, const char*,
             const char*, const char* format, va_list args, uint64_t) override {
    char buffer[8192];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back({lvl, component ? component : "", buffer});
    return true;
  }
  bool has(const std::string& text, int lvl = -1) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines)
      if (l.text == text && (lvl < 0 || l.level == lvl)) return true;
    return false;
  }
  int count(const std::string& text, int lvl = -1) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& l : lines)
      if (l.text == text && (lvl < 0 || l.level == lvl)) ++n;
    return n;
  }
  int countLevel(int lvl) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.level == lvl;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
  std::mutex mutex;
  std::vector<Line> lines;
};

// root/relative, emptied.
inline std::filesystem::path scratch(const std::string& relative) {
  // Without a root the folder would land in the working directory (the source tree, when run
  // by hand).
  if (platform::rootPrefix().empty())
    throw std::runtime_error("TRELL_ROOT is not set; run the test through ctest");
  std::filesystem::path dir = std::filesystem::path(platform::rootPrefix()) / relative;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string sourceDir() {
  const char* s = std::getenv("TRELL_SOURCE_DIR");
  return s ? s : ".";
}

inline std::string builtBundle() {
  const char* b = std::getenv("TRELL_BINARY_DIR");
  return std::string(b ? b : ".") + "/app/TrellInstaller.app";
}

}  // namespace qartest

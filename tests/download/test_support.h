// Shared helpers of the download engine tests: a log capture on the engine's channel and
// throw-away folders under the test's root prefix.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "trellutils/log_target.h"

namespace dletest {

// Collects every record written on the channel "ZUR" as "LEVEL message".
class LogCapture : public trell::LogTargetBase {
 public:
  LogCapture();
  ~LogCapture() override;

  bool openStream(std::fstream&) override { return true; }
  bool open() override { return true; }
  bool close() override { return true; }
  bool write(int level, const char* context, const char* area, const char* product,
             const char* component, const char* category, const char* subCategory,
             const char* format, va_list args, uint64_t timeMs) override
      __attribute__((format(printf, 9, 0)));

  bool contains(const std::string& text);
  std::vector<std::string> lines();
  void clear();

 private:
  std::mutex linesMutex;
  std::vector<std::string> captured;
};

// A fresh folder under "<root>/tmp", removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& bytes);
std::string fixturePath(const std::string& name);

}  // namespace dletest

#include "tests/download/test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/root_prefix.h"
#include "trellutils/logging_core.h"

namespace dletest {

LogCapture::LogCapture() {
  setName("ZUR");
  // The base's level follows switch files; a capture wants every record.
  level = 0;
  trell::LoggingCore::instance()->addTarget(this);
}

LogCapture::~LogCapture() { trell::LoggingCore::instance()->removeTarget(this); }

bool LogCapture::write(int lvl, const char*, const char*, const char*, const char*, const char*,
                       const char*, const char* format, va_list args, uint64_t) {
  char text[4096];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard lock(linesMutex);
  captured.push_back(std::string(trell::logLevelName(lvl)) + " " + text);
  return true;
}

bool LogCapture::contains(const std::string& text) {
  std::lock_guard lock(linesMutex);
  for (const auto& line : captured) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lock(linesMutex);
  return captured;
}

void LogCapture::clear() {
  std::lock_guard lock(linesMutex);
  captured.clear();
}

TempDir::TempDir() {
  std::string base = platform::underRoot("/tmp");
  std::filesystem::create_directories(base);
  std::string pattern = base + "/dletest.XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string fixturePath(const std::string& name) {
  const char* source = getenv("TRELL_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/fixtures/download/" + name;
}

}  // namespace dletest

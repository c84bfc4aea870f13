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
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace qartest {

// Every record of the installer's own channel.
struct QarLogCapture : trelltest::ChannelCapture {
  QarLogCapture() : ChannelCapture("Qar") {}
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

inline std::string sourceDir() {
  const char* s = std::getenv("TRELL_SOURCE_DIR");
  return s ? s : ".";
}

inline std::string builtBundle() {
  const char* b = std::getenv("TRELL_BINARY_DIR");
  return std::string(b ? b : ".") + "/app/TrellInstaller.app";
}

}  // namespace qartest

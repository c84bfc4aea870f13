// Shared helpers of the download engine tests: a log capture on the engine's channel and
// throw-away folders under the test's root prefix.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace dletest {

// Every record of the engine's channel "ZUR", as "LEVEL message".
struct LogCapture : trelltest::ChannelCapture {
  LogCapture() : ChannelCapture("ZUR", trelltest::levelAndText) {}
};

using trelltest::TempDir;

void writeWholeFile(const std::string& path, const std::string& bytes);
std::string fixturePath(const std::string& name);

}  // namespace dletest

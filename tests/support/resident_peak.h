// The process's peak resident memory from a point on: what a step made it hold at its most.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace trelltest {

class ResidentPeak {
 public:
  // Resets the kernel's high-water mark to what is resident now.
  ResidentPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start = read();
  }
  // Bytes the peak rose by since construction; 0 when it did not.
  uint64_t grown() const {
    const uint64_t now = read();
    return now > start ? now - start : 0;
  }

 private:
  static uint64_t read() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }
  uint64_t start = 0;
};

}  // namespace trelltest

#include "platform/root_prefix.h"

#include <cstdlib>

namespace platform {

const std::string& rootPrefix() {
  static const std::string prefix = [] {
    const char* env = std::getenv("TRELL_ROOT");
    std::string p = env ? env : "";
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
  }();
  return prefix;
}

std::string underRoot(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return rootPrefix() + "/" + absolutePath;
  return rootPrefix() + absolutePath;
}

}  // namespace platform

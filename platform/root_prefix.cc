#include "platform/root_prefix.h"

#include <cstdio>
#include <cstdlib>

#include "platform/special_folders.h"

namespace platform {

std::string usablePrefix(const char* value, std::string& why) {
  std::string p = value ? value : "";
  while (!p.empty() && p.back() == '/') p.pop_back();
  // Every system path root uses lies below the prefix: one another user could change would
  // hand them the install folders, the helper and the locks.
  if (!p.empty() && !rootOnlyFolderChain(p, why)) p.clear();
  return p;
}

const std::string& rootPrefix() {
  static const std::string prefix = [] {
    const char* env = std::getenv("TRELL_ROOT");
    std::string why;
    std::string p = usablePrefix(env, why);
    if (env && *env && p.empty())
      std::fprintf(stderr, "TRELL_ROOT %s is not used: %s\n", env, why.c_str());
    return p;
  }();
  return prefix;
}

std::string underRoot(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return rootPrefix() + "/" + absolutePath;
  return rootPrefix() + absolutePath;
}

}  // namespace platform

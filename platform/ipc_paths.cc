#include "platform/ipc_paths.h"

#include <sys/stat.h>

#include "platform/root_prefix.h"

namespace platform {

namespace {

std::string ensureTmp() {
  std::string dir = underRoot("/tmp");
  if (!rootPrefix().empty()) {
    // Only the test root is made here; the real /tmp always exists.
    std::string partial;
    for (size_t pos = 1; pos != std::string::npos;) {
      pos = dir.find('/', pos + 1);
      partial = dir.substr(0, pos);
      // Made the way /tmp is: everyone may create, only owners may remove.
      if (mkdir(partial.c_str(), 0755) == 0 && pos == std::string::npos)
        chmod(partial.c_str(), 01777);
    }
  }
  return dir;
}

}  // namespace

std::string pipeFolder() { return ensureTmp(); }
std::string lockKeyFolder() { return ensureTmp(); }

}  // namespace platform

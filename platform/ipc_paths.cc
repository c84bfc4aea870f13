#include "platform/ipc_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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
      mkdir(partial.c_str(), 0755);
    }
  }
  return dir;
}

}  // namespace

std::string pipeFolder() { return ensureTmp(); }
std::string lockKeyFolder() { return ensureTmp(); }

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(geteuid())) h = pw->pw_dir;
  }
  return underRoot(h.empty() ? "/" : h);
}

}  // namespace platform

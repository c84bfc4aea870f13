#include "platform/ipc_paths.h"

#include <sys/ipc.h>
#include <sys/stat.h>

#include <cstdint>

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

key_t ipcKey(const std::string& path, int projectId) {
  if (rootPrefix().empty()) return ftok(path.c_str(), projectId);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // FNV-1a over both numbers; the project id keeps its place in the top byte, as in ftok's.
  uint64_t hash = 14695981039346656037ull;
  for (uint64_t value : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (value >> (8 * i)) & 0xff;
      hash *= 1099511628211ull;
    }
  }
  uint32_t key = (static_cast<uint32_t>(projectId & 0xff) << 24) | (hash & 0xffffff);
  if (key == 0) key = 1;  // 0 is IPC_PRIVATE
  return static_cast<key_t>(key);
}

}  // namespace platform

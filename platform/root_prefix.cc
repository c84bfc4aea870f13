#include "platform/root_prefix.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/special_folders.h"

namespace platform {

namespace {

// The prefix must name its folder plainly: each component as it is on disk, no link, nothing
// under /proc. A link (a process's /proc/<pid>/fd/N above all) may lead into another mount
// namespace, where every later path would land while the checks read the folder they resolve to.
bool plainFolderPath(const std::string& p, std::string& why) {
  if (p.empty() || p[0] != '/') {
    why = "not an absolute path: " + p;
    return false;
  }
  if (p == "/proc" || p.rfind("/proc/", 0) == 0) {
    why = p + " lies under /proc";
    return false;
  }
  std::vector<std::string> parts;
  for (size_t start = 1; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    parts.push_back(p.substr(start, end - start));
    if (parts.back().empty() || parts.back() == "." || parts.back() == "..") {
      why = p + " is not in its plain form";
      return false;
    }
    start = end + 1;
  }
  std::string existing;
  for (const std::string& part : parts) {
    const std::string next = existing + "/" + part;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // made by root later, below what exists
      why = next + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      why = next + " is a link";
      return false;
    }
    existing = next;
  }
  // A new string rather than an assignment: gcc 12 at -O2 warns falsely on assigning "/".
  const std::string folder = existing.empty() ? std::string(1, '/') : existing;
  char real[PATH_MAX];
  if (!realpath(folder.c_str(), real) || folder != real) {
    why = folder + " does not resolve to itself";
    return false;
  }
  struct statfs fs;
  if (statfs(folder.c_str(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) {
    why = folder + " is not on a file system of files";
    return false;
  }
  return true;
}

}  // namespace

std::string usablePrefix(const char* value, std::string& why) {
  std::string p = value ? value : "";
  while (!p.empty() && p.back() == '/') p.pop_back();
  // Every system path root uses lies below the prefix: one another user could change would
  // hand them the install folders, the helper and the locks.
  if (!p.empty() && (!plainFolderPath(p, why) || !rootOnlyFolderChain(p, why))) p.clear();
  return p;
}

const std::string& rootPrefix() {
  static const std::string prefix = [] {
    const char* env = std::getenv("TRELL_ROOT");
    std::string why;
    std::string p = usablePrefix(env, why);
    if (!why.empty()) {
      // A run meant for a prefix never falls back to the real system: it ends here, before it
      // made anything. Whichever thread asked first, nothing of the process is left to run.
      std::fprintf(stderr, "TRELL_ROOT %s is not used: %s\n", env, why.c_str());
      std::fflush(stderr);
      _exit(kRefusedPrefixExit);
    }
    return p;
  }();
  return prefix;
}

std::string underRoot(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return rootPrefix() + "/" + absolutePath;
  return rootPrefix() + absolutePath;
}

}  // namespace platform

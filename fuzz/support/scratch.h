// Files and folders a fuzz target keeps on disk: below the root prefix's /tmp, named for this
// process, and removed when it exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/root_prefix.h"

namespace fuzzsupport {

// "<root>/tmp/<stem>.<pid>", removed (a folder with what it holds) at exit.
inline std::string scratchPath(const std::string& stem) {
  static std::mutex lock;
  // Never destroyed, so that the removal at exit still has them.
  static auto* paths = new std::vector<std::string>;
  const std::string folder = platform::underRoot("/tmp");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string path = folder + "/" + stem + "." + std::to_string(getpid());
  std::lock_guard<std::mutex> guard(lock);
  if (paths->empty()) {
    std::atexit([] {
      for (const std::string& p : *paths) {
        std::error_code ignored;
        std::filesystem::remove_all(p, ignored);
      }
    });
  }
  paths->push_back(path);
  return path;
}

}  // namespace fuzzsupport

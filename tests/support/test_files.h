// Small helpers shared by tests: an emptied scratch folder below the test root, a new temporary
// folder below the root's /tmp, a whole file read back, whether a path exists (links not
// followed), reproducible random bytes, text quoted as a JSON string (for the fixture builders
// fed with JSON) and a check of GUID text.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/root_prefix.h"

namespace trelltest {

// TRELL_ROOT (or `fallbackRoot` when run outside ctest) / `relative`, empty.
inline std::filesystem::path freshScratch(const char* fallbackRoot,
                                          const std::filesystem::path& relative) {
  const char* root = std::getenv("TRELL_ROOT");
  std::filesystem::path dir = std::filesystem::path(root ? root : fallbackRoot) / relative;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A new folder "<root>/tmp/<tag>-XXXXXX"; "" when it cannot be made.
inline std::string makeTempDir(const std::string& tag) {
  const std::string base = platform::underRoot("/tmp");
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  std::string pattern = base + "/" + tag + "-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : "";
}

// makeTempDir's folder for one scope, removed with its contents. Others may enter it: nginx's
// workers read below it as an unprivileged user.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") : dir_(makeTempDir(tag)) {
    if (!dir_.empty()) chmod(dir_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// 36 characters, upper-case hexadecimal in groups 8-4-4-4-12.
inline bool isGuidText(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace trelltest

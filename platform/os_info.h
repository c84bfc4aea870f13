// Facts about the running system, from uname. The version provider is a parameter so that
// tests can run the decisions made on it with other systems' facts.
#pragma once

#include <functional>
#include <string>

namespace platform {

struct OsVersion {
  std::string name;  // "Linux", "Darwin", ...
  int major = 0;
  int minor = 0;
  int patch = 0;
};

using OsVersionProvider = std::function<bool(OsVersion&)>;

// The kernel's name and its release parsed as major.minor.patch; false when uname fails.
bool kernelVersion(OsVersion& out);

// Parses the leading "a.b.c" of a release text; missing parts stay 0.
void parseRelease(const char* release, OsVersion& out);

// The machine name (uname -m); false when uname fails.
bool machineName(std::string& out);

}  // namespace platform

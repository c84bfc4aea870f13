/*
 * Reports the machine's bitness and the system version, and splits, parses, compares and prints
 * dotted versions. The platform layer supplies the machine name and version numbers; the rest is
 * string and integer work without shared state. parseVersionString builds on splitString and fills
 * the four parts that compareVersions takes, while the system queries and versionToString handle
 * three.
 */
#include "trellutils/system_utils.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace trell {

int bitnessOfMachine(const std::string& machine) {
  // "i386" is what the original platform reports; the rest are the 32-bit Linux names.
  static const char* const k32[] = {"i386", "i486", "i586", "i686", "armv6l", "armv7l", "armv8l"};
  for (const char* m : k32) {
    if (machine == m) return 32;
  }
  // Any name outside the list counts as 64-bit, so a further 32-bit name has to be added there.
  return 64;
}

bool getOSBitness(int& out) {
  std::string machine;
  if (!platform::machineName(machine)) return false;
  out = bitnessOfMachine(machine);
  return true;
}

bool getOSVersion(int out[3], const platform::OsVersionProvider& provider) {
  platform::OsVersion v;
  // An empty provider tests false, which selects the running kernel's version.
  bool ok = provider ? provider(v) : platform::kernelVersion(v);
  if (!ok) return false;
  out[0] = v.major;
  out[1] = v.minor;
  out[2] = v.patch;
  return true;
}

bool getOSVersionParts(int& major, int& minor, int& patch,
                       const platform::OsVersionProvider& provider) {
  // The local array takes the result first, so the caller's three values change only when the
  // query succeeds.
  int v[3];
  if (!getOSVersion(v, provider)) return false;
  major = v[0];
  minor = v[1];
  patch = v[2];
  return true;
}

int splitString(std::vector<std::string>& out, const std::string& text,
                const std::string& delimiter) {
  out.clear();
  if (delimiter.empty()) {
    // Searching for "" matches everywhere and would never advance.
    if (!text.empty()) out.push_back(text);
    return static_cast<int>(out.size());
  }
  size_t start = 0;
  for (size_t pos = text.find(delimiter); pos != std::string::npos;
       pos = text.find(delimiter, start)) {
    out.push_back(text.substr(start, pos - start));
    start = pos + delimiter.size();
  }
  // What follows the last delimiter is a piece even when empty: "a,,b," split at "," gives "a",
  // "", "b", "" and returns 4, while an empty text gives no piece.
  if (!text.empty()) out.push_back(text.substr(start));
  return static_cast<int>(out.size());
}

bool parseVersionString(const std::string& text, VersionParts& out) {
  std::vector<std::string> pieces;
  splitString(pieces, text, ".");
  // Pieces past the fourth are ignored. An empty piece parses as 0, so "1..2" sets 1, 0, 2 and
  // leaves out[3] as it was.
  for (size_t i = 0; i < pieces.size() && i < out.size(); ++i) {
    // atoi, but a number past int's range is held at its bound, never wrapped to a lower one.
    long value = std::strtol(pieces[i].c_str(), nullptr, 10);
    out[i] = int(std::clamp<long>(value, INT_MIN, INT_MAX));
  }
  return true;
}

int compareVersions(const VersionParts& a, const VersionParts& b) {
  // The first differing part decides, and by number: 1.10 is higher than 1.9 because 10 > 9.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

bool versionToString(const int version[3], std::string& out) {
  out = std::to_string(static_cast<long long>(version[0])) + "." +
        std::to_string(static_cast<long long>(version[1])) + "." +
        std::to_string(static_cast<long long>(version[2]));
  return true;
}

void intToString(std::string& out, int value) {
  char buf[256];
  snprintf(buf, sizeof(buf), "%d", value);
  out = buf;
}

void copyString(std::string& out, const std::string& source, int) { out = source; }

}  // namespace trell

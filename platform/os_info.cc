/*
 * Asks uname for the kernel's name, release and machine, and splits the release text into numbers.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>

namespace platform {

void parseRelease(const char* release, OsVersion& out) {
  int* parts[3] = {&out.major, &out.minor, &out.patch};
  for (int* p : parts) *p = 0;
  if (!release) return;
  const char* s = release;
  for (int i = 0; i < 3; ++i) {
    // strtol alone would also accept a sign or leading blanks.
    if (!std::isdigit(static_cast<unsigned char>(*s))) return;
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    *parts[i] = static_cast<int>(v);
    // "6.8-rc2" stops at the dash and gives 6, 8 and 0.
    if (*end != '.') return;
    s = end + 1;
  }
}

bool kernelVersion(OsVersion& out) {
  struct utsname u;
  if (uname(&u) != 0) return false;
  out.name = u.sysname;
  parseRelease(u.release, out);
  return true;
}

bool machineName(std::string& out) {
  struct utsname u;
  if (uname(&u) != 0) return false;
  out = u.machine;
  return true;
}

}  // namespace platform

#include "trellutils/string_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/guid.h"

namespace trell {
namespace StringUtils {

bool Assign(const std::string& source, std::string& out) {
  out = source;
  return true;
}

bool IntToString(int value, std::string& out) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%d", value);
  out = buf;
  return true;
}

bool Int64ToString(int64_t value, std::string& out) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(value));
  out = buf;
  return true;
}

bool CreateUUIDString(std::string& out) {
  out = platform::newGuidText();
  return true;
}

int StringToInt(const std::string& text) { return std::atoi(text.c_str()); }

void GetErrorText(std::string& out, int errorNumber) {
  int n = errorNumber == -1 ? errno : errorNumber;
  char buf[256];
  const char* text = strerror_r(n, buf, sizeof(buf));
  out = "Error " + std::to_string(n) + " " + text;
}

}  // namespace StringUtils
}  // namespace trell

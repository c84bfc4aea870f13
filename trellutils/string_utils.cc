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

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string RedactUrl(const std::string& url) {
  const size_t schemeEnd = url.find("://");
  const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  std::string out = url.substr(0, authorityStart);
  // The last '@' ends the user information: a password may hold '@' of its own.
  const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at != std::string::npos && at >= authorityStart && at < authorityEnd) {
    out += kRedactedMarker;
    out += url.substr(at, authorityEnd - at);
  } else {
    out += url.substr(authorityStart, authorityEnd - authorityStart);
  }
  const size_t tail = url.find_first_of("?#", authorityEnd);
  out += url.substr(authorityEnd, (tail == std::string::npos ? url.size() : tail) - authorityEnd);
  if (tail != std::string::npos) {
    out += url[tail];
    out += kRedactedMarker;
  }
  return out;
}

}  // namespace StringUtils
}  // namespace trell

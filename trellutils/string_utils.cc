/*
 * Turns numbers and error codes into text, checks file names, and makes URLs fit for logs and text
 * fit for percent escapes. The functions share no state. Those that fill an out parameter and
 * return bool return true in every case, so that result carries no failure.
 */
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

// atoi stops at the first character that is no digit: "12ab" gives 12, and text without a leading
// number gives 0, just as "0" does.
int StringToInt(const std::string& text) { return std::atoi(text.c_str()); }

void GetErrorText(std::string& out, int errorNumber) {
  int n = errorNumber == -1 ? errno : errorNumber;
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf unused, so only the returned pointer
  // counts.
  const char* text = strerror_r(n, buf, sizeof(buf));
  out = "Error " + std::to_string(n) + " " + text;
}

// A NUL inside the name would end it early in a system call, which would then act on another name
// than the one checked.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Example: "u:p@h/a?t=1" has its authority up to the first '/', and becomes "***@h/a?***".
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

std::string PercentEncode(std::string_view text, bool (*escape)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    // As a signed char, a byte above 0x7F would give a negative index into kHex; unsigned, 0xE9
    // gives 14 and 9, so "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (!escape(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" is copied as it is; "%41" gives 4 * 16
    // + 1 = 65, 'A'.
    const int high = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits just used, so a decoded '%' starts no new escape: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

}  // namespace StringUtils
}  // namespace trell

// The words the installer and the privileged helper share: the message names of the helper
// handshake and the fixed parts of its time-bound AUTH token.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace kivtoken {

// The token hashes kPrefix + the UTC minute text + kSuffix (5 + 14 + 3 characters).
inline constexpr const char kPrefix[] = "QRKVH";
inline constexpr const char kSuffix[] = "SGN";

inline constexpr const char kSync[] = "SYNC";
inline constexpr const char kAuth[] = "AUTH";
inline constexpr const char kAuthResp[] = "AUTH_RESP";
inline constexpr const char kReinit[] = "REINIT";

// "DDMMYYYY:hh:mm" of the UTC time: always 14 characters for years 1000 to 9999.
inline std::string utcMinuteText(std::time_t when) {
  std::tm t{};
  gmtime_r(&when, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%02d%02d%04d:%02d:%02d", t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900, t.tm_hour, t.tm_min);
  return text;
}

inline std::string tokenSource(const std::string& minuteText, const char* prefix = kPrefix,
                               const char* suffix = kSuffix) {
  return prefix + minuteText + suffix;
}

// Whether `token` was made in the minute of `now` or the one before, so that a token made just
// before a minute turns still passes. `md5` maps a text to its lower-case hexadecimal digest.
template <typename Md5>
bool tokenAccepted(const std::string& token, std::time_t now, Md5 md5) {
  for (std::time_t when : {now, now - 60}) {
    if (md5(tokenSource(utcMinuteText(when))) == token) return true;
  }
  return false;
}

}  // namespace kivtoken

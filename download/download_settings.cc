/*
 * Turns a caller's input record into the settings of one download. readInput first takes over the
 * preferences, then splits the URL, and writes the remaining fields once its checks have passed.
 * The splitter fills a separate UrlParts, which isSupportedServerUrl also uses for its stricter
 * test of scheme and host. takePreferences can run again later on the same object, so some values
 * it is given replace the old ones while others leave them standing. It ends by rebuilding the
 * request header list from the merged header map.
 */
#include "download/download_settings.h"

#include <cctype>

#include "download/engine_logger.h"
#include "trellutils/string_utils.h"

namespace dle {

namespace {

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool splitServerUrl(const std::string& url, UrlParts& parts) {
  parts = UrlParts();
  if (url.empty()) return false;
  std::string rest = url;
  // A "://" inside the path or query is no scheme separator.
  size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos && url.find_first_of("/?#") >= schemeEnd) {
    parts.scheme = url.substr(0, schemeEnd);
    rest = url.substr(schemeEnd + 3);
  }
  // The authority ends at the first "/", or at a query or fragment that comes before one.
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, authorityEnd);
  std::string tail = authorityEnd == std::string::npos ? "" : rest.substr(authorityEnd);
  // Only a leading "/" is dropped: "host/a?b" gives "a?b", while "host?b" keeps its "?" and gives
  // "?b".
  parts.path = !tail.empty() && tail[0] == '/' ? tail.substr(1) : tail;

  // User info never reaches the host (nor, through it, a log line or a Host header).
  size_t at = authority.rfind('@');
  // The last "@" is the separator, so an "@" inside a password stays with the user info.
  if (at != std::string::npos) authority = authority.substr(at + 1);

  // Colons inside the brackets belong to the address, so a port is looked for only after the "]".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    parts.host = authority.substr(0, close + 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      parts.portText = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string::npos) parts.portText = authority.substr(colon + 1);
  }

  // Schemes are case-insensitive: "HTTPS" must not end up on port 80 in clear text.
  std::string scheme = parts.scheme;
  // Only a copy is lowered; parts.scheme keeps the caller's spelling, and any scheme but https, or
  // none, gets port 80 as its default.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  parts.isSecure = scheme == "https";
  parts.port = parts.isSecure ? 443 : 80;
  if (!parts.portText.empty()) {
    // The length check comes before stoul, which would throw on a number too large for it. "00080"
    // passes as 80, "000080" is refused; "host:" has an empty port text and keeps the default.
    if (!allDigits(parts.portText) || parts.portText.size() > 5) return false;
    unsigned long port = std::stoul(parts.portText);
    if (port == 0 || port > 65535) return false;
    parts.port = static_cast<uint32_t>(port);
  }

  // The file name comes from the path alone: a query or fragment names no file.
  std::string pathOnly = parts.path.substr(0, parts.path.find_first_of("?#"));
  size_t slash = pathOnly.rfind('/');
  parts.fileName = slash == std::string::npos ? pathOnly : pathOnly.substr(slash + 1);
  // Neither name can be a file, so the URL counts as naming none and readInput then needs a target
  // name.
  if (parts.fileName == "." || parts.fileName == "..") parts.fileName.clear();
  return true;
}

void DownloadSettings::takePreferences(const DLEPrefStruct& prefs) {
  if (prefs.segmentSize < kMinSegmentSize) {
    getEngineLogger()->trace(
        "preference segment size (%d) is less than the minimum value and hence setting the "
        "minimum value (%d) now",
        static_cast<int>(prefs.segmentSize), static_cast<int>(kMinSegmentSize));
    segmentSize = kMinSegmentSize;
  } else if (prefs.segmentSize > kMaxSegmentSize) {
    getEngineLogger()->trace(
        "preference segment size (%d) is more than the maximum value and hence setting the "
        "maximum value (%d) now",
        static_cast<int>(prefs.segmentSize), static_cast<int>(kMaxSegmentSize));
    segmentSize = kMaxSegmentSize;
  } else {
    segmentSize = prefs.segmentSize;
  }

  useAdaptiveAlgorithm = prefs.useAdaptiveAlgorithm;
  maxFileBytes = prefs.maxFileBytes;
  expectedFileBytes = prefs.expectedFileBytes;
  if (useAdaptiveAlgorithm) {
    getEngineLogger()->info("Using New Adaptive Algorithm");
    // An adaptive count outside 1 to 50 becomes 40; a fixed count outside 1 to 15 leaves the
    // current value in place.
    connectionCount = prefs.connectionCount >= 1 && prefs.connectionCount <= kMaxAdaptiveConnections
                          ? prefs.connectionCount
                          : kAdaptiveConnectionCount;
  } else if (prefs.connectionCount >= 1 && prefs.connectionCount <= kMaxFixedConnections) {
    connectionCount = prefs.connectionCount;
  }

  // An empty string means "not given" here: it keeps the earlier value and can't clear it.
  if (!prefs.proxyUserName.empty()) proxyUserName = prefs.proxyUserName;
  if (!prefs.proxyPassword.empty()) proxyPassword = prefs.proxyPassword;
  if (!prefs.auxText1.empty()) auxText1 = prefs.auxText1;
  if (!prefs.auxText2.empty()) auxText2 = prefs.auxText2;

  startAddress = prefs.startAddress;
  bytesToDownload = prefs.bytesToDownload;
  singleStream = prefs.singleStream;
  addCompressionHeader = prefs.addCompressionHeader;
  noRetryOnHttpErrors = prefs.noRetryOnHttpErrors;
  maxRetryAfterSeconds = prefs.maxRetryAfterSeconds;

  // Replacing with an empty map removes every extra header; merging overwrites equal names and
  // keeps the rest.
  if (prefs.replaceHeaders) {
    extraHeaders = prefs.extraHeaders;
  } else {
    for (const auto& [name, value] : prefs.extraHeaders) extraHeaders[name] = value;
  }
  rebuildRequestHeaders();
}

void DownloadSettings::rebuildRequestHeaders() {
  if (extraHeaders.empty()) {
    requestHeaders.reset();
    return;
  }
  // emplace discards the previous list, so repeated rebuilds don't pile up duplicates.
  requestHeaders.emplace();
  for (const auto& [name, value] : extraHeaders) requestHeaders->emplace_back(name, value);
}

bool isSupportedServerUrl(const std::string& url) {
  UrlParts parts;
  if (!splitServerUrl(url, parts) || parts.host.empty()) return false;
  std::string scheme = parts.scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  // The unsigned type keeps bytes from 0x80 up from comparing as negative; spaces and control
  // characters, line breaks included, are refused.
  for (unsigned char c : parts.host) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

bool DownloadSettings::readInput(const DLEInputStruct& input) {
  // Preferences stay applied even when a later check returns false.
  takePreferences(input.preferences);
  if (input.serverfullpath.empty()) {
    getEngineLogger()->error("", "ERROR: serverfullpath is empty in input structure of DLE");
    return false;
  }
  UrlParts parts;
  if (!splitServerUrl(input.serverfullpath, parts)) {
    getEngineLogger()->error("", "ERROR: serverfullpath is not a valid URL");
    return false;
  }
  if (input.targetFileName.empty() && parts.fileName.empty()) {
    getEngineLogger()->trace(
        "target file name is not specified and no file name is detected in the url passed to "
        "ZUR - %s",
        trell::StringUtils::RedactUrl(input.serverfullpath).c_str());
    return false;
  }
  host = parts.host;
  path = parts.path;
  port = parts.port;
  isSecure = parts.isSecure ? 1 : 0;
  fileName = parts.fileName;
  tempFileName = fileName + ".kivdownload";
  serverUrl = input.serverfullpath;
  // The slash is added here so that a file name can be appended directly; an empty folder stays
  // empty and doesn't become "/".
  targetFolder = input.targetFolder.empty() ? std::string() : input.targetFolder + "/";
  // A given target name overrides the URL's name for both files: "a.zip" is written as
  // "a.zip.kivdownload".
  if (!input.targetFileName.empty()) {
    fileName = input.targetFileName;
    tempFileName = input.targetFileName + ".kivdownload";
  }
  useResumeFile = input.useResumeFile;
  autoAdjustThreads = input.autoAdjustThreads;
  userAgent = input.userAgent.empty() ? "Nimbrel" : input.userAgent;
  referer = input.refererKey.empty() ? "Tovin.referer" : input.refererKey;
  auxInt = input.auxInt;
  return true;
}

}  // namespace dle

// What one download was told, after defaults, clamps and the split of its URL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download/dle_records.h"
#include "download/http_header.h"

namespace dle {

inline constexpr uint32_t kMinSegmentSize = 0x10000;
inline constexpr uint32_t kMaxSegmentSize = 0x400000;
inline constexpr uint32_t kDefaultConnectionCount = 12;
inline constexpr uint32_t kAdaptiveConnectionCount = 40;
inline constexpr uint32_t kMaxAdaptiveConnections = 50;
inline constexpr uint32_t kMaxFixedConnections = 15;

// The pieces of a server URL. A query or fragment is kept in path (it belongs to the request)
// but never in fileName.
struct UrlParts {
  std::string scheme;
  std::string host;  // without user info or port; an IPv6 literal keeps its brackets
  std::string portText;
  std::string path;  // after the host's "/"
  std::string fileName;
  bool isSecure = false;
  uint32_t port = 80;
};
// False when the URL is empty or its authority is malformed (bad port, unclosed bracket).
bool splitServerUrl(const std::string& url, UrlParts& parts);
// Only http and https with a host are fetched; anything else would be spoken as HTTP to a
// port that talks another protocol.
bool isSupportedServerUrl(const std::string& url);

struct DownloadSettings {
  // The preferences, in their order.
  bool useAdaptiveAlgorithm = false;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string auxText1;
  std::string auxText2;
  uint32_t segmentSize = 0x200000;
  uint32_t connectionCount = kDefaultConnectionCount;
  uint64_t startAddress = 0;
  uint64_t bytesToDownload = 0;
  bool singleStream = false;
  uint64_t maxFileBytes = 0;       // 0: no cap
  uint64_t expectedFileBytes = 0;  // 0: not known
  bool addCompressionHeader = true;
  std::map<std::string, std::string> extraHeaders;
  bool noRetryOnHttpErrors = false;
  uint32_t maxRetryAfterSeconds = 60;

  std::string targetFolder;
  std::string tempFileName;
  std::string fileName;
  std::string serverUrl;
  std::string host;
  std::string path;
  std::string userAgent = "Nimbrel";
  std::string referer = "Tovin.referer";
  uint32_t port = 80;
  uint32_t isSecure = 0;
  bool useResumeFile = true;
  bool autoAdjustThreads = true;
  bool singleStreamActive = false;
  bool freshStart = true;
  bool noRetryActive = false;
  uint32_t maxRetryAfterActive = 60;
  int32_t auxInt = 0;
  // Rebuilt from extraHeaders whenever preferences are taken over; none while the map is empty.
  std::optional<std::vector<HTTPHeader>> requestHeaders;

  // Used at initialisation and on every later preference change.
  void takePreferences(const DLEPrefStruct& prefs);
  // False (with a log line) when the URL is empty or names no file and no target name is given.
  bool readInput(const DLEInputStruct& input);
  void rebuildRequestHeaders();
};

}  // namespace dle

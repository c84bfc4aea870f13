// Authentication challenges a server or proxy sends: any set of header fields (one "name: value"
// per line) yields only known scheme flags, and a challenge is seen only where one was sent.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_transfer.h"
#include "trellutils/http_connector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> headers;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      headers.emplace_back(line, "");
    else
      headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  for (bool forProxy : {false, true}) {
    bool challenged = true;
    unsigned schemes = trell::challengedAuthSchemes(headers, forProxy, challenged);
    if (schemes & ~unsigned(platform::kHttpAuthAny)) std::abort();
    bool sent = false;
    for (const auto& h : headers)
      sent |=
          strcasecmp(h.first.c_str(), forProxy ? "Proxy-Authenticate" : "WWW-Authenticate") == 0;
    if (sent != challenged || (schemes && !challenged)) std::abort();
  }
  return 0;
}

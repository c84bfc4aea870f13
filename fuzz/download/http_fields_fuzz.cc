// The download connection's readers of response fields a server controls: Content-Length,
// Content-Range and Retry-After. Input: the three field values, separated by newlines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/download_http_connection.h"

using dle::DownloadHttpConnection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string field[3];
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t nl = text.find('\n', pos);
    field[i] = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  uint64_t length = 7;
  if (DownloadHttpConnection::parseContentLength(field[0], length)) {
    if (field[0].empty() || field[0].find_first_not_of("0123456789") != std::string::npos)
      std::abort();
  } else if (length != 7) {
    std::abort();  // a refused value leaves the out value alone
  }
  uint64_t first = 0, last = 0;
  if (DownloadHttpConnection::parseContentRange(field[1], first, last)) {
    if (last < first || field[1].compare(0, 6, "bytes ") != 0) std::abort();
  }
  (void)DownloadHttpConnection::parseRetryAfter(field[2]);
  return 0;
}

// Response heads as a server sends them, line by line as the transport hands them over: the
// status is a three-digit code or nothing, and every field kept has a name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  platform::HttpHeaders fields;
  std::string statusLine;
  long status = 0;
  size_t pos = 0;
  while (pos < size) {
    size_t end = pos;
    while (end < size && bytes[end] != '\n') ++end;
    if (end < size) ++end;  // the line break is part of the line
    size_t before = fields.size();
    auto kind = platform::readHttpHeadLine(bytes + pos, end - pos, fields, statusLine, status);
    if (status != 0 && (status < 100 || status > 999)) std::abort();
    if (kind == platform::HttpHeadLine::kStatus && !fields.empty()) std::abort();
    if (kind != platform::HttpHeadLine::kStatus && fields.size() < before) std::abort();
    for (const auto& f : fields)
      if (f.first.empty()) std::abort();
    pos = end;
  }
  return 0;
}

#include "trellutils/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace trell {

bool gunzipString(const std::string& in, std::string& out, size_t maxOutput) {
  if (in.empty()) {
    out = in;
    return true;
  }
  out.clear();
  z_stream zs{};
  // 31: gzip wrapper only; a zlib or raw-deflate body is not ours to guess at.
  if (inflateInit2(&zs, 31) != Z_OK) return false;

  std::string buf;
  // Geometric growth keeps the copying linear in the output size; the cap keeps a bomb from
  // taking more than maxOutput + one step of memory.
  size_t capacity = std::min<size_t>(std::max<size_t>(in.size() * 2, 4096), maxOutput + 1);
  buf.resize(capacity);
  size_t produced = 0;
  size_t consumed = 0;
  bool ok = false;
  for (;;) {
    if (produced == buf.size()) {
      if (buf.size() > maxOutput) break;  // more than the cap: refuse
      buf.resize(std::min(buf.size() * 2, maxOutput + 1));
    }
    size_t inLeft = in.size() - consumed;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size() - produced, UINT_MAX));
    uInt inBefore = zs.avail_in;
    uInt outBefore = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    consumed += inBefore - zs.avail_in;
    produced += outBefore - zs.avail_out;
    if (produced > maxOutput) break;
    if (rc == Z_STREAM_END) {
      if (consumed == in.size()) {
        ok = true;
        break;
      }
      // Concatenated gzip members form one body.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with output room left means the input ended before the stream did.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    break;  // damaged data, truncated input, memory error
  }
  if (inflateEnd(&zs) != Z_OK) ok = false;
  if (!ok) return false;
  buf.resize(produced);
  out.swap(buf);
  return true;
}

}  // namespace trell

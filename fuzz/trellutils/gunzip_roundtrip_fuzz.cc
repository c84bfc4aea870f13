// Arbitrary bytes rarely make a valid gzip stream, so the plain target spends its time in zlib's
// header checks. This one compresses the input into one to three gzip members first, then damages
// the result or not, so that our inflater's loop (growth, members, cap, truncation) is what gets
// explored. Input: a control byte, then the payload, split evenly between the members.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "trellutils/gunzip.h"

namespace {

std::string gzipMember(const std::string& text, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, uLong(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t control = data[0];
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t members = 1 + control % 3;
  const int level = (control >> 2) % 10;
  // A cap below, at or above the total, and a damaged stream now and then.
  const size_t caps[] = {0, 1, payload.size() / 2, payload.size(), payload.size() + 1, 1 << 20};
  const size_t cap = caps[(control >> 4) % 6];
  const bool damage = (control & 0x80) != 0;

  std::string gz;
  size_t per = payload.size() / members + 1;
  for (size_t m = 0; m < members; ++m) {
    size_t from = std::min(payload.size(), m * per);
    gz += gzipMember(payload.substr(from, per), level);
  }
  if (damage && !gz.empty()) {
    // Cut the stream at a point the payload picks, or flip a byte there.
    size_t at = payload.empty() ? 0 : uint8_t(payload[0]) * gz.size() / 256;
    if (payload.size() > 1 && (payload[1] & 1))
      gz[at] = char(gz[at] ^ 0x5A);
    else
      gz.resize(at);
  }

  std::string out = "stale";
  bool ok = trell::gunzipString(gz, out, cap);
  if (out.size() > cap) std::abort();
  if (!ok && !out.empty()) std::abort();
  if (!damage) {
    // An intact stream decodes to the payload exactly when it fits the cap.
    if (ok != (payload.size() <= cap)) std::abort();
    if (ok && out != payload) std::abort();
  } else if (ok && out.size() > payload.size()) {
    std::abort();
  }
  return 0;
}

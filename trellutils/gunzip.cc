#include "trellutils/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace trell {

namespace {

constexpr size_t kOutputPiece = 64 * 1024;

}  // namespace

struct GunzipStream::State {
  z_stream zs{};
  bool ready = false;
  // A member ended: more input starts the next one.
  bool memberEnded = false;
  char out[kOutputPiece];
};

GunzipStream::GunzipStream(uint64_t maxOutput) : state(std::make_unique<State>()), cap(maxOutput) {
  // 31: gzip wrapper only; a zlib or raw-deflate body is not ours to guess at.
  state->ready = inflateInit2(&state->zs, 31) == Z_OK;
}

GunzipStream::~GunzipStream() {
  if (state->ready) inflateEnd(&state->zs);
}

GunzipStream::Status GunzipStream::feed(const char* data, size_t size, const Sink& sink) {
  if (!state->ready) return last = Status::kDamaged;
  if (last == Status::kDamaged || last == Status::kTooLarge || last == Status::kStopped) {
    return last;
  }
  z_stream& zs = state->zs;
  size_t consumed = 0;
  for (;;) {
    const size_t inLeft = size - consumed;
    if (inLeft > 0 && state->memberEnded) {
      // Another member after the end of one: the same body goes on.
      if (inflateReset(&zs) != Z_OK) return last = Status::kDamaged;
      state->memberEnded = false;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + consumed));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(state->out);
    zs.avail_out = kOutputPiece;
    const uInt inBefore = zs.avail_in;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    consumed += inBefore - zs.avail_in;
    const size_t piece = kOutputPiece - zs.avail_out;
    if (piece > 0) {
      if (cap != 0 && piece > cap - produced) return last = Status::kTooLarge;
      produced += piece;
      if (!sink(state->out, piece)) return last = Status::kStopped;
    }
    if (rc == Z_STREAM_END) {
      state->memberEnded = true;
      last = Status::kEnded;
      if (consumed == size) return last;
      continue;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0)) {
      // More output may be waiting, or more input to take.
      if (consumed < size || zs.avail_out == 0) continue;
      return last = Status::kMore;
    }
    // Z_BUF_ERROR with room left: every input byte is in and the member has not ended.
    if (rc == Z_BUF_ERROR && consumed == size) return last = Status::kMore;
    return last = Status::kDamaged;
  }
}

bool gunzipString(const std::string& in, std::string& out, size_t maxOutput) {
  out.clear();
  if (in.empty()) return true;
  std::string inflated;
  // A cap of 0 lets nothing out; the stream's own 0 means no cap.
  GunzipStream stream(maxOutput);
  const GunzipStream::Status status =
      stream.feed(in.data(), in.size(), [&inflated, maxOutput](const char* data, size_t size) {
        if (maxOutput == 0) return false;
        inflated.append(data, size);
        return true;
      });
  if (status != GunzipStream::Status::kEnded) return false;
  out.swap(inflated);
  return true;
}

}  // namespace trell

// Inflates gzip-encoded bodies: whole in memory, or as a stream handed out piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace trell {

// Default bound on the inflated size: a small compressed body must not be able to exhaust
// memory (a "gzip bomb").
constexpr size_t kGunzipDefaultMaxOutput = 64u * 1024 * 1024;

// True with the decoded bytes in `out`. False, with `out` empty, when the input is not a
// complete gzip stream (damaged, truncated, or another wrapper) or when it would inflate to
// more than `maxOutput` bytes. An empty input is an empty output.
bool gunzipString(const std::string& in, std::string& out,
                  size_t maxOutput = kGunzipDefaultMaxOutput);

// A gzip stream inflated as its bytes come, into a small buffer of its own: memory stays the
// same whatever the ratio, and the output never passes its cap. Concatenated members form one
// body.
class GunzipStream {
 public:
  enum class Status {
    kMore,      // all input taken; the stream goes on
    kEnded,     // all input taken, and it ended at the end of a member
    kDamaged,   // not a gzip stream, or damaged
    kTooLarge,  // the output would pass the cap
    kStopped,   // the sink refused a piece
  };
  // Takes each piece of output as it comes; false stops the inflation.
  using Sink = std::function<bool(const char* data, size_t size)>;

  // maxOutput 0: no cap.
  explicit GunzipStream(uint64_t maxOutput);
  ~GunzipStream();
  GunzipStream(const GunzipStream&) = delete;
  GunzipStream& operator=(const GunzipStream&) = delete;

  // Inflates the next input bytes. After kDamaged, kTooLarge or kStopped nothing more is taken.
  Status feed(const char* data, size_t size, const Sink& sink);
  uint64_t outputBytes() const { return produced; }

 private:
  struct State;
  std::unique_ptr<State> state;
  uint64_t cap;
  uint64_t produced = 0;
  Status last = Status::kMore;
};

}  // namespace trell

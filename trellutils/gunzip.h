// Inflates a gzip-encoded body held whole in memory.
#pragma once

#include <cstddef>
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

}  // namespace trell

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trell {

// The length of the well-formed sequence at s[i] and its code point; 0 when there is none (a
// stray or missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp);

bool isValidUtf8(const std::string& s);

// Whether a code point changes how a line reads without showing itself: C0 and C1 controls,
// DEL, the line and paragraph separators, and the format characters (bidi overrides and
// isolates, zero-width characters, the byte-order mark, tags).
bool isHiddenControl(uint32_t cp);

}  // namespace trell

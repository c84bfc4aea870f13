// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trell {

// The length of the well-formed sequence at s[i] and its code point; 0 when there is none (a
// stray or missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t decodeUtf8(const std::string& s, size_t i, uint32_t& cp);

bool isValidUtf8(const std::string& s);

}  // namespace trell

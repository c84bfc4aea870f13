// GUID text from libuuid.
#pragma once

#include <string>

namespace platform {

// A new random GUID: 36 characters, upper-case hexadecimal in groups 8-4-4-4-12, no braces.
std::string newGuidText();

}  // namespace platform

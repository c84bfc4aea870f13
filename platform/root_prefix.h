// Every system path (special folders, work folders, pipe folder, lock keys) is resolved under
// one root prefix, so tests and the demo never touch the real system. Empty means "/".
#pragma once

#include <string>

namespace platform {

// What a process exits with when its TRELL_ROOT may not be used (-1).
inline constexpr int kRefusedPrefixExit = 255;

// The prefix, read once from TRELL_ROOT; "" when unset. A value that may not be used (the
// prefix or a folder above it is not root's alone, though a sticky temporary folder may stand
// above it; a component is a link or not in its plain form; it lies under /proc) ends the
// process at once with kRefusedPrefixExit and a line on standard error: a run never falls back
// to the real system. Never ends with '/'.
const std::string& rootPrefix();

// The prefix a TRELL_ROOT value gives ("" with why set when it may not be used).
std::string usablePrefix(const char* value, std::string& why);

// The prefix followed by an absolute system path ("/tmp" -> "<root>/tmp").
std::string underRoot(const std::string& absolutePath);

}  // namespace platform

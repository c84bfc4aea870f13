// Every system path (special folders, work folders, pipe folder, lock keys) is resolved under
// one root prefix, so tests and the demo never touch the real system. Empty means "/".
#pragma once

#include <string>

namespace platform {

// The prefix, read once from TRELL_ROOT; "" when unset, and when the prefix or a folder above
// it is not root's alone (a sticky temporary folder may stand above it), when a component is a
// link or not in its plain form, or when it lies under /proc. Never ends with '/'.
const std::string& rootPrefix();

// The prefix a TRELL_ROOT value gives ("" with why set when it may not be used).
std::string usablePrefix(const char* value, std::string& why);

// The prefix followed by an absolute system path ("/tmp" -> "<root>/tmp").
std::string underRoot(const std::string& absolutePath);

}  // namespace platform

// Every system path (special folders, work folders, pipe folder, lock keys) is resolved under
// one root prefix, so tests and the demo never touch the real system. Empty means "/".
#pragma once

#include <string>

namespace platform {

// The prefix, read once from TRELL_ROOT; "" when unset. Never ends with '/'.
const std::string& rootPrefix();

// The prefix followed by an absolute system path ("/tmp" -> "<root>/tmp").
std::string underRoot(const std::string& absolutePath);

}  // namespace platform

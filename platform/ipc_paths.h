// Folders of the cross-process channels, resolved under the root prefix.
#pragma once

#include <string>

namespace platform {

// Where the named-pipe pairs live ("/tmp" on a real system). Created when a root prefix is set
// and the folder is missing.
std::string pipeFolder();

// The folder whose inode keys the System V lock sets ("/tmp" on a real system).
std::string lockKeyFolder();

}  // namespace platform

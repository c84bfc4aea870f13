// Folders of the cross-process channels, resolved under the root prefix.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Where the named-pipe pairs live ("/tmp" on a real system). Created when a root prefix is set
// and the folder is missing.
std::string pipeFolder();

// The folder whose inode keys the System V lock sets ("/tmp" on a real system).
std::string lockKeyFolder();

// The folder of root's own locks ("/run/trell" on a real system), made 0700 when missing: a
// descriptor of it, or -1 with `why` set when it, or a folder above it, is not root's alone.
int openRootLockFolder(std::string& why);

// The System V key of an existing file and a project id (-1 when the file cannot be examined):
// ftok's on a real system. Under a root prefix ftok's key would keep only 16 bits of the inode,
// and the folders of roots made one after another share them often enough for two roots to
// share a lock; there the whole device and inode numbers are mixed into the key instead.
key_t ipcKey(const std::string& path, int projectId);

}  // namespace platform

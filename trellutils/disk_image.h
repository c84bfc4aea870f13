// Attaches disk images read-only at a chosen mount point and detaches them, by running the
// disk-image tool.
#pragma once

#include <string>

#include "trellutils/logger.h"

namespace trell {

// The disk-image tool installed beside this program's executable.
std::string defaultDiskImageToolPath();

// Tilde expansion, then no "." or ".." components and no redundant separators.
std::string standardizePath(const std::string& path);

namespace FileUtils {

// True when `actualMountPoint` ends non-empty. An image that is already attached elsewhere is
// found through the tool's report; `attachedHere` tells whether this call attached it.
bool AttachDiskImage(const std::string& imagePath, const std::string& mountPoint,
                     std::string& actualMountPoint, bool& attachedHere, AbstractLogger* logger);
bool AttachDiskImage(const std::string& imagePath, const std::string& mountPoint,
                     std::string& actualMountPoint, bool& attachedHere, AbstractLogger* logger,
                     const std::string& toolPath);

// True when the tool ended with status 0.
bool DetachDiskImage(const std::string& mountPoint, AbstractLogger* logger);
bool DetachDiskImage(const std::string& mountPoint, AbstractLogger* logger,
                     const std::string& toolPath);

}  // namespace FileUtils

}  // namespace trell

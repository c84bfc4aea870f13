// Reads the "CFBundleVersion" that a library carries in its embedded property list: the
// "__info_plist" section of segment "__TEXT" of a Mach-O file, or the ELF section of that name
// in the Linux libraries this program loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trellutils/logger.h"

namespace trell {

namespace FileUtils {

// `version` holds major, minor, patch, build; parts missing from the text keep their value.
bool GetDynamicLibraryVersion(const std::string& path, int (&version)[4], AbstractLogger* logger);
bool GetUniversalDynamicLibraryVersion(const std::string& path, int (&version)[4],
                                       AbstractLogger* logger);

}  // namespace FileUtils

namespace library_version {

enum class ImageKind { kUniversal, kThin32, kElf, kOther };

// The kind of image from its first bytes.
ImageKind classify(const uint8_t* data, size_t size);

// The "CFBundleVersion" text of an image held in memory; false when the image is not read.
// Every offset, count and size is checked against `size`.
bool versionTextOfThin32(const uint8_t* data, size_t size, std::string& text);
bool versionTextOfElf(const uint8_t* data, size_t size, std::string& text);
bool versionTextOfUniversal(const uint8_t* data, size_t size, std::string& text,
                            AbstractLogger* logger);

}  // namespace library_version

}  // namespace trell

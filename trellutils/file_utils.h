// Paths, folders, files and the machine's well-known folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trell {

class AbstractLogger;

// out = path with the extension of its last component replaced by extension (appended as
// given, so a caller that wants a dot passes it). Dots in folder names are left alone.
void changeFileExtension(std::string& out, const std::string& path, const std::string& extension);

}  // namespace trell

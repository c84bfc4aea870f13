// Path pieces the package manager's states share.
#pragma once

#include <string>

namespace tovin {
namespace PackageDownloadManager {

// folder + "/" + name.
std::string joinPath(const std::string& folder, const std::string& name);
// What follows the last slash; the whole text when there is none.
std::string afterLastSlash(const std::string& text);

}  // namespace PackageDownloadManager
}  // namespace tovin

/*
 * Decides whether a library copy may be used by comparing its version with that of the installed
 * library. jexNotOlderThanInstalled reads both versions, taking the installed path from
 * installedJexLibraryPath, and puts the reason for a refusal in `why`.
 */
#include "app/library_rules.h"

#include "trellutils/file_utils.h"
#include "trellutils/library_version.h"

std::string jexVersionText(const trell::VersionParts& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

// Only builds the path; whether a library stands there is for the caller to check.
std::string installedJexLibraryPath() {
  std::string path;
  if (!trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::DesktopCommon, path))
    return "";
  trell::FileUtils::AppendPathComponent(path, "Core");
  trell::FileUtils::AppendPathComponent(path, "TovinJex.dylib");
  return path;
}

bool jexNotOlderThanInstalled(const std::string& checkedCopy, trell::VersionParts& version,
                              trell::AbstractLogger* logger, std::string& why) {
  version = {0, 0, 0, 0};
  if (!trell::FileUtils::GetDynamicLibraryVersion(checkedCopy, version, logger)) {
    why = "Jex version could not be read from " + checkedCopy;
    return false;
  }
  trell::VersionParts installed = {0, 0, 0, 0};
  const std::string installedPath = installedJexLibraryPath();
  if (!installedPath.empty() && trell::FileUtils::FileExists(installedPath) &&
      !trell::FileUtils::GetDynamicLibraryVersion(installedPath, installed, logger)) {
    installed = {0, 0, 0, 0};
  }
  if (trell::compareVersions(version, installed) < 0) {
    why = "Jex " + jexVersionText(version) + " is older than the installed " +
          jexVersionText(installed) + ": refused";
    return false;
  }
  return true;
}

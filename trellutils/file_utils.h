// Paths, folders, files and the machine's well-known folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trell {

class AbstractLogger;

// Ids of FileUtils::GetSpecialFolderPath; the gaps are ids that name no folder.
enum class SpecialFolderId : int {
  LocalApplications = 0,
  LocalApplicationSupport = 2,  // 3 is the same folder
  Home = 9,
  ConsoleUserDocuments = 10,
  ConsoleUserApplicationSupport = 12,
  LocalSharedData = 13,
  Temp = 15,
  AppBundle = 16,
  AppBundleParent = 17,
  LocalTovin = 18,
  ConsoleUserTovin = 19,
  SharedTovin = 20,
  LocalTrell = 21,
  ConsoleUserTrell = 22,
  SharedTrell = 23,
  LarkspanUtilities = 24,
  LocalMarlo = 25,
  ConsoleUserMarlo = 26,
  KivRefs = 27,
  VqoRefs = 28,
  DesktopCommon = 29,
  NimbrelUtilities = 30,
  LocalPreferences = 31,
  ConsoleUserLogs = 32,
};

namespace FileUtils {

// Folder domains and folder types of FindFolder.
constexpr int kLocalDomain = -32765;
constexpr int kUserDomain = -32763;
constexpr uint32_t fourCharCode(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
         (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}
constexpr uint32_t kApplicationsFolderType = fourCharCode("apps");
constexpr uint32_t kApplicationSupportFolderType = fourCharCode("asup");
constexpr uint32_t kDocumentsFolderType = fourCharCode("docs");
constexpr uint32_t kSharedDataFolderType = fourCharCode("sdat");
constexpr uint32_t kPreferencesFolderType = fourCharCode("pref");
constexpr uint32_t kHomeFolderType = fourCharCode("root");
constexpr uint32_t kUtilitiesFolderType = fourCharCode("uti\xC4");

// The path of a well-known folder; false (out untouched) for an id that names none or when
// the folder cannot be found or made.
bool GetSpecialFolderPath(int id, std::string& out);
inline bool GetSpecialFolderPath(SpecialFolderId id, std::string& out) {
  return GetSpecialFolderPath(static_cast<int>(id), out);
}
// The folder of a type in a domain (the user domain is the effective user's), made when
// missing; false when there is none.
bool FindFolder(int domain, uint32_t folderType, std::string& out);
// The program's bundle, or its executable when it does not sit in one.
void GetApplicationBundlePath(std::string& out);
// The console user's application support folder + "/Tovin"; false (out untouched) when the
// console user or the folder cannot be found.
bool GetConsoleUserTovinFolder(std::string& out);

bool RemoveTrailingSlashes(std::string& path);
bool RemoveLastPathComponent(std::string& path);
bool AppendPathComponent(std::string& path, const std::string& component);
bool GetLastPathComponent(const std::string& path, std::string& out);

bool FileExists(const std::string& path);
// A folder, or a link to one.
bool IsFolder(const std::string& path);
bool FileExistsIsFolder(const std::string& path, bool& isFolder);
// Reads a UTF-8 text file, or a UTF-16 one, into UTF-8.
bool ReadFile(const std::string& path, std::string& out);
// Replaces the file as a whole (written beside it, then renamed into place).
bool WriteFile(const std::string& path, const std::string& content);
bool DeleteFile(const std::string& path);
bool FindFiles(const std::string& folder, const std::string& extension,
               std::vector<std::string>& out, bool recursive);

bool CreateDirectory(const std::string& path, bool shouldSetPermission,
                     AbstractLogger* logger = nullptr);
bool CreateDirectoryEx(const std::string& path, AbstractLogger* logger, bool shouldSetPermission);
void FindExistingParent(std::string& out, const std::string& path);
bool DeleteDirectory(const std::string& path, std::string& errorText, bool recursive, bool ignored,
                     AbstractLogger* logger, bool logSuccess);
bool DeleteDirectory(const std::string& path, bool recursive, bool ignored, AbstractLogger* logger,
                     bool logSuccess);
bool CopyFile(const std::string& source, const std::string& destination, bool overwrite,
              int ignored1, int ignored2, AbstractLogger* logger);

// A work folder of a run: "<parent>/<stem>-xxxxxx", made exclusively (mode 0700) and locked
// (flock) for as long as `lockFd` stays open, which the caller closes only once the folder is
// gone. It is made under a hidden name and locked before it takes its own, so a sweep of the
// folders killed runs left (which takes only what it can lock) never takes it for one. False,
// with errno set, when it could not be made.
bool CreateLockedWorkFolder(const std::string& parent, const std::string& stem, std::string& path,
                            int& lockFd);

}  // namespace FileUtils

// out = path with the extension of its last component replaced by extension (appended as
// given, so a caller that wants a dot passes it). Dots in folder names are left alone.
void changeFileExtension(std::string& out, const std::string& path, const std::string& extension);

}  // namespace trell

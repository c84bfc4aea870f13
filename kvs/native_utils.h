// Small platform helpers of the stored-settings library: paths, per-user folders, files and
// Base64. Native strings are UTF-8 std::string on this platform.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kvs {

using NativeString = std::string;

bool utilNativeStringToString(const NativeString& native, std::string& out);
bool utilStringToNativeString(const char* text, NativeString& out);
bool utilIntToString(int value, std::string& out);

// Creates the folder and its missing parents. Components are created one by one relative to
// their parent's descriptor and opened with O_NOFOLLOW, so a symbolic link planted anywhere in
// the part being created (or at the path itself) is never followed; group and world never get
// write access. With an owner or group given, every folder created and the final folder are
// handed to them.
bool utilCreateDirectoryPath(const char* path, uid_t owner = static_cast<uid_t>(-1),
                             gid_t group = static_cast<gid_t>(-1), mode_t mode = 0775);
bool utilIsRegularFileAtPath(const char* path);
bool utilDeleteFileIfExitsAtPath(const char* path);
bool utilEncodeDataInBase64(const unsigned char* data, size_t length, std::string& out);

// Folders, all resolved under the root prefix.
bool utilGetUserHomeFolder(std::string& out);
bool utilGetUserAppDataFolder(std::string& out);
bool utilGetConsoleUserHomeFolder(std::string& out);
bool utilGetTovinAppDataFolder(std::string& out);
// The console user: the one who asked for elevation when we run as root, else the real user.
bool utilGetConsoleUserIds(uid_t& uid, gid_t& gid);

// Creates the console user's logs folder (the log file target's default folder) for that
// user, mode 0700.
bool utilCreateConsoleUserLogsFolder();

bool utilRemoveLastPathComponent(std::string& path);
// Narrows an existing regular file (never a link's target) to its owner: 0600.
int setFileAttributesToDefault(const char* path);

}  // namespace kvs

// File-system utilities of the download engine. They log through the engine logger and report
// failures as false with an error code (errno, or ERROR_BAD_PATH_NAME for a missing path).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dle {

bool createLocalFile(const std::string& path, int& error);
// Grows (or cuts) the file to size bytes. On failure the file is deleted.
bool extendFile(const std::string& path, int& error, uint64_t size);
bool deleteFile(const std::string& path, int& error);
bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);
bool createDirectory(const std::string& path, int& error);
bool removeDirectory(const std::string& path, int& error);
bool renameFile(const std::string& to, const std::string& from, int& error);
// Written to a temporary name beside path, then renamed over it.
bool writeDataToFile(const std::string& path, const std::string& bytes);

// 1 quota known (available set), 0 no quota in force, -1 error.
int getQuotaSize(const std::string& path, uint64_t& available);
bool hasEnoughDiskSpace(const std::string& path, uint64_t needed, bool& flag);

bool parseUnsigned64(const char* text, size_t length, uint64_t& value);
void formatUnsigned64(uint64_t value, std::string& text);
void parseInt(const char* text, int& value);
size_t textLength(const char* text);
bool copyText(const std::string& source, std::string& destination);
bool copyText(std::string& destination, const std::string& source);

// The effective user's home folder, under the root prefix.
void currentUserHomeFolder(std::string& path);
// The console user's home folder, under the root prefix; no change of the process's uid.
bool consoleUserHomeFolder(std::string& path);

}  // namespace dle

// Logging of the package download manager through the process-wide log target.
#pragma once

namespace tovin {
namespace PackageDownloadManager {

inline constexpr const char* kPdmCategory = "PackageDownloadManager";
inline constexpr const char* kWorkflowCategory = "PDMWorkflowManager";

// Level as in trell::LogLevel; dropped while no logger is set.
void pdmLog(int level, const char* category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace PackageDownloadManager
}  // namespace tovin

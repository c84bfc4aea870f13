// What the applications-list and library steps share.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "trellutils/logger.h"

// The package service knows this program by this client id, sent as "x-api-key".
inline constexpr char kClientIdHeader[] = "x-api-key";
// The largest library package accepted, far above any real one.
inline constexpr uint64_t kMaxLibraryPackageBytes = uint64_t{256} << 20;
inline constexpr char kClientId[] = "QRVTM_P7_4";

// printf-style lines through a logger that may not exist yet (a workflow manager that was not
// initialised logs nothing).
inline void libraryLog(trell::Logger* logger, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void libraryLog(trell::Logger* logger, int level, const char* format, ...) {
  if (!logger) return;
  va_list args;
  va_start(args, format);
  logger->logV(level, "", "", format, args);
  va_end(args);
}

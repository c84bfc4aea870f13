/*
 * Turns printf-style calls into records for LoggingCore. The level methods and log() capture their
 * arguments in a va_list and pass it to logV, which adds the strings stored at construction and
 * calls dispatch with the text still unformatted. utilsLog serves callers that may have no logger
 * and falls back on the two process-wide hooks, which start out null.
 */
#include "trellutils/logger.h"

#include "trellutils/logging_core.h"

namespace trell {

TrellUtilsLogCallback g_trellUtilsLogCallback = nullptr;
AbstractLogger* g_trellUtilsLogger = nullptr;

namespace {
// A std::string cannot be built from a null pointer, so null becomes empty text.
const char* orEmpty(const char* s) { return s ? s : ""; }
}  // namespace

Logger::Logger(const char* channelName, const char* ctx, const char* ar, const char* prod,
               const char* comp)
    : core(LoggingCore::instance()),
      context(orEmpty(ctx)),
      area(orEmpty(ar)),
      product(orEmpty(prod)),
      component(orEmpty(comp)),
      channel(orEmpty(channelName)) {}

Logger::Logger(const char* channelName) : Logger(channelName, nullptr, nullptr, nullptr, nullptr) {}

// A macro because va_start must run inside the variadic function itself and name its last fixed
// parameter, which has to be called format here. A null format returns before va_start, so no
// va_end is owed.
#define TRELL_FORWARD(levelValue, cat)       \
  do {                                       \
    if (!format) return;                     \
    va_list args;                            \
    va_start(args, format);                  \
    logV(levelValue, cat, "", format, args); \
    va_end(args);                            \
  } while (0)

void Logger::trace(const char* format, ...) { TRELL_FORWARD(kLogTrace, ""); }
void Logger::debug(const char* format, ...) { TRELL_FORWARD(kLogDebug, ""); }
void Logger::info(const char* format, ...) { TRELL_FORWARD(kLogInfo, ""); }
void Logger::warn(const char* category, const char* format, ...) {
  TRELL_FORWARD(kLogWarn, orEmpty(category));
}
void Logger::error(const char* category, const char* format, ...) {
  TRELL_FORWARD(kLogError, orEmpty(category));
}
void Logger::fatal(const char* category, const char* format, ...) {
  TRELL_FORWARD(kLogFatal, orEmpty(category));
}
#undef TRELL_FORWARD

void Logger::log(int level, const char* category, const char* subCategory, const char* format,
                 ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  logV(level, orEmpty(category), orEmpty(subCategory), format, args);
  va_end(args);
}

void Logger::logV(int level, const char* category, const char* subCategory, const char* format,
                  va_list args) {
  core->dispatch(channel.c_str(), level, context.c_str(), area.c_str(), product.c_str(),
                 component.c_str(), category, subCategory, format, args, 0);
}

void utilsLog(AbstractLogger* logger, int level, const char* component, const char* format, ...) {
  if (!format) return;
  AbstractLogger* target = logger ? logger : g_trellUtilsLogger;
  va_list args;
  va_start(args, format);
  // The callback wins over the global logger, but neither is used when the caller brought a
  // logger.
  if (logger == nullptr && g_trellUtilsLogCallback) {
    // The callback is variadic, so hand it the finished text.
    char buf[4096];
    // Text beyond 4095 characters is cut, as the last byte holds the terminator.
    vsnprintf(buf, sizeof(buf), format, args);
    g_trellUtilsLogCallback(level, "TrellUtils", component, "", "", "%s", buf);
  } else if (target) {
    target->logV(level, "", component, format, args);
  }
  va_end(args);
}

}  // namespace trell

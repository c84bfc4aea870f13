// Logger front: every component logs through its own trell::Logger, which hands the
// unformatted record to the LoggingCore for its channel.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace trell {

class LoggingCore;

enum LogLevel : int {
  kLogTrace = 10,
  kLogDebug = 20,
  kLogInfo = 30,
  kLogWarn = 40,
  kLogError = 50,
  kLogFatal = 60,
  kLogNone = 70,
};

// No virtual destructor on purpose: the creator deletes a logger through its concrete type.
class AbstractLogger {
 public:
  virtual void trace(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void debug(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void info(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void warn(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void error(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void fatal(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void log(int level, const char* category, const char* subCategory, const char* format,
                   ...) __attribute__((format(printf, 5, 6))) = 0;
  virtual void logV(int level, const char* category, const char* subCategory, const char* format,
                    va_list args) __attribute__((format(printf, 5, 0))) = 0;

 protected:
  ~AbstractLogger() = default;
};

class Logger : public AbstractLogger {
 public:
  Logger(const char* channel, const char* context, const char* area, const char* product,
         const char* component);
  explicit Logger(const char* channel);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Virtual: components derive their own loggers and owners hold them as trell::Logger.
  virtual ~Logger() = default;

  void trace(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void warn(const char* category, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void error(const char* category, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void fatal(const char* category, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void log(int level, const char* category, const char* subCategory, const char* format,
           ...) override __attribute__((format(printf, 5, 6)));
  void logV(int level, const char* category, const char* subCategory, const char* format,
            va_list args) override __attribute__((format(printf, 5, 0)));

  const std::string& getChannel() const { return channel; }

 protected:
  LoggingCore* core;
  std::string context;
  std::string area;
  std::string product;
  std::string component;
  std::string channel;
};

// TrellUtils log hook: used by shared operations whose caller passed no logger. Nothing in the
// installer sets these, so such records are dropped; tests may set them.
using TrellUtilsLogCallback = void (*)(int level, const char* module, const char* component,
                                       const char* s1, const char* s2, const char* format, ...);
extern TrellUtilsLogCallback g_trellUtilsLogCallback;
extern AbstractLogger* g_trellUtilsLogger;

// How every TrellUtils operation logs: through the caller's logger with an empty category and
// the component name as sub-category, else through the hook.
void utilsLog(AbstractLogger* logger, int level, const char* component, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace trell

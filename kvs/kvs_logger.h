// The stored-settings library's own logger: channel "JYZ", file "Marlo.log" in the console
// user's logs folder, every line written under a System V semaphore shared by all processes of
// that user (under the log file's own lock where no set can be had).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "trellutils/logger.h"

namespace trell {
class LogTargetDefault;
}

namespace kvs {

class LogSemaphoreLock {
 public:
  // A writer that cannot get the lock within this time drops its line instead of hanging: a
  // stuck holder must not stall the store.
  static constexpr int kAcquireTimeoutMs = 2000;

  LogSemaphoreLock() = default;
  LogSemaphoreLock(const LogSemaphoreLock&) = delete;
  LogSemaphoreLock& operator=(const LogSemaphoreLock&) = delete;
  ~LogSemaphoreLock();

  bool open(const char* path, int projectId);
  bool acquire();
  bool release();
  bool close();
  bool initLogLock();

  int getSemId() const { return semid.load(); }
  bool isHeld() const { return held.load(); }
  // Whether the set under the key was found unusable (another user's, or never set up and
  // not ours to remove): this lock then serialises only this process's writers.
  bool foundForeignSet() const { return foreign.load(); }
  // Why open found no set to use (the kernel refused one, say); empty otherwise. Read once
  // open has returned.
  const std::string& refusalText() const { return refusal; }

 private:
  std::string refusal;

  std::atomic<int> semid{-1};
  std::atomic<bool> held{false};
  std::atomic<bool> foreign{false};
  bool privateSet = false;
};

inline constexpr int kLogLockProjectId = 0x7FFFFF9B;
inline constexpr const char* kLogChannel = "JYZ";
inline constexpr const char* kLogFileName = "Marlo.log";
inline constexpr const char* kBuildVersion = "10.0.0.99";

class Logger : public trell::Logger {
 public:
  static Logger& instance();

  Logger();
  ~Logger();

  void setVerbosity(int verbosity, const char* product, const char* context);

  void log10(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void log20(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void log30(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void log40(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void log50(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void log60(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

  void write(int level, const char* context, const char* area, const char* product,
             const char* component, const char* category, const char* subCategory,
             const char* text);

  bool isLevelEnabled(int level) const;

 private:
  void writeLevel(int level, const char* tag, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

  std::mutex fieldsMutex;  // guards the base's context and product strings
  // Serialises the target's level changes with the lines written through it in this process
  // (the semaphore orders them, but only the kernel knows that).
  std::mutex targetMutex;
  trell::LogTargetDefault* target = nullptr;
  LogSemaphoreLock* lock = nullptr;
  // Levels 10, 20, ... 60. Set by setVerbosity on one thread, read by writers on any thread.
  std::atomic<bool> enabled[6] = {};
};

// The short form the store's sources use.
inline Logger& log() { return Logger::instance(); }

}  // namespace kvs

// Log targets: filter records by level, format one line each and append it to a log file
// shared by several processes.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <string>

namespace trell {

// Name of a level in the log line ("TRACE" ... "NONE", "ALL" for any other number).
const char* logLevelName(int level);

class LogTargetBase {
 public:
  LogTargetBase();
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  virtual bool openStream(std::fstream& stream) = 0;
  virtual ~LogTargetBase();
  virtual bool open() = 0;
  virtual bool close() = 0;
  virtual bool write(int level, const char* context, const char* area, const char* product,
                     const char* component, const char* category, const char* subCategory,
                     const char* format, va_list args, uint64_t timeMs)
      __attribute__((format(printf, 9, 0))) = 0;

  bool setName(const char* newName);
  const std::string& getName() const { return name; }
  int getLevel() const { return level; }
  void setLevel(int asked);
  bool setLogFile(const char* file, const char* folder);
  const std::string& getPath() const { return path; }
  const std::string& getFileName() const { return fileName; }

  void addRef();
  void release();
  int getRefCount();

 protected:
  std::string name;
  std::string separator = " | ";
  std::string fileName = "Trell.log";
  std::string path;
  int level = 30;
  std::fstream stream;
  bool enabled = true;
  bool opened = false;
  int refCount = 0;
  pthread_mutex_t refMutex;
};

// The System V semaphore set that serialises writers of one log file across processes.
struct LogFileLock {
  int semId = -1;
};

class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(const char* channel);
  ~LogTargetDefault() override;

  bool openStream(std::fstream& stream) override;
  bool open() override;
  bool close() override;
  bool write(int level, const char* context, const char* area, const char* product,
             const char* component, const char* category, const char* subCategory,
             const char* format, va_list args, uint64_t timeMs) override
      __attribute__((format(printf, 9, 0)));

 protected:
  LogFileLock* fileLock = nullptr;
  bool logThreadId = true;
  int lastRollCheckSecond = 0;
  int currentSecond = 0;
};

// The console user's logs folder, created when missing.
bool getDefaultLogFolder(std::string& out);

}  // namespace trell

// Log targets: filter records by level, format one line each and append it to a log file
// shared by several processes.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace trell {

class LogFileLock;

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
  // A record whose text is written as it stands (no formatting, no cut). By default the text
  // goes through write as "%s".
  virtual bool writeText(int level, const char* context, const char* area, const char* product,
                         const char* component, const char* category, const char* subCategory,
                         const char* text, uint64_t timeMs);

  bool setName(const char* newName);
  const std::string& getName() const { return name; }
  int getLevel() const { return level; }
  // Sets the threshold, lowered by a switch file ("<log name>.trace"/".debug", "jyz.trace",
  // "jyz.debug") in the default log folder.
  void setLevel(int asked);
  // Chooses the file (a bare name) and its folder (empty: the default log folder).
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

// The file-writing target: one text file in the console user's logs folder, shared by every
// process that logs into it, copied away and emptied when it reaches kRollOverSize. The file is
// opened as every file in a place another user can write is (guarded_open.h): a FIFO, a link or
// a file of somebody else's at its name means a run without this log, said on standard error.
// A log whose size is far past the roll-over size, or whose blocks show most of it was never
// written, is emptied without a copy: a copy costs what the data is, not what a size claims.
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
  bool writeText(int level, const char* context, const char* area, const char* product,
                 const char* component, const char* category, const char* subCategory,
                 const char* text, uint64_t timeMs) override;

  static constexpr int64_t kRollOverSize = 10 * 1024 * 1024;
  static constexpr int kRollCheckSeconds = 3600;
  static constexpr int kLockProjectId = 11;

 protected:
  // Copies a full file to its dated name beside it (under a partial name until complete) and
  // empties it; true when the file is under the size or was rolled and reopened.
  bool checkRollOver();
  std::string makeRollOverName() const;
  void rollOverNameParts(const std::string& file, std::string& stem, std::string& ext) const;
  // The log file reached through the folder descriptor the stream was opened in, so that later
  // operations on it never resolve the folders again; `path` before the first open.
  std::string heldPath() const;
  std::string formatLine(int level, const char* context, const char* area, const char* product,
                         const char* component, const char* category, const char* subCategory,
                         const char* message, uint64_t timeMs);
  bool writeMessage(int level, const char* context, const char* area, const char* product,
                    const char* component, const char* category, const char* subCategory,
                    const char* format, va_list* args, uint64_t timeMs);

  LogFileLock* fileLock = nullptr;
  bool logThreadId = true;
  int lastRollCheckSecond = 0;
  int currentSecond = 0;
  std::string lockPath;          // the file the lock is keyed on
  std::string loggedLockNotice;  // the lock's notice last written to the file
  int folderFd = -1;             // the folder the open stream's file is in
  // Whose that folder is, and who gets the files made in it (the roll-over copies).
  std::optional<uid_t> folderUser;
  std::optional<std::pair<uid_t, gid_t>> folderHandTo;
  std::string refusedPath;  // the file last refused, said once on standard error
  // The semaphore serialises processes; this orders the threads of ours in a way the
  // tools that check for data races can see.
  std::mutex writeMutex;
};

// Whether log lines carry the thread id on a system of that name and version: all but
// macOS 10.5 and earlier.
bool wantsThreadIdColumn(const char* systemName, int major, int minor);

// The console user's logs folder, created (owned by that user) when missing.
bool getDefaultLogFolder(std::string& out);

}  // namespace trell

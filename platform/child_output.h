// A child's standard output and error, read on a thread of their own and handed on a line at a
// time: control characters become '?', a line is cut at kMaxLine bytes, and past kMaxTaken bytes
// the rest is read and dropped, so the child never stalls on a full pipe and never floods the
// reader's log.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace platform {

class ChildOutput {
 public:
  static constexpr size_t kMaxLine = 1024;
  static constexpr size_t kMaxTaken = 64 * 1024;

  // `onLine` takes each line; `onDropped` is told once when the bound is reached. Both run on
  // the reading thread.
  ChildOutput(std::function<void(const std::string& line)> onLine, std::function<void()> onDropped);
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // Makes the pipe; false with errno.
  bool open();
  // For the child's standard output and error.
  int writeEnd() const { return write_; }
  // Once the child has its copy of the write end: ours is closed and the reading starts.
  void start();
  // Waits up to `graceMs` for the output to end (every writer gone), then stops reading.
  void stop(int graceMs);

 private:
  void closeWriteEnd();
  void readLoop();
  void take(const std::string& line);

  const std::function<void(const std::string&)> onLine_;
  const std::function<void()> onDropped_;
  int read_ = -1;
  int write_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  size_t taken_ = 0;
  bool dropped_ = false;
};

}  // namespace platform

// SIGINT, SIGTERM and SIGHUP turned into a byte on a pipe: the first signal writes its number
// there for whoever watches the read end; a second one ends the process at once, whatever any
// thread is doing.
#pragma once

namespace platform {

// One at a time per process: the signal handlers are process-wide.
class StopSignalPipe {
 public:
  // Makes the pipe and installs the handlers.
  StopSignalPipe();
  // Puts the earlier handlers back and closes the pipe.
  ~StopSignalPipe();
  StopSignalPipe(const StopSignalPipe&) = delete;
  StopSignalPipe& operator=(const StopSignalPipe&) = delete;

  bool ok() const { return installed_; }
  // Readable once a first signal came, or wake() was called.
  int readFd() const;
  // Reads one byte: the first signal's number, 0 after wake() or a failed read.
  int take();
  // Lets a reader blocked in take() go with 0.
  void wake();

 private:
  bool installed_ = false;
};

}  // namespace platform

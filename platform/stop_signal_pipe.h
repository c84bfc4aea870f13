// SIGINT, SIGTERM and SIGHUP turned into a byte on a pipe: the first signal writes its number
// there for whoever watches the read end; a second one ends the process at once, whatever any
// thread is doing.
#pragma once

namespace platform {

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread and in every thread it starts from
// then on. Called first thing in main: a signal that comes before the handlers exist waits for
// them, instead of ending the process by its default action half-way through its start.
void holdStopSignals();
// Lets the calling thread take them again. A StopSignalPipe does so once its handlers are in
// place; a run that makes none (a role with nothing to cancel) does so itself.
void releaseStopSignals();

// One at a time per process: the signal handlers are process-wide.
class StopSignalPipe {
 public:
  // Makes the pipe, installs the handlers and lets the calling thread take the signals, one
  // held back since the start included.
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

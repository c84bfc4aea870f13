// SIGINT, SIGTERM and SIGHUP during a run cancel it as Cancel does, so that its locks and work
// folders go with it; a second signal ends it at once. A watcher thread hands the first one over.
#pragma once

#include <functional>
#include <thread>

#include "platform/stop_signal_pipe.h"

class StopSignalThread {
 public:
  // `onFirst` runs on the watcher thread with the first signal's number.
  explicit StopSignalThread(std::function<void(int signalNumber)> onFirst);
  // Ends the watcher before what it calls goes; a signal from here on is only counted, and a
  // second one still ends the process at once.
  void stopWatching();
  ~StopSignalThread();
  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

 private:
  platform::StopSignalPipe pipe_;
  std::thread watcher_;
};

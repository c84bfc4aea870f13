// SIGINT, SIGTERM and SIGHUP during a run cancel it as Cancel does, so that its locks and work
// folders go with it; a second signal ends it at once. A watcher thread hands the first one over.
//
// Several may exist at once: the run's own from its very start, and one of whatever step cancels
// the run later (the silent loop, the window). The first signal goes to the latest one still
// watching with a handler; one that comes while none is waits for the next one made, so a
// signal during the start (while the logs are opened, say) still cancels the run.
#pragma once

#include <functional>

class StopSignalThread {
 public:
  // `onFirst` runs on the watcher thread with the first signal's number; an empty one only
  // holds the handlers in place and the signal for a later handler.
  explicit StopSignalThread(std::function<void(int signalNumber)> onFirst);
  // From here on this one's handler is not called (one running is waited for); a first signal
  // goes to an earlier one still watching, or is only counted, and a second one still ends the
  // process at once.
  void stopWatching();
  // The last one to go puts the earlier handlers back.
  ~StopSignalThread();
  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

 private:
  std::function<void(int)> onFirst_;
};

// SIGINT, SIGTERM and SIGHUP for a run whose main thread runs the GLib main loop (the windowed
// run).
// The first of them is handed to the loop, so that the run ends there as a Cancel would; a
// second one ends the process at once, whatever any thread is doing.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// One at a time per process: the signal handlers are process-wide.
class StopSignalWatch {
 public:
  // Installs the handlers; `onFirst` runs on the main loop with the first signal's number.
  explicit StopSignalWatch(std::function<void(int signalNumber)> onFirst);
  // Puts the earlier handlers back.
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

  bool ok() const;
  // Once the loop has ended: a first signal is only counted from here on (the run is already
  // ending), while a second one still ends the process at once.
  void detach();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform

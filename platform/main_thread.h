// Runs work on the main thread, the one that owns GLib's default main context and runs the
// window's main loop. Other threads post work there and may wait for it to be done.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class MainThreadDispatcher {
 public:
  // The calling thread becomes the main thread.
  MainThreadDispatcher();
  // Shuts down; posted work that has not run yet never runs.
  ~MainThreadDispatcher();
  MainThreadDispatcher(const MainThreadDispatcher&) = delete;
  MainThreadDispatcher& operator=(const MainThreadDispatcher&) = delete;

  bool isMainThread() const;

  // Queues `work` for the main loop and returns at once; work runs in the order it was posted.
  void post(std::function<void()> work);

  // Runs `work` on the main thread and returns when it is done: inline when called there
  // (waiting for ourselves would never end). True when the work ran; false when the dispatcher
  // was shut down before it could, in which case it never runs.
  bool postAndWait(std::function<void()> work);

  // From now on no posted work runs and every waiting caller, present or future, returns at
  // once. Called on the way out so that no thread stays blocked on a main loop that has ended.
  void shutdown();
  bool isShutDown() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform

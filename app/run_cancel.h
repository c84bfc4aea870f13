// A cancel is final. Once the run has taken one (a signal, the window's Cancel or quit answer, the
// window's loss, a window that never shows), no later step installs, launches or asks.
//
// Every step that starts work (the library's load, the install, the helper, the launch) marks
// it started here first, and the mark and a cancel are taken under one lock: a cancel either
// comes before the mark, and the work never starts, or after it, and goes to the work itself
// (the install's answer word). The run's code is decided here too, under the same lock: a
// cancel makes it 215 while it is still 0, unless the install completed, which makes it 0 for
// good. Every wait of the workflow thread returns on a cancel: those that sleep on a condition
// of their own are woken through onTake.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class RunCancel {
 public:
  enum class Work : unsigned { LibraryLoad = 1, Install = 2, Helper = 4, Launch = 8 };

  // `code`: the run's exit code word (the session's last install status).
  explicit RunCancel(std::atomic<int>& code);
  RunCancel(const RunCancel&) = delete;
  RunCancel& operator=(const RunCancel&) = delete;

  // Takes the cancel and wakes every waiter; false when it was taken before.
  bool take();
  bool taken() const;
  // Marks `work` started unless the cancel came first; false then, and the work must not start.
  bool start(Work work);
  bool started(Work work) const;
  // The install completed: the run's code is 0, and no later cancel changes it.
  void completeInstall();
  bool installCompleted() const;

  // `wake` runs once the cancel is taken (at once when it already is) while the registration
  // lives; the end of the registration waits for a call under way. `wake` must be quick and
  // must not call back into this object.
  class Registration {
   public:
    Registration() = default;
    Registration(RunCancel* owner, uint64_t id) : owner_(owner), id_(id) {}
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    RunCancel* owner_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onTake(std::function<void()> wake);

 private:
  static constexpr unsigned kCancelled = 1u << 8;
  static constexpr unsigned kInstalled = 1u << 9;

  void remove(uint64_t id);

  std::atomic<int>& code_;
  mutable std::mutex mutex_;
  // The cancel, the completed install and the marks of the work started; written under mutex_.
  std::atomic<unsigned> word_{0};
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> wakers_;
};

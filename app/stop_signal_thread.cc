#include "app/stop_signal_thread.h"

StopSignalThread::StopSignalThread(std::function<void(int)> onFirst) {
  if (!pipe_.ok()) return;
  watcher_ = std::thread([this, onFirst = std::move(onFirst)] {
    const int signalNumber = pipe_.take();
    if (signalNumber != 0) onFirst(signalNumber);
  });
}

void StopSignalThread::stopWatching() {
  if (!watcher_.joinable()) return;
  pipe_.wake();
  watcher_.join();
}

StopSignalThread::~StopSignalThread() { stopWatching(); }

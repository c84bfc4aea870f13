#include "platform/stop_signals.h"

#include <glib-unix.h>

#include "platform/stop_signal_pipe.h"

namespace platform {

struct StopSignalWatch::State {
  std::function<void(int)> onFirst;
  StopSignalPipe pipe;
  unsigned sourceId = 0;
};

namespace {

gboolean onPipeReadable(gint, GIOCondition, gpointer data) {
  auto* state = static_cast<StopSignalWatch::State*>(data);
  const int signalNumber = state->pipe.take();
  // Only one first signal: the source has done its work.
  state->sourceId = 0;
  if (signalNumber != 0 && state->onFirst) state->onFirst(signalNumber);
  return G_SOURCE_REMOVE;
}

}  // namespace

StopSignalWatch::StopSignalWatch(std::function<void(int)> onFirst)
    : state_(std::make_unique<State>()) {
  state_->onFirst = std::move(onFirst);
  if (!state_->pipe.ok()) return;
  // Dispatched by whichever loop runs on the default context, modal dialogs' loops included.
  state_->sourceId = g_unix_fd_add(state_->pipe.readFd(), G_IO_IN, onPipeReadable, state_.get());
}

bool StopSignalWatch::ok() const { return state_->pipe.ok(); }

void StopSignalWatch::detach() {
  if (state_->sourceId != 0) g_source_remove(state_->sourceId);
  state_->sourceId = 0;
}

StopSignalWatch::~StopSignalWatch() { detach(); }

}  // namespace platform

#include "platform/stop_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

int gPipe[2] = {-1, -1};
std::atomic<int> gSeen{0};
struct sigaction gPreviousInt {};
struct sigaction gPreviousTerm {};

void onWatchedStopSignal(int signalNumber) {
  if (gSeen.fetch_add(1) > 0) {
    // The second one is not asked twice: it ends the process at once.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    return;
  }
  const int saved = errno;
  const char byte = static_cast<char>(signalNumber);
  if (write(gPipe[1], &byte, 1) < 0) {
    // Nobody can be told: nothing else is safe to do here.
  }
  errno = saved;
}

}  // namespace

struct StopSignalWatch::State {
  std::function<void(int)> onFirst;
  unsigned sourceId = 0;
  bool installed = false;
};

namespace {

gboolean onPipeReadable(gint fd, GIOCondition, gpointer data) {
  auto* state = static_cast<StopSignalWatch::State*>(data);
  char byte = 0;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  // Only one first signal: the source has done its work.
  state->sourceId = 0;
  if (byte != 0 && state->onFirst) state->onFirst(byte);
  return G_SOURCE_REMOVE;
}

}  // namespace

StopSignalWatch::StopSignalWatch(std::function<void(int)> onFirst)
    : state_(std::make_unique<State>()) {
  state_->onFirst = std::move(onFirst);
  if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    gPipe[0] = gPipe[1] = -1;
    return;
  }
  gSeen = 0;
  // Dispatched by whichever loop runs on the default context, modal dialogs' loops included.
  state_->sourceId = g_unix_fd_add(gPipe[0], G_IO_IN, onPipeReadable, state_.get());
  struct sigaction action {};
  action.sa_handler = onWatchedStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &gPreviousInt);
  sigaction(SIGTERM, &action, &gPreviousTerm);
  state_->installed = true;
}

bool StopSignalWatch::ok() const { return state_->installed; }

void StopSignalWatch::detach() {
  if (state_->sourceId != 0) g_source_remove(state_->sourceId);
  state_->sourceId = 0;
}

StopSignalWatch::~StopSignalWatch() {
  detach();
  if (state_->installed) {
    sigaction(SIGINT, &gPreviousInt, nullptr);
    sigaction(SIGTERM, &gPreviousTerm, nullptr);
  }
  for (int& fd : gPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace platform

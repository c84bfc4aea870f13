#include "platform/stop_signal_pipe.h"

#include <fcntl.h>
#include <pthread.h>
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
// A closed terminal or SSH session hangs up: that ends a run as the others do.
struct sigaction gPreviousHup {};

void onStopSignal(int signalNumber) {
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

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void holdStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void releaseStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignalPipe::StopSignalPipe() {
  if (pipe2(gPipe, O_CLOEXEC) != 0) {
    gPipe[0] = gPipe[1] = -1;
    // Without handlers the signals act as they always do.
    releaseStopSignals();
    return;
  }
  gSeen = 0;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &gPreviousInt);
  sigaction(SIGTERM, &action, &gPreviousTerm);
  sigaction(SIGHUP, &action, &gPreviousHup);
  installed_ = true;
  releaseStopSignals();
}

StopSignalPipe::~StopSignalPipe() {
  if (installed_) {
    sigaction(SIGINT, &gPreviousInt, nullptr);
    sigaction(SIGTERM, &gPreviousTerm, nullptr);
    sigaction(SIGHUP, &gPreviousHup, nullptr);
  }
  for (int& fd : gPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int StopSignalPipe::readFd() const { return gPipe[0]; }

int StopSignalPipe::take() {
  char byte = 0;
  while (read(gPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return static_cast<unsigned char>(byte);
}

void StopSignalPipe::wake() {
  const char none = 0;
  if (write(gPipe[1], &none, 1) < 0) {
    // A full pipe already holds a byte that wakes the reader.
  }
}

}  // namespace platform

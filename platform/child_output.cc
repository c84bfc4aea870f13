/*
 * Drains a child process's pipe on a background thread and turns the bytes into lines for a
 * callback. The calls go open, then start once the child has the write end, then stop; the
 * destructor runs stop(0) and closes whatever is left. An eventfd wakes the reading thread out of
 * poll, and an atomic flag tells stop that the reading has ended.
 */
#include "platform/child_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

namespace platform {

ChildOutput::ChildOutput(std::function<void(const std::string&)> onLine,
                         std::function<void()> onDropped)
    : onLine_(std::move(onLine)), onDropped_(std::move(onDropped)) {}

ChildOutput::~ChildOutput() {
  stop(0);
  closeWriteEnd();
  if (read_ >= 0) close(read_);
  if (wake_ >= 0) close(wake_);
}

bool ChildOutput::open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_ = fds[0];
  write_ = fds[1];
  wake_ = eventfd(0, EFD_CLOEXEC);
  return wake_ >= 0;
}

void ChildOutput::closeWriteEnd() {
  if (write_ >= 0) close(write_);
  write_ = -1;
}

void ChildOutput::start() {
  // Our own write end must go, or the pipe would never reach end of file after the child exits.
  closeWriteEnd();
  thread_ = std::thread([this] { readLoop(); });
}

void ChildOutput::stop(int graceMs) {
  if (!thread_.joinable()) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (!ended_.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  thread_.join();
}

void ChildOutput::readLoop() {
  std::string line;
  bool cut = false;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{read_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Told to stop: one more read takes what is there, however much a writer that is still
    // alive (one that left the child's group) keeps sending.
    const bool stopping = (fds[1].revents & POLLIN) != 0;
    // Nothing to take while stopping: leaving here avoids a read that would block.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && stopping) break;
    const ssize_t n = read(read_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and do not pass for control
      // characters.
      const unsigned char c = static_cast<unsigned char>(buffer[i]);
      if (c == '\n') {
        if (!line.empty() || cut) take(line);
        line.clear();
        cut = false;
      } else if (line.size() < kMaxLine) {
        line.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
      } else {
        cut = true;
      }
    }
    if (stopping) break;
  }
  if (!line.empty()) take(line);
  close(read_);
  read_ = -1;
  ended_ = true;
}

void ChildOutput::take(const std::string& line) {
  // Checked before adding, so the total may overshoot: at 65535 a 1024-byte line still passes and
  // makes it 66560.
  if (taken_ >= kMaxTaken) {
    if (!dropped_ && onDropped_) onDropped_();
    dropped_ = true;
    return;
  }
  taken_ += line.size() + 1;
  if (onLine_) onLine_(line);
}

}  // namespace platform

/*
 * Launches a tool, collects its output through a pipe if asked, then reaps it and sorts the ending
 * into exited, signalled or neither. Reading comes first and waiting second, both measured against
 * one deadline set after the launch. A caller must look at `started` and `exited` before trusting
 * the exit status or the output.
 */
#include "platform/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/process.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever".
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// How often a wait asks whether it should stop.
constexpr int kStopCheckMs = 20;

bool stopAsked(const ToolOptions& options) { return options.stop && options.stop(); }

}  // namespace

ToolRun runTool(const std::string& path, const std::vector<std::string>& args,
                const ToolOptions& options) {
  ToolRun run;
  int pipeFds[2] = {-1, -1};
  if (options.captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return run;

  ChildStreams streams;
  streams.inputFromNull = true;
  if (options.captureOutput) streams.outputTo = pipeFds[1];
  streams.errorsToNull = options.discardErrors;
  pid_t pid = -1;
  int error = 0;
  bool spawned = spawnProcess(path, args, streams, pid, error);
  // Our copy of the write end must go, or the read below would never see end of file after the
  // child exits.
  if (options.captureOutput) ::close(pipeFds[1]);
  if (!spawned) {
    if (options.captureOutput) ::close(pipeFds[0]);
    return run;
  }
  run.started = true;
  const Clock::time_point deadline = Clock::now() + options.timeout;

  bool overflow = false;
  if (options.captureOutput) {
    char buffer[8192];
    while (true) {
      pollfd p{pipeFds[0], POLLIN, 0};
      const int left = msLeft(deadline);
      // With a stop callback the wait is sliced: 50 ms left gives polls of 20, 20 and about 10 ms.
      int ready = poll(&p, 1, options.stop ? std::min(left, kStopCheckMs) : left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && left > 0 && !stopAsked(options)) continue;
      if (ready <= 0) break;  // the deadline, or a stop
      ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Checked before appending, so the output never exceeds the limit: at a limit of 10000, 8192
      // bytes held and 4096 more read, the second piece is dropped whole.
      if (run.output.size() + static_cast<size_t>(n) > options.outputLimit) {
        overflow = true;
        break;
      }
      run.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }

  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return run;
    if (msLeft(deadline) == 0 || stopAsked(options)) {
      // The child is not reaped yet, so its pid cannot belong to another process. The blocking
      // wait then leaves no zombie, and returning here keeps `signal` at 0, which tells our kill
      // from a signal of other origin.
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Output cut short is not the tool's answer.
  if (WIFEXITED(status) && !overflow) {
    run.exited = true;
    run.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace platform

// Runs one of our helper tools (the signer tool, the disk-image tool) as a child process with
// an argument vector, never a shell, and waits for it within a bound.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct ToolRun {
  bool started = false;  // the program could be launched
  bool exited = false;   // it ended by itself (not by a signal, not killed at the deadline)
  int exitStatus = -1;   // its exit status when `exited`
  int signal = 0;        // the signal that ended it (not our deadline's kill), else 0
  std::string output;    // its standard output, when asked for
};

struct ToolOptions {
  bool captureOutput = false;  // otherwise standard output is inherited
  bool discardErrors = false;  // otherwise standard error is inherited
  std::chrono::milliseconds timeout{60000};
  size_t outputLimit = 16 * 1024 * 1024;
  // Asked while the tool runs: true ends the wait as the deadline would (a cancelled run).
  std::function<bool()> stop;
};

// `args` excludes the program itself, which is passed as argv[0]. A child still running at the
// deadline, or when `stop` says so, is killed and reported as not exited.
ToolRun runTool(const std::string& path, const std::vector<std::string>& args,
                const ToolOptions& options);

}  // namespace platform

// The progress window of a root run lives in a process of the console user's, never in this one:
// root loads no GUI toolkit, so nothing the user's display offers (its settings manager's
// modules, its accessibility bus, translations) ever runs as root.
//
// Root starts the window program (beside the installer in its bundle) as the console user
// (window_user.h), with a clean environment and one end of a socket pair made before the start,
// so there is no name to squat or guess; its output goes to the run's log (platform/
// child_output.h). The workflow drives it through RemoteWindow (remote_window.h) and starts with
// the window program, not once its window is up.
//
// The cancel path: a signal (the watcher below), the window's quit answer or its loss take the
// run's cancel (run_cancel.h), which wakes every wait on the window; the step that waited finds
// the cancel taken and starts nothing. A window that never comes up is lost as well: the run
// ends what it began as a cancel would, and with -1.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_user.h"

class QarSessionProxy;
class ViewMediator;

struct WindowProcessRun {
  QarSessionProxy* session = nullptr;
  ViewMediator* mediator = nullptr;
  // As the in-process window had them: the workflow's start, the exit code read at the end, the
  // facade's destruction (joins the workflow's threads).
  std::function<bool()> startWorkflow;
  std::function<int()> exitCode;
  std::function<void()> destroyFacade;
  // The first SIGINT or SIGTERM; a second one ends the process at once.
  std::function<void(int signalNumber)> cancelOnSignal;
  // The window went away, broke its protocol or never came up while the run goes on.
  std::function<void()> cancelOnWindowLoss;
  std::string program;  // the window program
  platform::ConsoleUser user;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
  // The uid whose server the display was decided on (WindowUser): the window shows only on a
  // connection to that user's server, and is a window that cannot show otherwise.
  std::optional<uid_t> displayServer;
  int startTimeoutMs = 180000;  // until the window is up
  // For a window that came up to end after the close, before it is killed; one that never came
  // up has nothing to show and is killed at once.
  int exitGraceMs = 15000;
};

// Starts the window process, runs the workflow with it and ends both. The exit code; -1 with
// "Cannot show the installer window: ..." on standard error when the window cannot be shown.
int runWindowProcess(const WindowProcessRun& run);

// The entry's windowed run, over the application facade: the window program from this
// program's own folder, run as the console user.
int runFacadeWindowProcess(int argc, const char** argv);

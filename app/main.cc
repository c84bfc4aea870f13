// The installer program: everything happens in the entry function. An interactive elevated run
// shows its window through a program of the console user's (window_process.h): this one loads no
// GUI toolkit.
#include <unistd.h>

#include "app/elevated_relaunch.h"
#include "app/entry.h"
#include "app/window_process.h"
#include "platform/root_prefix.h"
#include "platform/stop_signal_pipe.h"

int main(int argc, char** argv) {
  // Before anything else: a stop signal from here on waits for the run's handler, which ends the
  // run with 215 and its line, never by the default action half-way through the start.
  platform::holdStopSignals();
  EntrySeams seams;
  // Before anything reads the environment: the root prefix is read once.
  argc = takeElevatedEnvironment(argc, argv, geteuid() == 0, &seams.droppedLocaleSettings,
                                 &seams.handedOverDisplay);
  // Read before anything is made: a prefix that may not be used ends the run here.
  platform::rootPrefix();
  seams.runWindow = runFacadeWindowProcess;
  return qarMain(argc, const_cast<const char**>(argv), seams);
}

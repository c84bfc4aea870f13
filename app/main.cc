// The installer program: everything happens in the entry function. An interactive elevated run
// shows its window through a program of the console user's (window_process.h): this one loads no
// GUI toolkit.
#include <unistd.h>

#include "app/elevated_relaunch.h"
#include "app/entry.h"
#include "app/window_process.h"

int main(int argc, char** argv) {
  EntrySeams seams;
  // Before anything reads the environment: the root prefix is read once.
  argc = takeElevatedEnvironment(argc, argv, geteuid() == 0, &seams.droppedLocaleSettings);
  seams.runWindow = runFacadeWindowProcess;
  return qarMain(argc, const_cast<const char**>(argv), seams);
}

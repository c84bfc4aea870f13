// The installer program: everything happens in the entry function; the window runs the
// interactive elevated run.
#include <unistd.h>

#include "app/elevated_relaunch.h"
#include "app/entry.h"
#include "window/app_controller.h"

int main(int argc, char** argv) {
  EntrySeams seams;
  // Before anything reads the environment: the root prefix is read once.
  argc = takeElevatedEnvironment(argc, argv, geteuid() == 0, &seams.droppedLocaleSettings);
  seams.runWindow = window::runFacadeWindow;
  return qarMain(argc, const_cast<const char**>(argv), seams);
}

// The download engine's own logger: channel "ZUR", file "DLM.log" in the console user's logs.
#pragma once

#include <sys/types.h>

#include <string>

#include "trellutils/logger.h"

namespace dle {

// The logger; set up on first use and again after a tear-down.
trell::Logger* getEngineLogger();
// The short form the engine's sources use.
inline trell::Logger* log() { return getEngineLogger(); }
void setUpEngineLogger();
void tearDownEngineLogger();

// One line for a download that waits on a silent server: the file, how long, and at what stage,
// so that a run held by it says why while it waits.
void logNoData(const std::string& fileName, long seconds, const char* stage);
// The download stops: its server sent nothing too often.
void logServerDead(const std::string& fileName);

// The user's logs folder of the special-folder table below home, + "/Nimbrel/Hxa/TovinDownload".
std::string engineLogFolder(const std::string& home);

// Creates the engine log folder below home. Every component is opened without following
// symbolic links; when owner is given (root acting for a console user) the folders we create,
// and the product folders that belong to root, are handed to that user through their open
// descriptors, mode 0755. Returns false when a component is a link or cannot be made.
struct LogFolderOwner {
  bool known = false;
  uid_t uid = 0;
  gid_t gid = 0;
};
bool prepareEngineLogFolder(const std::string& home, const LogFolderOwner& owner);

}  // namespace dle

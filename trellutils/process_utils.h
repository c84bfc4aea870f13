// Starting the programs the installer hands over to.
#pragma once

#include <string>
#include <vector>

#include "trellutils/logger.h"

namespace trell {

class ProcessUtils {
 public:
  // True when the program was started. With waitForExit, blocks until it ends and stores its
  // exit status. With bringToFront the program is opened as a new application and the call
  // returns at once: the wait flag then plays no part.
  static bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                            bool waitForExit, int* exitStatus, bool bringToFront,
                            AbstractLogger* logger);
};

}  // namespace trell

// Stand-ins for what other branches provide; each fails until the real one is merged.
#include <string>
#include <vector>

#include "trellutils/logger.h"

bool pendingSpawnAsConsoleUser(const std::string& path, const std::vector<std::string>&) {
  trell::Logger logger("Qar", "", "Hxa", "Qar", "AppController");
  logger.error("", "Cannot start %s as the console user", path.c_str());
  return false;
}

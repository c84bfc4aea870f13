/*
 * Hands printf-style messages to the one logger that the process-wide target holds. Each call
 * loads the logger pointer once, so a logger being replaced must outlive the calls that already
 * loaded it.
 */
#include "packagedownload/pdm_log.h"

#include <cstdarg>

#include "packagedownload/package_download.h"
#include "trellutils/logger.h"

namespace tovin {
namespace PackageDownloadManager {

PdmLogTarget* getPdmLogTarget() {
  static PdmLogTarget target;
  return &target;
}

void setPdmLogTarget(PdmLogTarget* target, trell::Logger* logger, const std::string& name) {
  if (!target) return;
  {
    std::lock_guard<std::mutex> lock(target->nameMutex);
    target->name = name;
  }
  // Stored last and atomically; a null logger switches logging off.
  target->logger.store(logger);
}

void pdmLog(int level, const char* category, const char* format, ...) {
  trell::Logger* logger = getPdmLogTarget()->logger.load();
  if (!logger || !format) return;
  va_list args;
  va_start(args, format);
  logger->logV(level, category ? category : "", "", format, args);
  va_end(args);
}

}  // namespace PackageDownloadManager
}  // namespace tovin

// The applications list as the package service (or the media) hands it over, read in every
// install mode that reads it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"

namespace {

// mkstemp creates the file and writes the chosen name over the X's in pattern; the descriptor is
// closed because only the path is needed.
std::string scratchFile() {
  const char* root = std::getenv("TRELL_ROOT");
  std::string pattern = std::string(root ? root : "") + "/tmp";
  ::mkdir(pattern.c_str(), 0700);
  pattern += "/applications-fuzz-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one process keeps a single scratch file and refills it for each input.
  static const std::string path = scratchFile();
  {
    // The enclosing block closes the stream, flushing the bytes to disk before the parser opens
    // the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  QarSessionProxy session;
  session.productInfo.kivUrl = "https://kiv.invalid/m.xml";
  WorkflowManager manager;
  manager.sessionRecord = &session;
  // Both modes share one manager and session, so the second parse starts from whatever state the
  // first left.
  for (int mode : {InstallMode::Legacy, InstallMode::Esd}) {
    session.installMode = mode;
    if (manager.parseApplicationsXml(path) && manager.selfApplicationDoc) {
      std::string version;
      manager.selfApplicationDoc->stringValueForXQuery(
          "/application/packageSets/packageSet/packages/package/version", version);
    }
  }
  return 0;
}

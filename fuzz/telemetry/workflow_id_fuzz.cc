// The workflow-id file holds whatever was left there: the id read from it always has the
// fixed length and printable characters, and an event stamped with it still serialises.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "telemetry/evs_client.h"
#include "telemetry/hosted_event.h"

namespace {

std::string scratchFile() {
  const char* root = std::getenv("TRELL_ROOT");
  std::string folder = std::string(root ? root : "") + "/tmp";
  ::mkdir(std::string(root ? root : "/tmp").c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  return folder + "/workflow-id-fuzz-" + std::to_string(getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size && ::write(fd, data, size) != ssize_t(size)) std::abort();
  ::close(fd);
  std::string id = readOrCreateWorkflowId(path);
  if (id.size() != 38) std::abort();
  for (char c : id)
    if (c < 0x20 || c > 0x7E) std::abort();

  EVSFramework::HostedEvent event;
  event.eventGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  event.eventCode = "42";
  std::string document;
  (void)stampAndWrapEvent(
      event, "QAR", [&] { return id; }, document);
  return 0;
}

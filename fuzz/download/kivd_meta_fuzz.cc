// Feeds arbitrary bytes to the resume meta file reader as a file on disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "download/kivd_file_manager.h"
#include "fuzz/support/scratch.h"

// Parses the input first as a headers block in memory, then writes it to a scratch file and reads
// it back through the file manager. The only explicit check is on accepted counter values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> facts;
  dle::KivDFileManager::parseHeadersBlock(reinterpret_cast<const char*>(data), size, facts);

  static const std::string path = fuzzsupport::scratchPath("kivd_meta_fuzz");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);

  dle::KivDFileManager meta;
  if (meta.init(path)) {
    // The result is ignored, so the headers and counters are read even when the header is
    // rejected.
    meta.isValidHeader();
    facts.clear();
    meta.readHeaders(facts);
    // The division rounds down; the extra two slots ask for counters beyond what the input could
    // hold, up to the 4096 cap.
    const uint32_t slots = static_cast<uint32_t>(size / dle::kKivDCounterLength) + 2;
    for (uint32_t i = 0; i < slots && i < 4096; ++i) {
      uint32_t value = 0;
      if (meta.readSegmentCount(i, value, 0x400000) && value > 0x400000) __builtin_trap();
    }
  }
  unlink(path.c_str());
  return 0;
}

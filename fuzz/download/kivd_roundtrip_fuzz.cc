// Whatever facts a download records, the meta file gives them back unchanged: the ETag comes from
// a server and the URL from the package service, so any text may reach the block. Input: pairs of
// a length byte and that many bytes, alternately a key and its value; a counter slot to write
// before the block comes from the first byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "download/kivd_file_manager.h"
#include "fuzz/support/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t lastIndex = data[0] % 8;
  std::map<std::string, std::string> facts;
  std::string key;
  bool haveKey = false;
  for (size_t at = 1; at < size;) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    std::string text(reinterpret_cast<const char*>(data + at + 1), length);
    at += 1 + length;
    if (haveKey)
      facts[key] = text;
    else
      key = text;
    haveKey = !haveKey;
  }

  const std::string block = dle::KivDFileManager::buildHeadersBlock(facts);
  std::map<std::string, std::string> parsed;
  if (!dle::KivDFileManager::parseHeadersBlock(block.data(), block.size(), parsed) ||
      parsed != facts) {
    __builtin_trap();
  }

  static const std::string path = fuzzsupport::scratchPath("kivd_roundtrip_fuzz");
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  close(fd);
  dle::KivDFileManager meta;
  if (meta.init(path) && meta.writeKivDMetaInfoString() &&
      meta.writeSegmentCount(lastIndex / 2, 12345) && meta.writeHeadersBlock(facts, lastIndex)) {
    std::map<std::string, std::string> read;
    if (!meta.isValidHeader() || !meta.readHeaders(read) || read != facts) __builtin_trap();
  }
  meta.close();
  unlink(path.c_str());
  return 0;
}

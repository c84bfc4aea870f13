// Downloaded ZIP archives: unpacked into a fresh folder, which must hold everything written.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "trellutils/unzip_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const char* root = std::getenv("TRELL_ROOT");
  fs::path work = fs::path(root ? root : "/tmp") / ("unzip-fuzz." + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "tmp");
  fs::path archive = work / "in.zip";
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Bounded as the package code bounds it: a bomb must never fill the disk.
  const uint64_t cap = std::max<uint64_t>(1u << 20, 64 * static_cast<uint64_t>(size));
  {
    trell::UnzipHandler handler;
    handler.setMaxUnpackedSize(cap);
    (void)handler.Extract(archive.c_str(), (work / "out").c_str(), false, -1);
  }
  uint64_t unpacked = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(work / "out", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) unpacked += it->file_size(ec);
  }
  if (unpacked > cap) std::abort();
  // An entry that climbed out of out/ would land beside it.
  bool escaped = false;
  for (const auto& e : fs::directory_iterator(work)) {
    const std::string name = e.path().filename().string();
    if (name != "in.zip" && name != "out" && name != "tmp") escaped = true;
  }
  fs::remove_all(work);
  if (escaped) std::abort();
  return 0;
}

// Downloaded ZIP archives: unpacked into a fresh folder, which must hold everything written.
#include <unistd.h>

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
  {
    trell::UnzipHandler handler;
    (void)handler.Extract(archive.c_str(), (work / "out").c_str(), false, -1);
  }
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

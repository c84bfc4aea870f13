// Feeds arbitrary text to the asset factory as an asset node, and runs the actions of the asset
// it accepts. Input: the node, then, after a NUL, the bytes of the downloaded file, which a ZIP
// asset unpacks and a disk-image asset tries to attach. No disk-image tool lies beside this
// program, so an image is never mounted: a hostile image would be the kernel's to read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/support/scratch.h"
#include "packagedownload/package_assets.h"

namespace pdm = tovin::PackageDownloadManager;
namespace fs = std::filesystem;

namespace {

const fs::path& workFolder() {
  static const fs::path folder = [] {
    fs::path dir = fuzzsupport::scratchPath("asset_node_fuzz");
    fs::create_directories(dir);
    return dir;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string node = input.substr(0, nul);
  pdm::AssetFactory factory;
  std::unique_ptr<pdm::AssetBase> asset(factory.createAsset(node, "http://127.0.0.1/base/"));
  if (!asset) return 0;
  int type = 0;
  int status = 0;
  if (asset->getAssetType() == pdm::kAssetTypeBinary) {
    // Its actions touch no file.
    asset->executeActions(type, status);
    asset->executeActions(type, status);
    return 0;
  }

  const fs::path archive = workFolder() / "asset";
  const fs::path destination = workFolder() / "out";
  std::error_code ec;
  fs::remove_all(destination, ec);
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      << (nul == std::string::npos ? std::string() : input.substr(nul + 1));
  asset->setPaths(archive.string(), destination.string());
  asset->executeActions(type, status);
  auto* compressed = dynamic_cast<pdm::CompressedAssetBase*>(asset.get());
  if (!compressed) __builtin_trap();
  compressed->extract();
  // Whatever the archive names, nothing lands beside the destination.
  for (const fs::directory_entry& entry : fs::directory_iterator(workFolder())) {
    if (entry.path() != archive && entry.path() != destination) __builtin_trap();
  }
  fs::remove_all(destination, ec);
  return 0;
}

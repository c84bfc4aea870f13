// Feeds arbitrary text to the asset factory as an asset node, and runs the actions of a binary
// asset it accepts (which touch no file).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "packagedownload/package_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tovin::PackageDownloadManager::AssetFactory factory;
  std::unique_ptr<tovin::PackageDownloadManager::AssetBase> asset(
      factory.createAsset(text, "http://127.0.0.1/base/"));
  if (asset && asset->getAssetType() == tovin::PackageDownloadManager::kAssetTypeBinary) {
    int type = 0;
    int status = 0;
    asset->executeActions(type, status);
    asset->executeActions(type, status);
  }
  return 0;
}

// The manifest and validation-data steps of a package download, run on the documents as the
// service would send them. Input: the manifest, a NUL, then the validation data. Whatever they
// say, a step either moves on or fails the run, and the asset file it settles on lies inside
// the download folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support/scratch.h"
#include "packagedownload/pdm_instance.h"
#include "packagedownload/pdm_package_states.h"

namespace pdm = tovin::PackageDownloadManager;

namespace {

const std::string& downloadFolder() {
  static const std::string folder = [] {
    std::string dir = fuzzsupport::scratchPath("manifest_steps_fuzz");
    std::filesystem::create_directories(dir);
    return dir;
  }();
  return folder;
}

// A step ends in one of two ways: it moved the workflow on, or it failed the run.
bool settled(const pdm::PdmInstance& instance, uint32_t indexBefore) {
  const bool movedOn = instance.iterator.index == indexBefore + 1;
  const bool failed = instance.statusCopy().statusBits == pdm::kPdmFailed;
  return movedOn != failed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string manifest = input.substr(0, nul);
  const std::string validation = nul == std::string::npos ? "" : input.substr(nul + 1);

  pdm::PdmInstance instance;
  pdm::PdmContext& c = instance.context;
  c.initData.operationType = pdm::ProvidedManifest;
  c.initData.assetBaseUrl = "http://127.0.0.1/base/";
  c.initData.operationLocation = downloadFolder() + "/out";
  c.manifestXml = manifest;
  c.downloadFolder = downloadFolder();
  c.baseUrl = "http://127.0.0.1/base/";
  instance.setRunStatus(pdm::kPdmRunning);

  pdm::PDMWorkflowManager manager;
  pdm::handleParseAssetManifest(manager, &instance);
  if (!settled(instance, 0)) __builtin_trap();
  if (instance.iterator.index == 0) return 0;
  if (!c.asset || c.assetUrl != c.asset->getAssetUrl()) __builtin_trap();

  c.validationDataPath = downloadFolder() + "/validation.xml";
  std::ofstream(c.validationDataPath, std::ios::binary | std::ios::trunc) << validation;
  pdm::handleParseAssetValidation(manager, &instance);
  if (!settled(instance, 1)) __builtin_trap();
  if (instance.iterator.index == 2) {
    // The asset's file name came from the service: it must stay a name inside the folder.
    const std::filesystem::path asset(c.assetPath);
    if (asset.parent_path() != c.downloadFolder || c.asset->getLocalPath() != c.assetPath ||
        !c.validator || c.validator->getTotalSize() != c.asset->getAssetSize()) {
      __builtin_trap();
    }
  }
  return 0;
}

// The workflow states of a manifest-described package: the manifest and validation-data
// downloads, reading both, the test of an asset already on disk and the asset's actions.
#pragma once

#include <string>

#include "download/segment_validator.h"

namespace tovin {
namespace PackageDownloadManager {

class PdmInstance;
class PDMWorkflowManager;

void handleDownloadAssetManifest(PDMWorkflowManager& manager, PdmInstance* instance);
void handleParseAssetManifest(PDMWorkflowManager& manager, PdmInstance* instance);
void handleDownloadAssetValidation(PDMWorkflowManager& manager, PdmInstance* instance);
void handleParseAssetValidation(PDMWorkflowManager& manager, PdmInstance* instance);
void handleCheckAssetDownloaded(PDMWorkflowManager& manager, PdmInstance* instance);
void handleExecuteAssetActions(PDMWorkflowManager& manager, PdmInstance* instance);

// The last path component without its extension; for log lines.
std::string assetDisplayName(const std::string& path);

// Copies the folder `source` to `destination`, which must not exist afterwards unless it was
// removable (an empty folder, and only when keepExisting is false). False when the source is
// not a folder or when anything could not be copied.
bool copyFolder(const std::string& source, const std::string& destination, bool keepExisting);

// True when the file at `path` has the validation data's total size and every segment
// matches its hash.
bool fileMatchesValidationData(dle::ValidatorBase* validator, const std::string& path);

}  // namespace PackageDownloadManager
}  // namespace tovin

// The handlers of the workflow states, each run by the manager thread with the instance mutex
// held: a handler finishes its state (and advances the workflow), reports an error, or does
// nothing, and then runs again at the next step.
#pragma once

namespace tovin {
namespace PackageDownloadManager {

class PdmInstance;
class PDMWorkflowManager;

void handleDownloadAsset(PDMWorkflowManager& manager, PdmInstance* instance);
void handleValidateAssetSignature(PDMWorkflowManager& manager, PdmInstance* instance);
void handleWorkflowEnd(PDMWorkflowManager& manager, PdmInstance* instance);

// The signature check of the downloaded asset; with honourFlag a cleared validateSignature
// passes without a check.
bool validateAssetSignature(PdmInstance* instance, bool honourFlag);

}  // namespace PackageDownloadManager
}  // namespace tovin

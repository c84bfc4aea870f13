/*
 * Maps each workflow state number to its handler and implements the asset download, the signature
 * check and the end of the workflow. The download runs over many steps: the first sets up the
 * shared downloader, later ones poll it, and the one that finds it complete closes it and
 * advances. The signature check decides within a single step.
 */
#include "packagedownload/pdm_workflow_states.h"

#include <string>

#include "packagedownload/pdm_instance.h"
#include "packagedownload/pdm_log.h"
#include "packagedownload/pdm_package_states.h"
#include "trellutils/code_signer.h"
#include "trellutils/logger.h"
#include "trellutils/string_utils.h"

namespace tovin {
namespace PackageDownloadManager {

void PDMWorkflowManager::handleState(int state, PdmInstance* target) {
  currentState = state;
  instance = target;
  switch (state) {
    case DOWNLOAD_ASSET_MANIFEST: handleDownloadAssetManifest(*this, target); break;
    case PARSE_ASSET_MANIFEST: handleParseAssetManifest(*this, target); break;
    case DOWNLOAD_ASSET_VALIDATION: handleDownloadAssetValidation(*this, target); break;
    case PARSE_ASSET_VALIDATION: handleParseAssetValidation(*this, target); break;
    case CHECK_ASSET_DOWNLOADED: handleCheckAssetDownloaded(*this, target); break;
    case DOWNLOAD_ASSET: handleDownloadAsset(*this, target); break;
    case VALIDATE_ASSET_SIGNATURE: handleValidateAssetSignature(*this, target); break;
    case EXECUTE_ASSET_ACTIONS: handleExecuteAssetActions(*this, target); break;
    case WORKFLOW_END: handleWorkflowEnd(*this, target); break;
    // The iterator is not moved here, so an unknown state is not skipped.
    default:
      pdmLog(trell::kLogWarn, kPdmCategory, "Unknown state %d received by PDM workflow Manager",
             state);
      break;
  }
}

void handleDownloadAsset(PDMWorkflowManager&, PdmInstance* instance) {
  if (!instance) return;
  PdmContext& c = instance->context;
  FileDownloader& downloader = instance->fileDownloader;
  // The caller's name (or the URL's last part) is joined to the download folder.
  if (!trell::StringUtils::IsPlainFileName(c.assetFileName)) {
    pdmLog(trell::kLogError, kPdmCategory, "The asset file name '%s' is not usable",
           c.assetFileName.c_str());
    PdmError error(kPdmFileSystemFailure, false, "");
    addPdmKeyValue(error.message, "G", dle::ERROR_BAD_PATH_NAME);
    reportPdmError(instance, error, false);
    return;
  }
  // True only until the setup has succeeded; later steps of this state keep the download that is
  // already running.
  if (!downloader.initialised()) {
    // A library that cannot be started shows up in the poll.
    if (downloader.setupDownload(c.assetUrl, c.downloadFolder, c.assetFileName)) {
      // The manifest names the asset's size: the server's word on it is not taken instead.
      dle::DLEPrefStruct preferences = c.preferences;
      // Set in a copy, so the expected size applies to this download only. The caller's
      // maxFileBytes stays in force beside it.
      if (c.asset) preferences.expectedFileBytes = c.asset->getAssetSize();
      downloader.setPreferences(preferences);
      // The validator remains the context's to delete, so it must not be replaced while this
      // download is open.
      downloader.setValidator(c.validator);
    }
  }
  if (!downloader.pollDownload(instance, DOWNLOAD_ASSET)) {
    reportDownloadFailure(instance);
    return;
  }
  // Still running: the state stays current and is polled again at the next step.
  if (downloader.state() != kFdComplete) return;
  downloader.closeDownload();
  updatePdmProgress(instance, DOWNLOAD_ASSET, 100, true);
  pdmLog(trell::kLogTrace, "", "Asset download state done");
  instance->iterator.advance();
}

bool validateAssetSignature(PdmInstance* instance, bool honourFlag) {
  PdmContext& c = instance->context;
  // With honourFlag false the check runs whatever the caller's init data says.
  if (honourFlag && !c.initData.validateSignature) return true;
  std::string chain;
  // True means that no chain could be read.
  if (trell::getCANameChain(c.assetPath, chain)) return false;
  if (trell::isTovinCertificateChain(chain)) return true;
  pdmLog(trell::kLogError, "validateAssetSignature",
         "Kiv Helper: Process certificate didnt match to Tovin certificate!");
  return false;
}

void handleValidateAssetSignature(PDMWorkflowManager&, PdmInstance* instance) {
  if (!instance) return;
  if (!validateAssetSignature(instance, true)) {
    // An unreadable chain and a chain of another signer end in this same error; only the latter is
    // logged by the check.
    reportPdmError(instance, PdmError(kPdmSignatureMismatch, false, ""), false);
    return;
  }
  pdmLog(trell::kLogTrace, "", "asset signature validation done");
  instance->iterator.advance();
}

void handleWorkflowEnd(PDMWorkflowManager&, PdmInstance* instance) {
  // When this state is the last entry, the step past it is what makes the iterator report its end.
  if (instance) instance->iterator.advance();
}

}  // namespace PackageDownloadManager
}  // namespace tovin

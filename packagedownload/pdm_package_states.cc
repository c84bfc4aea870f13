/*
 * Carries a package from its manifest to its executed actions, one handler call per workflow step.
 * The handlers pass their results on through the instance's context: the manifest yields the asset
 * and its URLs, the validation data yields the validator and the final asset path, and the last
 * state acts on both. A handler that is finished advances the iterator; one that returns without
 * doing so has either reported an error or is waiting for a download, and its state stays current.
 * The downloads share one downloader, so each state closes it before the next one sets it up.
 */
#include "packagedownload/pdm_package_states.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "packagedownload/package_assets.h"
#include "packagedownload/pdm_instance.h"
#include "packagedownload/pdm_log.h"
#include "packagedownload/pdm_paths.h"
#include "trellutils/fd_io.h"
#include "trellutils/file_utils.h"
#include "trellutils/logger.h"
#include "trellutils/string_utils.h"
#include "trellutils/tree_copy.h"
#include "trellutils/xml_parser.h"

namespace tovin {
namespace PackageDownloadManager {

namespace {

// Fixed local names, so the URLs have no say in where the two documents land in the download
// folder.
constexpr const char* kManifestFileName = "manifest.xml";
constexpr const char* kValidationFileName = "validation.xml";

// One step of a download state: set up when idle, poll, and true once the file is complete.
// A document is capped at the largest size its parse accepts: the service names its size.
bool stepDownload(PdmInstance* instance, int state, const std::string& url,
                  const std::string& fileName, dle::ValidatorBase* validator, uint64_t maxBytes) {
  PdmContext& c = instance->context;
  FileDownloader& downloader = instance->fileDownloader;
  // The downloader stays initialised between steps, so only the first step of a state sets it up
  // and later ones go straight to the poll. A download left open by an earlier state would be
  // polled here in place of this one.
  if (!downloader.initialised()) {
    // A library that cannot be started shows up in the poll.
    if (downloader.setupDownload(url, c.downloadFolder, fileName)) {
      // The document cap goes into a copy: the context's own maxFileBytes is the caller's ceiling
      // on the package, which handleParseAssetManifest still has to compare with the declared
      // size.
      dle::DLEPrefStruct preferences = c.preferences;
      preferences.maxFileBytes = maxBytes;
      downloader.setPreferences(preferences);
      if (validator) downloader.setValidator(validator);
    }
  }
  if (!downloader.pollDownload(instance, state)) {
    reportDownloadFailure(instance);
    return false;
  }
  // A successful poll in any other state means the file is still on its way: the caller returns
  // without advancing, and the next step polls again.
  return downloader.state() == kFdComplete;
}

// The detail is passed even when the format has no %s, and is then ignored. A format may hold at
// most this one conversion, as no further argument follows.
void failManifest(PdmInstance* instance, const char* format, const std::string& detail = "") {
  pdmLog(trell::kLogError, kPdmCategory, format, detail.c_str());
  reportPdmError(instance, PdmError(kPdmManifestUnusable, false, ""), false);
}

}  // namespace

std::string assetDisplayName(const std::string& path) {
  std::string last;
  trell::FileUtils::GetLastPathComponent(path, last);
  std::string name;
  trell::changeFileExtension(name, last, "");
  return name;
}

bool copyFolder(const std::string& source, const std::string& destination, bool keepExisting) {
  struct stat st;
  // stat follows links, so the source may be a link to a folder. The destination is looked at with
  // lstat instead: a link there counts as something in the way, even when it points to a folder or
  // to nothing.
  if (source.empty() || ::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  struct stat existing;
  if (::lstat(destination.c_str(), &existing) == 0) {
    if (keepExisting) return false;
    // Only an empty folder is removed; anything else in the way makes the copy fail.
    if (!S_ISDIR(existing.st_mode) ||
        !trell::FileUtils::DeleteDirectory(destination, false, false, nullptr, false)) {
      pdmLog(trell::kLogError, kPdmCategory, "Destination %s exists and is not an empty folder",
             destination.c_str());
      return false;
    }
  }
  // Private to the user while it fills; the source's permissions are applied once the copy is
  // complete.
  if (::mkdir(destination.c_str(), 0700) != 0) {
    pdmLog(trell::kLogError, kPdmCategory, "Failed to create directory at %s", destination.c_str());
    return false;
  }
  trell::TreeCopy how;
  // The tool's own bookkeeping of the file system, not package content.
  how.skipNames = {"lost+found"};
  how.skipSpecialFiles = true;
  how.skipped = [](const char* name) {
    pdmLog(trell::kLogWarn, kPdmCategory, "Skipping special file %s while copying", name);
  };
  how.failed = [](const char* name, int error) {
    pdmLog(trell::kLogError, kPdmCategory, "Failed to copy %s: %s", name, strerror(error));
  };
  const int from = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // O_NOFOLLOW makes the open fail if the new folder has been swapped for a link since mkdir.
  const int to = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The mode comes last because a source folder without write permission, such as 0555, would
  // otherwise keep files from being created in the copy. The mask 0777 leaves out the set-id and
  // sticky bits.
  bool ok = from >= 0 && to >= 0 && trell::copyTreeAt(from, to, how) &&
            ::fchmod(to, st.st_mode & 0777) == 0;
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  return ok;
}

bool fileMatchesValidationData(dle::ValidatorBase* validator, const std::string& path) {
  if (!validator || path.empty()) return false;
  const uint64_t total = validator->getTotalSize();
  const uint32_t segment = validator->getSegmentSize();
  // A zero segment size would divide by zero below, and a zero total would give no segments to
  // check and so pass an empty file.
  if (total == 0 || segment == 0) return false;
  // Size and content are both read through this one descriptor, so they belong to the same file
  // even if the path is renamed or replaced meanwhile. A link as the last path component is
  // refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == total;
  std::vector<char> buffer(ok ? segment : 0);
  // Rounds up so that a short last segment counts: 2500 bytes in segments of 1000 give (2500 +
  // 999) / 1000 = 3, read as 1000, 1000 and 500.
  const uint64_t count = ok ? (total + segment - 1) / segment : 0;
  for (uint64_t i = 0; ok && i < count; ++i) {
    const uint64_t left = total - i * segment;
    const size_t size = left < segment ? static_cast<size_t>(left) : segment;
    size_t got = 0;
    // A short read fails the match, which catches a file that shrinks after its size was taken.
    ok = trell::fdio::readFull(fd, buffer.data(), size, got) && got == size &&
         validator->validateSegment(buffer.data(), static_cast<uint32_t>(size),
                                    static_cast<uint32_t>(i));
  }
  ::close(fd);
  return ok;
}

void handleDownloadAssetManifest(PDMWorkflowManager&, PdmInstance* instance) {
  if (!instance) return;
  PdmContext& c = instance->context;
  if (!stepDownload(instance, DOWNLOAD_ASSET_MANIFEST, c.manifestUrl, kManifestFileName, nullptr,
                    trell::XmlLimits::kManifest)) {
    return;
  }
  c.manifestPath = joinPath(c.downloadFolder, kManifestFileName);
  // Closed before the workflow moves on, since stepDownload sets up the next document only on a
  // downloader that is not initialised.
  instance->fileDownloader.closeDownload();
  updatePdmProgress(instance, DOWNLOAD_ASSET_MANIFEST, 100, true);
  pdmLog(trell::kLogTrace, "", "DOWNLOAD_ASSET_MANIFEST done");
  instance->iterator.advance();
}

void handleParseAssetManifest(PDMWorkflowManager&, PdmInstance* instance) {
  if (!instance) return;
  PdmContext& c = instance->context;
  trell::XMLParser parser;
  // Set ahead of both ways of loading, so that it bounds a manifest handed over as text as well as
  // a downloaded one.
  parser.setMaxDocumentSize(trell::XmlLimits::kManifest);
  if (c.initData.operationType == ProvidedManifest) {
    if (!parser.initWithXMLString(c.manifestXml)) {
      failManifest(instance, "Could not init xml parser with download manifest XML at %s",
                   c.manifestXml);
      return;
    }
  } else if (!parser.initWithXMLPath(c.manifestPath)) {
    failManifest(instance, "Could not init xml parser with download manifest file at %s",
                 c.manifestPath);
    return;
  }
  if (!parser.stringValueForXQuery("//manifest/version", c.manifestVersion)) {
    failManifest(instance, "Could not find manifest version");
    return;
  }
  unsigned int count = 0;
  void* list = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  if (!list || count == 0) {
    failManifest(instance, "Could not find the asset info in manifest file");
    return;
  }
  for (unsigned int i = 0; i < count; ++i) {
    std::string nodeXml;
    void* node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    AssetBase* asset = node && parser.getNodeXMLStringOfNode(node, nodeXml)
                           ? c.assetFactory.createAsset(nodeXml, c.initData.assetBaseUrl)
                           : nullptr;
    // One entry that yields no asset fails the whole manifest, even if earlier entries were fine.
    // An asset made from an earlier entry stays with the context, which owns it.
    if (!asset) {
      failManifest(instance, "This asset type is not supported");
      return;
    }
    // Only the last asset is processed; the ones it replaces are released here.
    delete c.asset;
    c.asset = asset;
    instance->setTotalSize(asset->getAssetSize());
  }
  // The caller's ceiling on the package: a larger declared size is refused before anything of
  // it is fetched.
  const uint64_t ceiling = c.preferences.maxFileBytes;
  // The asset cannot be null here: the list had at least one entry and each failure in the loop
  // returned. A ceiling of 0 means no limit; with a ceiling of 1000, a size of 1000 passes and
  // 1001 is refused.
  if (ceiling != 0 && c.asset->getAssetSize() > ceiling) {
    pdmLog(trell::kLogError, kPdmCategory,
           "The manifest declares a package of %llu bytes, more than the %llu this download "
           "accepts",
           static_cast<unsigned long long>(c.asset->getAssetSize()),
           static_cast<unsigned long long>(ceiling));
    reportPdmError(instance, PdmError(kPdmManifestUnusable, false, ""), false);
    return;
  }
  c.validationDataUrl = c.asset->getValidationDataUrl();
  c.assetUrl = c.asset->getAssetUrl();
  pdmLog(trell::kLogTrace, "", "Pasring manifest state done");
  instance->iterator.advance();
}

void handleDownloadAssetValidation(PDMWorkflowManager&, PdmInstance* instance) {
  if (!instance) return;
  PdmContext& c = instance->context;
  if (!stepDownload(instance, DOWNLOAD_ASSET_VALIDATION, c.validationDataUrl, kValidationFileName,
                    nullptr, trell::XmlLimits::kValidationData)) {
    return;
  }
  c.validationDataPath = joinPath(c.downloadFolder, kValidationFileName);
  instance->fileDownloader.closeDownload();
  updatePdmProgress(instance, DOWNLOAD_ASSET_VALIDATION, 100, true);
  pdmLog(trell::kLogTrace, "", "DOWNLOAD_ASSET_VALIDATION state done");
  instance->iterator.advance();
}

void handleParseAssetValidation(PDMWorkflowManager&, PdmInstance* instance) {
  if (!instance) return;
  PdmContext& c = instance->context;
  const PdmError unusable(kPdmManifestUnusable, false, "");
  // The context owns the validator, so a previous one is released before its pointer is
  // overwritten.
  delete c.validator;
  c.validator = c.validatorFactory.createValidatorFromXml(c.validationDataPath);
  if (!c.validator || !c.asset) {
    pdmLog(trell::kLogWarn, kPdmCategory,
           "Validation data for asset sequence number %u could not be initialized",
           c.asset ? static_cast<unsigned>(c.asset->getSequenceNumber()) : 0u);
    reportPdmError(instance, unusable, false);
    return;
  }
  // Both documents must name the same size: the download is told to expect the manifest's, while
  // fileMatchesValidationData tests against the validator's. With 1000 in one and 1001 in the
  // other, no file could satisfy both.
  if (c.validator->getTotalSize() != c.asset->getAssetSize()) {
    pdmLog(trell::kLogError, kPdmCategory,
           "The size of asset does not match with the size in the validator");
    reportPdmError(instance, unusable, false);
    return;
  }
  // A relative asset URL is appended to the base as it stands, with no slash added between them.
  if (c.assetUrl.compare(0, 4, "http") != 0) c.assetUrl = c.baseUrl + c.assetUrl;
  c.assetFileName =
      c.initData.assetFileName.empty() ? afterLastSlash(c.assetUrl) : c.initData.assetFileName;
  // The name may stem from the manifest's URL, so it has to pass as a plain file name before it is
  // joined to the download folder.
  if (!trell::StringUtils::IsPlainFileName(c.assetFileName)) {
    pdmLog(trell::kLogError, kPdmCategory, "The asset file name '%s' is not usable",
           c.assetFileName.c_str());
    reportPdmError(instance, unusable, false);
    return;
  }
  c.assetPath = joinPath(c.downloadFolder, c.assetFileName);
  c.asset->setPaths(c.assetPath, c.initData.operationLocation);
  pdmLog(trell::kLogTrace, "", "validation parsing done done");
  instance->iterator.advance();
  pdmLog(trell::kLogTrace, "", "Download Start %s",
         assetDisplayName(c.asset->getLocalPath()).c_str());
}

void handleCheckAssetDownloaded(PDMWorkflowManager&, PdmInstance* instance) {
  if (!instance) return;
  PdmContext& c = instance->context;
  const std::string path = joinPath(c.downloadFolder, c.assetFileName);
  // Without a validator this is false, so a file already there is removed and the asset fetched
  // anew.
  if (fileMatchesValidationData(c.validator, path)) {
    pdmLog(trell::kLogInfo, "", "Asset is already downloaded and validated at '%s'", path.c_str());
    // The first advance leaves this state, the second skips the download if it comes next: in a
    // workflow of 4, 5, 6 the position moves from 4 to 6. The skipped download is still credited
    // as done, or its share would be absent from the progress.
    instance->iterator.advance();
    updatePdmProgress(instance, DOWNLOAD_ASSET, 100, true);
    // The download would only find its target taken by this very file and fail.
    if (instance->iterator.current() == DOWNLOAD_ASSET) instance->iterator.advance();
    return;
  }
  // Whatever is there is not the asset: it is fetched again. unlink never removes a folder and
  // removes a link rather than what it names.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    pdmLog(trell::kLogWarn, kPdmCategory, "Could not remove %s: %s", path.c_str(), strerror(errno));
  }
  // A failed removal is only logged; the download state then meets the occupied name and reports
  // the failure.
  instance->iterator.advance();
}

void handleExecuteAssetActions(PDMWorkflowManager&, PdmInstance* instance) {
  if (!instance) {
    pdmLog(trell::kLogError, kPdmCategory, "assetDownloadManager parameter is null.");
    return;
  }
  PdmContext& c = instance->context;
  if (!c.asset) {
    pdmLog(trell::kLogError, kPdmCategory, "asset parameter is null.");
    // Running again would find no asset either: the run ends here instead of spinning.
    reportPdmError(instance, PdmError(kPdmActionsFailed, false, ""), false);
    return;
  }
  const std::string name = assetDisplayName(c.asset->getLocalPath());
  pdmLog(trell::kLogTrace, "", "Download END %s", name.c_str());
  pdmLog(trell::kLogTrace, "", "Extraction Start %s", name.c_str());
  // Nothing is unpacked or copied from a file that is not exactly the validated asset.
  if (c.validator && !fileMatchesValidationData(c.validator, c.asset->getLocalPath())) {
    pdmLog(trell::kLogError, kPdmCategory, "The asset at %s does not match its validation data",
           c.asset->getLocalPath().c_str());
    reportPdmError(instance, PdmError(dle::ERROR_DOWNLOAD_FILE_INVALID, false, ""), false);
    return;
  }
  int actionType = 0;
  int actionStatus = 0;
  // Runs to its end within this one step, with the instance mutex held, so a pause or cancel has
  // to wait for it.
  const int result = c.asset->executeActions(actionType, actionStatus);
  if (result == kRunFailed) {
    // A full volume is named as such, so that the user learns to free room, not to retry.
    const int written = c.asset->getWriteError();
    // An actionType still at 0 gives the general code and any other value the extraction code. A
    // write error from a full disk or an exhausted quota outranks both.
    int32_t code = actionType == 0 ? kPdmActionsFailed : kPdmExtractionFailed;
    if (written == ENOSPC || written == EDQUOT) code = dle::ERROR_OUTPUT_DISK_FULL;
    reportPdmError(instance, PdmError(code, false, ""), false);
    return;
  }
  updatePdmProgress(instance, EXECUTE_ASSET_ACTIONS, 100, true);
  pdmLog(trell::kLogTrace, "", "asset execution state done");
  instance->iterator.advance();
  pdmLog(trell::kLogTrace, "", "Extraction End %s", name.c_str());
}

}  // namespace PackageDownloadManager
}  // namespace tovin

/*
 * Turns the asset nodes of a package manifest into objects that hold a file's URL, size and
 * validation URL and run its actions. AssetFactory reads the type, builds the matching class and
 * gives it the base URL before the rest is parsed, since relative paths are joined to that URL.
 * After setPaths, executeActions goes through the actions in sequence order and hands the asset
 * itself to each one. The compressed kinds add extract, which reads localPath and writes below
 * extractPath. An asset owns its actions, and a disk-image asset also owns the mount it made.
 */
#include "packagedownload/package_assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "packagedownload/pdm_log.h"
#include "packagedownload/pdm_package_states.h"
#include "trellutils/disk_image.h"
#include "trellutils/file_utils.h"
#include "trellutils/logger.h"
#include "trellutils/string_utils.h"
#include "trellutils/unzip_handler.h"
#include "trellutils/xml_parser.h"

namespace tovin {
namespace PackageDownloadManager {

namespace {

constexpr int kUnzipAttempts = 3;
// Real packages unpack to a few times their size; a bomb to a thousand times.
constexpr uint64_t kMinUnpackCap = 64ull << 20;
// The two limits meet at an archive of 1 MiB: a smaller one gets the 64 MiB floor, while one of 10
// MiB may unpack to 640 MiB.
constexpr uint64_t kUnpackRatio = 64;

}  // namespace

// ---- AssetBase ----

AssetBase::AssetBase(uint32_t type) : actionCursor(actions.end()), assetType(type) {}

AssetBase::~AssetBase() { destroyActions(); }

// The map holds owning raw pointers, so the actions are deleted before it is cleared. Clearing
// invalidates a cursor that stood on an entry, so the cursor goes back to the end and the flag is
// dropped, which makes the next executeActions begin afresh.
void AssetBase::destroyActions() {
  for (auto& entry : actions) delete entry.second;
  actions.clear();
  actionCursor = actions.end();
  actionsRunning = false;
}

int AssetBase::getSequenceNumber() { return sequenceNumber; }

const std::string& AssetBase::getAssetUrl() { return assetUrl; }

const std::string& AssetBase::getValidationDataUrl() { return validationDataUrl; }

const std::string& AssetBase::getLocalPath() { return localPath; }

// Needed before extract runs, which reads the archive at the first path and writes into the
// second.
void AssetBase::setPaths(const std::string& local, const std::string& extract) {
  localPath = local;
  extractPath = extract;
}

// Stops at the first value that is missing or unusable and returns false with the earlier fields
// already filled in, so a failed asset is to be discarded, as createAsset does. setBaseUrl must
// have been called before.
bool AssetBase::initFromXml(const std::string& nodeXml) {
  trell::XMLParser parser;
  parser.setMaxDocumentSize(trell::XmlLimits::kManifest);
  if (!parser.initWithXMLString(nodeXml)) {
    pdmLog(trell::kLogWarn, "Asset", "Could not initialize the asset xml.");
    return false;
  }
  std::string text;
  // The relative form wins when both are present. The base URL is joined as it stands, with no
  // slash added: "pkg/" and "a.sig" give "pkg/a.sig".
  if (parser.stringValueForXQuery("//asset/validation_data_rel_url", text)) {
    validationDataUrl = baseUrl + text;
  } else if (!parser.stringValueForXQuery("//asset/validation_data", validationDataUrl)) {
    pdmLog(trell::kLogWarn, "Asset",
           "Neither relative nor absolute Validation data not found for asset.");
    return false;
  }
  if (parser.stringValueForXQuery("//asset/asset_rel_path", text)) {
    assetUrl = baseUrl + text;
  } else if (!parser.stringValueForXQuery("//asset/asset_path", assetUrl)) {
    pdmLog(trell::kLogWarn, "Asset",
           "Neither relative nor absolute Asset path not found for asset.");
    return false;
  }
  if (!parser.stringValueForXQuery("//asset/sequence_no", text)) {
    pdmLog(trell::kLogWarn, "Asset", "Sequence number is not found or is invalid");
    return false;
  }
  sequenceNumber = leadingInt(text);
  // Zero marks an unusable number, here and for the size below, so a manifest cannot use 0 for
  // either.
  if (sequenceNumber == 0) {
    pdmLog(trell::kLogWarn, "Asset", "Sequence number (%s) is invalid", text.c_str());
    return false;
  }
  if (!parser.stringValueForXQuery("//asset/asset_size", text)) {
    pdmLog(trell::kLogWarn, "Asset", "Asset size not specified for asset");
    return false;
  }
  assetSize = static_cast<uint64_t>(leadingLongLong(text));
  if (assetSize == 0) {
    pdmLog(trell::kLogWarn, "Asset", "Specified asset size (%s) is invalid", text.c_str());
    return false;
  }
  unsigned int count = 0;
  // An asset without actions is valid: a null list or a count of 0 skips the loop.
  void* list = parser.getNodeListForXQuery("//asset/actions/action", &count);
  for (unsigned int i = 0; list && i < count; ++i) {
    std::string actionXml;
    void* node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    // A missing node, unreadable node text and a refused action all come out as null. One of them
    // fails the whole asset, so that it cannot run with part of its actions.
    ActionBase* action = node && parser.getNodeXMLStringOfNode(node, actionXml)
                             ? actionFactory.createAction(actionXml)
                             : nullptr;
    if (!action) {
      pdmLog(trell::kLogWarn, "Asset", "Actions specified for asset are invalid");
      destroyActions();
      return false;
    }
    // The map sorts by this key, so actions listed as 3, 1, 2 run as 1, 2, 3. When a number is
    // repeated, the later action replaces the earlier one, which is deleted here because nothing
    // else owns it.
    const auto key = static_cast<unsigned int>(action->getSequenceNumber());
    auto found = actions.find(key);
    if (found != actions.end()) {
      delete found->second;
      found->second = action;
    } else {
      actions.emplace(key, action);
    }
  }
  return true;
}

// Runs actions until one is unfinished or fails, or none is left. The cursor survives between
// calls, so a caller that got "not finished" calls again and goes on with the same action. With no
// actions the result is done and both outputs keep their old values.
int AssetBase::executeActions(int& actionType, int& actionStatus) {
  if (!actionsRunning) {
    actionCursor = actions.begin();
    actionsRunning = true;
  }
  while (actionCursor != actions.end()) {
    ActionBase* action = actionCursor->second;
    const int result = action->execute(this);
    actionType = action->getActionType();
    // The cursor stays on this action, and actionStatus is not written, so the caller should read
    // only the type here.
    if (result == kRunNotFinished) return kRunNotFinished;
    if (result == kRunFailed) {
      actionStatus = action->getStatus();
      // Dropping the flag makes the next call start again at the first action, not at the one that
      // failed.
      actionsRunning = false;
      return kRunFailed;
    }
    if (result == kRunDone) actionStatus = action->getStatus();
    ++actionCursor;
  }
  // The flag stays set and the cursor stays at the end, so a further call returns done without
  // running the actions again.
  return kRunDone;
}

// ---- the kinds ----

BinaryAsset::BinaryAsset() : AssetBase(kAssetTypeBinary) {}

ZIPAsset::ZIPAsset() : CompressedAssetBase(kAssetTypeZip) {}

int ZIPAsset::extract() {
  // The handler refuses entries that would land outside the destination, never follows a link
  // while writing and drops setuid and setgid bits.
  trell::UnzipHandler handler;
  struct stat st {};
  // When stat fails the size counts as 0, which leaves the 64 MiB floor as the cap.
  const uint64_t archiveSize = ::stat(localPath.c_str(), &st) == 0 ? st.st_size : 0;
  handler.setMaxUnpackedSize(std::max(kMinUnpackCap, archiveSize * kUnpackRatio));
  for (int attempt = 0; attempt < kUnzipAttempts; ++attempt) {
    if (handler.Extract(localPath.c_str(), extractPath.c_str(), false, -1)) return kRunDone;
  }
  pdmLog(trell::kLogWarn, "ZIPAsset",
         "Error in unZip even after %d attempts. Source Package to unzip was: %s", kUnzipAttempts,
         localPath.c_str());
  pdmLog(trell::kLogWarn, "ZIPAsset", "Error in creating the process for extraction.");
  // Kept for getWriteError, so that a caller can tell a destination that could not be written from
  // an archive that could not be unpacked.
  writeError = handler.lastWriteError();
  if (writeError != 0) {
    pdmLog(trell::kLogError, "ZIPAsset", "Could not write the extracted files into %s: %s",
           extractPath.c_str(), std::strerror(writeError));
  }
  return kRunFailed;
}

DMGAsset::DMGAsset() : CompressedAssetBase(kAssetTypeDiskImage) {}

DMGAsset::~DMGAsset() {
  // A mount of this image that someone else made is theirs to detach.
  if (attached && attachedHere) {
    // The folder is left in place when detaching fails, since the image is then still mounted on
    // it.
    if (trell::FileUtils::DetachDiskImage(mountPoint, nullptr)) {
      // The tool made the folder for this mount; it is empty again once detached.
      ::rmdir(requestedMountPoint.c_str());
    }
  }
}

// Mounts the image on a new UUID-named folder in the temporary folder and copies its contents to
// extractPath. The mount outlives this call, whether or not the copy succeeds, and the destructor
// detaches it.
int DMGAsset::extract() {
  std::string temp;
  std::string uuid;
  if (!trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::Temp, temp) ||
      !trell::StringUtils::CreateUUIDString(uuid)) {
    return kRunFailed;
  }
  std::string requested = temp;
  if (!trell::FileUtils::AppendPathComponent(requested, uuid)) return kRunFailed;
  if (attached) {
    // A second run reuses the mount of the first rather than stacking another.
    requested = attachedHere ? requestedMountPoint : mountPoint;
  } else {
    bool here = false;
    std::string actual;
    // The actual mount point can differ from the requested one, so both are stored along with who
    // made the mount; the destructor and a second run depend on all of them.
    attached = trell::FileUtils::AttachDiskImage(localPath, requested, actual, here, nullptr);
    if (!attached) return kRunFailed;
    mountPoint = actual;
    attachedHere = here;
    requestedMountPoint = requested;
  }
  // An image already mounted elsewhere is only reported when that mount holds this very file;
  // its contents are then read where they are.
  const std::string& source = attachedHere ? requestedMountPoint : mountPoint;
  return copyFolder(source, extractPath, false) ? kRunDone : kRunFailed;
}

// ---- AssetFactory ----

AssetFactory::~AssetFactory() = default;

// Parses the node once just for its type, because the object must exist before its own initFromXml
// can read the rest. The comparison is exact, so "zip" is an unknown type and gives null.
AssetBase* AssetFactory::createAsset(const std::string& nodeXml, const std::string& baseUrl) {
  trell::XMLParser parser;
  parser.setMaxDocumentSize(trell::XmlLimits::kManifest);
  if (!parser.initWithXMLString(nodeXml)) return nullptr;
  std::string type;
  if (!parser.stringValueForXQuery("//asset/asset_type", type)) return nullptr;
  AssetBase* asset = nullptr;
  if (type == "BINARY") {
    asset = new BinaryAsset();
  } else if (type == "ZIP") {
    asset = new ZIPAsset();
  } else if (type == "DMG") {
    asset = new DMGAsset();
  } else {
    pdmLog(trell::kLogWarn, "AssetFactory", "The type %s does not correspond to any asset type",
           type.c_str());
    return nullptr;
  }
  asset->setBaseUrl(baseUrl);
  if (!asset->initFromXml(nodeXml)) {
    pdmLog(trell::kLogWarn, "AssetFactory", "The asset initialization failed");
    // The half-filled asset has not been handed out yet, so it is released here.
    delete asset;
    return nullptr;
  }
  return asset;
}

}  // namespace PackageDownloadManager
}  // namespace tovin

// Assets of a package manifest: a file at a URL with its validation data, size, sequence
// number and actions. A binary asset is used as downloaded; a ZIP asset is unpacked and a
// disk-image asset mounted and copied into the operation's destination folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "packagedownload/package_actions.h"

namespace tovin {
namespace PackageDownloadManager {

enum PdmAssetType : uint32_t {
  kAssetTypeBinary = 2,
  kAssetTypeDiskImage = 3,
  kAssetTypeZip = 4,
};

class AssetBase {
 public:
  explicit AssetBase(uint32_t assetType);
  AssetBase(const AssetBase&) = delete;
  AssetBase& operator=(const AssetBase&) = delete;

  virtual int getSequenceNumber();
  virtual const std::string& getAssetUrl();
  virtual const std::string& getValidationDataUrl();
  virtual bool initFromXml(const std::string& nodeXml);
  virtual const std::string& getLocalPath();
  virtual void setPaths(const std::string& localPath, const std::string& extractPath);
  virtual ~AssetBase();
  // 0 all actions done, 1 an action is not finished (call again), 2 an action failed.
  virtual int executeActions(int& actionType, int& actionStatus);

  uint64_t getAssetSize() const { return assetSize; }
  // The system's error of the write that failed the last action, 0 when none did.
  int getWriteError() const { return writeError; }
  void setBaseUrl(const std::string& url) { baseUrl = url; }
  uint32_t getAssetType() const { return assetType; }
  size_t actionCount() const { return actions.size(); }

 protected:
  void destroyActions();

  int sequenceNumber = 0;
  std::map<unsigned int, ActionBase*> actions;
  std::map<unsigned int, ActionBase*>::iterator actionCursor;
  bool actionsRunning = false;
  uint32_t assetType;
  std::string baseUrl;
  std::string assetUrl;
  std::string validationDataUrl;
  uint64_t assetSize = 0;
  ActionFactory actionFactory;
  std::string localPath;
  std::string extractPath;
  int writeError = 0;
};

class CompressedAssetBase : public AssetBase {
 public:
  using AssetBase::AssetBase;
  // 0 done, 1 not finished, 2 failed.
  virtual int extract() = 0;
};

class BinaryAsset : public AssetBase {
 public:
  BinaryAsset();
};

class ZIPAsset : public CompressedAssetBase {
 public:
  ZIPAsset();
  int extract() override;
};

class DMGAsset : public CompressedAssetBase {
 public:
  DMGAsset();
  ~DMGAsset() override;
  int extract() override;

  bool isAttached() const { return attached; }
  const std::string& getMountPoint() const { return mountPoint; }

 private:
  bool attached = false;
  // Set only when this asset mounted the image itself: the one mount it may detach.
  bool attachedHere = false;
  std::string mountPoint;
  std::string requestedMountPoint;
};

class AssetFactory {
 public:
  AssetFactory() = default;
  virtual ~AssetFactory();
  AssetFactory(const AssetFactory&) = delete;
  AssetFactory& operator=(const AssetFactory&) = delete;

  // Null on failure; the caller owns the asset.
  virtual AssetBase* createAsset(const std::string& nodeXml, const std::string& baseUrl);
};

}  // namespace PackageDownloadManager
}  // namespace tovin

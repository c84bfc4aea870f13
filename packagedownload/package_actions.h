// Actions that a package manifest attaches to an asset, run once the asset is on disk in the
// order of their sequence numbers. The only kind is "extract".
#pragma once

#include <map>
#include <string>

namespace tovin {
namespace PackageDownloadManager {

class AssetBase;

enum PdmActionType : int {
  kActionTypeExtract = 1,
};

// Results of ActionBase::execute and of the runs that call it.
enum PdmRunResult : int {
  kRunDone = 0,
  kRunNotFinished = 1,
  kRunFailed = 2,
};

class ActionBase {
 public:
  explicit ActionBase(int actionType);
  ActionBase(const ActionBase&) = delete;
  ActionBase& operator=(const ActionBase&) = delete;

  virtual bool initFromXml(const std::string& nodeXml);
  virtual int execute(AssetBase* asset) = 0;
  virtual int getStatus();
  virtual int getSequenceNumber();
  virtual ~ActionBase();

  int getActionType() const { return actionType; }

  int sequenceNumber = 0;
  std::map<std::string, std::string> actionData;
  int status = 0;
  int actionType;
};

class ExtractAction : public ActionBase {
 public:
  ExtractAction();
  int execute(AssetBase* asset) override;
};

class ActionFactory {
 public:
  ActionFactory() = default;
  virtual ~ActionFactory();
  ActionFactory(const ActionFactory&) = delete;
  ActionFactory& operator=(const ActionFactory&) = delete;

  // Null on failure; the caller owns the action.
  virtual ActionBase* createAction(const std::string& nodeXml);
};

// Leading decimal digits (after blanks and a sign) as atoi reads them, saturated instead of
// overflowing.
int leadingInt(const std::string& text);
long long leadingLongLong(const std::string& text);

}  // namespace PackageDownloadManager
}  // namespace tovin

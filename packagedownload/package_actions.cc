/*
 * Builds actions from manifest XML and runs them on assets. The factory picks the class by the
 * action's name and has the new object read its own sequence number and key/value data from the
 * same XML, so a caller gets either a fully initialised action or null.
 */
#include "packagedownload/package_actions.h"

#include <climits>
#include <cstdlib>

#include "packagedownload/package_assets.h"
#include "packagedownload/pdm_log.h"
#include "trellutils/logger.h"
#include "trellutils/xml_parser.h"

namespace tovin {
namespace PackageDownloadManager {

long long leadingLongLong(const std::string& text) {
  // strtoll saturates where atoll would overflow.
  return std::strtoll(text.c_str(), nullptr, 10);
}

// Clamps instead of cutting off high bits: "99999999999" gives INT_MAX, "12abc" gives 12, and text
// without leading digits gives 0.
int leadingInt(const std::string& text) {
  const long long value = leadingLongLong(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// ---- ActionBase ----

ActionBase::ActionBase(int type) : actionType(type) {}

ActionBase::~ActionBase() = default;

int ActionBase::getStatus() { return status; }

int ActionBase::getSequenceNumber() { return sequenceNumber; }

bool ActionBase::initFromXml(const std::string& nodeXml) {
  trell::XMLParser parser;
  parser.setMaxDocumentSize(trell::XmlLimits::kManifest);
  if (!parser.initWithXMLString(nodeXml)) {
    pdmLog(trell::kLogWarn, "Action", "Could not initialize the action xml");
    return false;
  }
  std::string text;
  if (!parser.stringValueForXQuery("//action/sequence_no", text)) {
    pdmLog(trell::kLogWarn, "Action", "Sequence number could not be determined for action");
    return false;
  }
  sequenceNumber = leadingInt(text);
  // Zero is also what leadingInt() returns for text that is not a number, so "0" and "abc" are
  // both refused. Negative numbers pass.
  if (sequenceNumber == 0) {
    pdmLog(trell::kLogWarn, "Action", "Invalid sequence number specified for action");
    return false;
  }
  unsigned int count = 0;
  void* list = parser.getNodeListForXQuery("//action/action_data/data", &count);
  // A null list skips the loop: an action without data pairs is still valid. Pairs without a key
  // are passed over, and a missing value is stored as an empty string.
  for (unsigned int i = 0; list && i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    const std::map<std::string, std::string> pair = parser.getMapFromNode(node);
    const auto key = pair.find("key");
    if (key == pair.end()) continue;
    const auto value = pair.find("value");
    // The first pair of a key stays.
    actionData.emplace(key->second, value == pair.end() ? std::string() : value->second);
  }
  return true;
}

// ---- ExtractAction ----

ExtractAction::ExtractAction() : ActionBase(kActionTypeExtract) {}

// Works only on compressed assets; any other kind, or a null pointer, fails the cast and gives
// kRunFailed. Results of extract() other than unfinished and failed are reported as kRunDone.
int ExtractAction::execute(AssetBase* asset) {
  auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
  if (!compressed) return kRunFailed;
  const int result = compressed->extract();
  if (result == kRunNotFinished || result == kRunFailed) return result;
  return kRunDone;
}

// ---- ActionFactory ----

ActionFactory::~ActionFactory() = default;

ActionBase* ActionFactory::createAction(const std::string& nodeXml) {
  trell::XMLParser parser;
  parser.setMaxDocumentSize(trell::XmlLimits::kManifest);
  if (!parser.initWithXMLString(nodeXml)) return nullptr;
  std::string name;
  if (!parser.stringValueForXQuery("//action/name", name)) return nullptr;
  std::string type;
  parser.stringValueForXQuery("//action/type", type);
  if (name != "extract") {
    pdmLog(trell::kLogError, "", "The action name %s does not correspond to any action type",
           name.c_str());
    return nullptr;
  }
  ActionBase* action = new ExtractAction();
  // Until initialisation succeeds the factory owns the action and must delete it on failure.
  if (!action->initFromXml(nodeXml)) {
    pdmLog(trell::kLogWarn, "", "The action initialization failed");
    delete action;
    return nullptr;
  }
  return action;
}

}  // namespace PackageDownloadManager
}  // namespace tovin

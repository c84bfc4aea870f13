/*
 * Loads an XML document and copies its product_info fields into the object's members, each through
 * one helper that leaves the member alone when the element is absent. A load failure ends the
 * parse, while a missing field is only logged. Whether ProdCode can be read decides which further
 * pair of fields is looked for.
 */
#include "app/product_info.h"

#include "trellutils/xml_parser.h"

namespace {

constexpr const char* kDefaultPackageServiceUrl =
    "https://packages.tovin.com/tovin-ffc-external/core/v1/applications";

// The element's text; false when the element is absent.
bool readField(trell::XMLParser& xml, const char* query, std::string& out) {
  if (!xml.nodeExistsXQuery(query)) return false;
  // `out` is assigned only after the read has succeeded, so a failed query leaves the old value in
  // place.
  std::string value;
  if (!xml.stringValueForXQuery(query, value)) return false;
  out = value;
  return true;
}

}  // namespace

ProductInfo::ProductInfo() = default;

ProductInfo::~ProductInfo() = default;

bool ProductInfo::parse(const std::string& source, bool isPath) {
  trell::XMLParser xml;
  bool loaded = isPath ? xml.initWithXMLPath(source) : xml.initWithXMLString(source);
  if (!loaded) {
    logger.fatal("", "Could not initialize the product information file");
    return false;
  }

  // Testing for empty as well gives a present but blank element the default too.
  if (!readField(xml, "//product_info/packageserviceurl", packageServiceUrl) ||
      packageServiceUrl.empty()) {
    logger.warn("", "Package service url not specified in the product information file");
    packageServiceUrl = kDefaultPackageServiceUrl;
  }
  if (!readField(xml, "//product_info/kivurl", kivUrl))
    logger.warn("", "Application manifest Url not specified in the product information file");

  // A successful read sets the flag even if the text is empty. The fields of the branch not taken
  // keep what they held, which is empty on a fresh object.
  if (readField(xml, "//product_info/ProdCode", prodCode)) {
    hasProdCode = true;
    if (!readField(xml, "//product_info/productVersion", productVersion))
      logger.info("Product version not specified in the product information file");
    if (!readField(xml, "//product_info/actionList", actionList))
      logger.info("actionListId not specified in the product information file");
  } else {
    hasProdCode = false;
    logger.info("Product Code not specified in the product information file");
    if (!readField(xml, "//product_info/appletVersion", appletVersion))
      logger.info("Applet Version not specified in the product information file");
    if (!readField(xml, "//product_info/appletID", appletId))
      logger.info("Applet ID not specified in the product information file");
  }

  if (!readField(xml, "//product_info/locale", locale))
    logger.info("Product locale not specified in the product information file");
  if (!readField(xml, "//product_info/product_name", productName))
    logger.info("Product name not specified in the product information file");
  return true;
}

/*
 * Reads one package element into text fields and splits its version into numbers; a missing field
 * fails the call and keeps what was read before it.
 */
#include "app/kiv_package.h"

#include <cstdlib>

#include "trellutils/xml_parser.h"

KivPackage::KivPackage() = default;

KivPackage::~KivPackage() = default;

bool KivPackage::initFromXml(const std::string& xml) {
  trell::XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    logger.debug("Initialization failed for KivPackage");
    return false;
  }
  const struct {
    const char* query;
    std::string* field;
    const char* missing;
  } fields[] = {
      {"//installed_package_element/packageid", &packageId,
       "Package ID could not be fetched from package xml"},
      {"//installed_package_element/name", &name,
       "Package name could not be fetched from package xml"},
      {"//installed_package_element/target_location", &targetLocation,
       "Target location could not be fetched from package xml"},
      {"//installed_package_element/version", &version,
       "Version string could not be fetched from package xml"},
  };
  for (const auto& f : fields) {
    if (!parser.stringValueForXQuery(f.query, *f.field)) {
      logger.debug("%s", f.missing);
      return false;
    }
  }
  // The position carries over from call to call, so the order of these four lines decides which
  // number is which: version 4.10.2 gives 4, 10, 2 and a build of 0.
  size_t position = 0;
  major = nextVersionPart(version, position);
  minor = nextVersionPart(version, position);
  bugFix = nextVersionPart(version, position);
  build = nextVersionPart(version, position);
  return true;
}

// Digits are read up to the first other character, so a part 5b counts as 5 and a part without
// leading digits as 0; once the text is used up, further calls give 0.
int KivPackage::nextVersionPart(const std::string& text, size_t& position) {
  if (position >= text.size()) return 0;
  const size_t dot = text.find('.', position);
  const std::string part =
      text.substr(position, dot == std::string::npos ? std::string::npos : dot - position);
  position = dot == std::string::npos ? text.size() : dot + 1;
  return std::atoi(part.c_str());
}

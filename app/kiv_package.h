// One package that the install-manager library reports as installed.
#pragma once

#include <memory>
#include <string>

#include "trellutils/logger.h"

class KivPackage {
 public:
  KivPackage();
  virtual ~KivPackage();
  KivPackage(const KivPackage&) = delete;
  KivPackage& operator=(const KivPackage&) = delete;

  // The XML text of one "installed_package_element".
  bool initFromXml(const std::string& xml);
  const std::string& getVersion() const { return version; }
  const std::string& getName() const { return name; }
  // The leading number of the part that starts at `position`; moves past the part's ".".
  static int nextVersionPart(const std::string& text, size_t& position);

  int major = 0;
  int minor = 0;
  int bugFix = 0;
  int build = 0;
  std::string version;
  std::string packageId;
  std::string name;
  std::string targetLocation;

 private:
  trell::Logger logger{"Qar", "", "Download", "Qar", "KivVersion"};
};

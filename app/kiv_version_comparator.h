// Asks installed copies of the install-manager library which packages are installed.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/kiv_package.h"
#include "trellutils/logger.h"

class KivVersionComparator {
 public:
  using PackageMap = std::map<std::string, KivPackage*>;

  KivVersionComparator();
  virtual ~KivVersionComparator();
  KivVersionComparator(const KivVersionComparator&) = delete;
  KivVersionComparator& operator=(const KivVersionComparator&) = delete;

  // The answer of base/"core"/"TovinJex.dylib".
  bool fetchInstalledPackagesXml(const std::string& base, std::string& out);
  // The answer of base/"Core"/"TovinJex.dylib"; withHxaq adds the manager application's answer.
  bool getPackageInstallationInfo(const std::string& base, std::string& out, bool withHxaq);
  // Fills `packages` (owned by the caller) from the top-level package elements.
  bool readInstalledPackages(const std::string& source, bool sourceIsPath, PackageMap& packages);
  // Also reads the manager application's section.
  bool readAllInstalledPackages(const std::string& source, bool sourceIsPath, PackageMap& packages);
  void clear();
  // The first library's answer up to its root's end, with the second's package elements in a
  // "HXAQ_Package_Installation_Info" section when withHxaq; false when either is malformed.
  static bool mergeAnswers(const std::string& first, const std::string& second, bool withHxaq,
                           std::string& out);

  // Where a library's copy is checked before it is opened, and the signer tool that checks it;
  // empty: the temporary folder and the tool beside this program.
  std::string scratchFolder;
  std::string signerToolPath;

 private:
  bool readPackages(const std::string& source, bool sourceIsPath, const std::string& query,
                    bool emptyIsSuccess, PackageMap& packages);

  PackageMap installedPackages;
  PackageMap hxaqPackages;
  trell::Logger logger{"Qar", "", "Download", "Qar", "KivVersionComparator"};
};

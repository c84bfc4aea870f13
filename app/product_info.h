// Product information read from the bundle's "productInfo.xml".
#pragma once

#include <string>

#include "trellutils/logger.h"

class ProductInfo {
 public:
  ProductInfo();
  virtual ~ProductInfo();

  // `isPath`: `source` names a file; otherwise it is the XML text. False only when the document
  // cannot be loaded.
  bool parse(const std::string& source, bool isPath);

  const std::string& getKivUrl() const { return kivUrl; }
  const std::string& getPackageServiceUrl() const { return packageServiceUrl; }
  const std::string& getProdCode() const { return prodCode; }
  const std::string& getLocale() const { return locale; }
  const std::string& getProductVersion() const { return productVersion; }
  const std::string& getAppletID() const { return appletId; }
  const std::string& getAppletVersion() const { return appletVersion; }
  const std::string& getActionList() const { return actionList; }

  bool hasProdCode = false;
  std::string kivUrl;
  std::string packageServiceUrl;
  std::string prodCode;
  std::string locale;
  std::string productName;
  std::string productVersion;
  std::string appletId;
  std::string appletVersion;
  std::string actionList;

 private:
  trell::Logger logger{"Qar", "", "Download", "Qar", "ProductInfo"};
};

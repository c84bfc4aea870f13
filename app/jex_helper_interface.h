// The process-wide binding of the install-manager library and its four entry points.
#pragma once

#include <string>

#include "app/jex_api.h"
#include "trellutils/native_library.h"

class JexHelperInterface {
 public:
  static JexHelperInterface* getInstance();
  // Binds the entry points of the library at `path`; false when it cannot be loaded or misses one.
  bool load(const std::string& path);
  void unload();

  jex_startWorkflow_fn jex_startWorkflow = nullptr;
  jex_getInstallStatus_fn jex_getInstallStatus = nullptr;
  jex_freeString_fn jex_freeString = nullptr;
  jex_getInstalledPackagesInfo_fn jex_getInstalledPackagesInfo = nullptr;

 private:
  JexHelperInterface() = default;
  ~JexHelperInterface();
  trell::NativeLibrary library;
};

/*
 * Loads the library and fills the function pointers by symbol name; callers may use them from a
 * successful load() until unload().
 */
#include "app/jex_helper_interface.h"

JexHelperInterface* JexHelperInterface::getInstance() {
  static JexHelperInterface instance;
  return &instance;
}

JexHelperInterface::~JexHelperInterface() { unload(); }

bool JexHelperInterface::load(const std::string& path) {
  if (!library.Load(path)) return false;
  auto resolve = [this](auto& field, const char* name) {
    // A pointer already set is kept; it is looked up afresh only after being nulled, as unload()
    // does.
    if (!field)
      field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(library.GetSymbol(name));
    return field != nullptr;
  };
  // A missing symbol returns false with the library still loaded and earlier pointers set.
  if (!resolve(jex_startWorkflow, "jex_startWorkflow")) return false;
  if (!resolve(jex_getInstalledPackagesInfo, "jex_getInstalledPackagesInfo")) return false;
  if (!resolve(jex_getInstallStatus, "jex_getInstallStatus")) return false;
  return resolve(jex_freeString, "jex_freeString");
}

void JexHelperInterface::unload() {
  if (library.IsLoaded()) library.Unload();
  // These addresses would dangle once the library is unmapped.
  jex_startWorkflow = nullptr;
  jex_getInstallStatus = nullptr;
  jex_freeString = nullptr;
  jex_getInstalledPackagesInfo = nullptr;
}

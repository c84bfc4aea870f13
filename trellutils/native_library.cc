/*
 * Owns one dlopen handle: Load fills it, Unload and the destructor give it back, and symbols
 * resolve only while it is set.
 */
#include "trellutils/native_library.h"

#include <dlfcn.h>

#include "trellutils/logger.h"

namespace trell {

NativeLibrary::~NativeLibrary() {
  if (handle) dlclose(handle);
  handle = nullptr;
}

bool NativeLibrary::Load(const std::string& path) {
  if (handle) return true;
  // RTLD_NOW binds undefined symbols here, so a missing one fails the load instead of a later
  // call.
  handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle) return true;
  const char* err = dlerror();
  utilsLog(nullptr, kLogWarn, "NativeLibrary", "Unable to load library at path: %s. Error: %s",
           path.c_str(), err ? err : "");
  return false;
}

bool NativeLibrary::Unload() {
  if (!handle || dlclose(handle) != 0) return false;
  handle = nullptr;
  return true;
}

void* NativeLibrary::GetSymbol(const std::string& name) const {
  return handle ? dlsym(handle, name.c_str()) : nullptr;
}

}  // namespace trell

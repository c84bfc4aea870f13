// A dynamic library loaded at run time.
#pragma once

#include <string>

namespace trell {

class NativeLibrary {
 public:
  NativeLibrary() = default;
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;
  ~NativeLibrary();

  // Already loaded: true, whatever the path.
  bool Load(const std::string& path);
  bool Unload();
  bool IsLoaded() const { return handle != nullptr; }
  void* GetSymbol(const std::string& name) const;

 private:
  void* handle = nullptr;
};

}  // namespace trell

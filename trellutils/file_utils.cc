#include "trellutils/file_utils.h"

namespace trell {

void changeFileExtension(std::string& out, const std::string& path, const std::string& extension) {
  std::string result = path;
  size_t slash = result.find_last_of('/');
  size_t dot = result.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) result.erase(dot);
  out = result + extension;
}

}  // namespace trell

// The install-manager library's installed-packages answer: merged with a second answer and read
// into package objects, as the version report and the launch step do.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/kiv_version_comparator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The input split in two stands for the two libraries' answers.
  const size_t cut = text.find('\x01');
  const std::string first = cut == std::string::npos ? text : text.substr(0, cut);
  const std::string second = cut == std::string::npos ? text : text.substr(cut + 1);
  KivVersionComparator comparator;
  std::string merged;
  for (bool withHxaq : {false, true}) {
    KivVersionComparator::PackageMap packages;
    if (KivVersionComparator::mergeAnswers(first, second, withHxaq, merged))
      comparator.readAllInstalledPackages(merged, false, packages);
    comparator.readAllInstalledPackages(first, false, packages);
    for (auto& entry : packages) delete entry.second;
  }
  return 0;
}

/*
 * Writes test files byte for byte, replacing old content, and builds paths to download fixtures.
 */
#include "tests/download/test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/root_prefix.h"
#include "trellutils/logging_core.h"

namespace dletest {

void writeWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string fixturePath(const std::string& name) {
  // Without TRELL_SOURCE_DIR the path is relative, so the test must run from the source root.
  const char* source = getenv("TRELL_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/fixtures/download/" + name;
}

}  // namespace dletest

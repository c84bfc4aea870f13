// Reads the root prefix as a program's start does, then says so: what a refused prefix must
// stop before anything else runs.
#include <cstdio>

#include "platform/root_prefix.h"

int main() {
  const std::string& prefix = platform::rootPrefix();
  std::printf("went on with the prefix \"%s\"\n", prefix.c_str());
  return 0;
}

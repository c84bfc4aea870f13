// Linked into every test binary. ctest names the source and build folders and the binary's root
// prefix in the environment; a binary started by hand finds them itself, before any test reads
// them: the build tree is the nearest folder above the binary that holds CMakeCache.txt, that
// cache names the source folder, and the root prefix is the one ctest gives it, below the tree.
// Without a prefix every system path the tests use (logs, homes, work folders, locks) would be
// the real system's. Children the tests start inherit them as they would under ctest.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string buildTreeAbove(std::string folder) {
  while (!folder.empty()) {
    if (access((folder + "/CMakeCache.txt").c_str(), R_OK) == 0) return folder;
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    folder.resize(slash);
  }
  return "";
}

std::string sourceFolderOf(const std::string& buildTree) {
  static const char kKey[] = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  std::ifstream cache(buildTree + "/CMakeCache.txt");
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(kKey, 0) == 0) return line.substr(sizeof kKey - 1);
  return "";
}

// Who started the tests (sudo, pkexec, su from a desktop session) and on which display must not
// decide whose display or home a case's run takes: a case that wants these values sets them.
void forgetTheCallersUserAndDisplay() {
  for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID",
                           "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
    unsetenv(name);
}

// Ahead of every other initialiser of the binary: some read these names while they set up.
__attribute__((constructor(101))) void nameTheFoldersWhenStartedByHand() {
  forgetTheCallersUserAndDisplay();
  if (getenv("TRELL_SOURCE_DIR") && getenv("TRELL_BINARY_DIR") && getenv("TRELL_ROOT")) return;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  const std::string program(self);
  const std::string folder = program.substr(0, program.rfind('/'));
  const char* given = getenv("TRELL_BINARY_DIR");
  const std::string tree = given ? given : buildTreeAbove(folder);
  if (tree.empty()) return;
  if (!given) setenv("TRELL_BINARY_DIR", tree.c_str(), 1);
  const std::string source = sourceFolderOf(tree);
  if (!source.empty() && !getenv("TRELL_SOURCE_DIR")) setenv("TRELL_SOURCE_DIR", source.c_str(), 1);
  if (!getenv("TRELL_ROOT")) {
    // ctest's test of a binary has the binary's name.
    const std::string root = tree + "/testroot/" + program.substr(program.rfind('/') + 1);
    setenv("TRELL_ROOT", root.c_str(), 1);
    std::fprintf(stderr, "TRELL_ROOT is not set; this run uses %s, as ctest would\n", root.c_str());
  }
}

}  // namespace

// Run by the build: a throw-away signing authority in the build tree and the stand-in
// install-manager library signed by its maker certificate. Only the demo's and the tests'
// bundles carry this authority's root in their trust store.
//
//   make_demo_authority FOLDER LIBRARY
#include <cstdio>
#include <filesystem>

#include "tests/trellutils/signing_fixture.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_demo_authority FOLDER LIBRARY\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path folder = argv[1];
  trelltest::Pki pki(folder);
  if (!pki.ok) {
    std::fprintf(stderr, "make_demo_authority: openssl could not make the authority\n");
    return 1;
  }
  const fs::path library = folder / "TovinJex.dylib";
  std::error_code ec;
  fs::copy_file(argv[2], library, fs::copy_options::overwrite_existing, ec);
  if (ec || !pki.sign(library, "maker")) {
    std::fprintf(stderr, "make_demo_authority: could not sign %s\n", argv[2]);
    return 1;
  }
  return 0;
}

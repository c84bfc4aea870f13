// Writes remembered proxy credentials into the stored-settings database of the root prefix it
// runs under (TRELL_ROOT), the way the component that remembers them does, after giving the
// prefix a machine identity for the store's keys.
//
//   store_credentials USER PASSWORD
#include <cstdio>
#include <filesystem>

#include "kvs/kvs.h"
#include "tests/kvs/kvs_test_util.h"

int main(int argc, char** argv) {
  if (argc != 3 || platform::rootPrefix().empty()) {
    std::fprintf(stderr, "usage: TRELL_ROOT=... store_credentials USER PASSWORD\n");
    return 2;
  }
  if (!kvstest::installIdentity(true, true)) return 1;
  std::string store;
  if (_kvs_getDefaultPrefsFilePath(nullptr, store) != 0) return 1;
  std::filesystem::create_directories(std::filesystem::path(store).parent_path());
  const std::string key = kvstest::storeKey(kvstest::KeyKind::kKey2);
  for (auto [name, value] : {std::pair<const char*, const char*>{"ProxyUsername", argv[1]},
                             std::pair<const char*, const char*>{"ProxyPassword", argv[2]}}) {
    if (kvstest::writeEncryptedRecord(store, "Trell", "ProxyCredentials", name, value, key) !=
        kKvdSuccess)
      return 1;
  }
  return 0;
}

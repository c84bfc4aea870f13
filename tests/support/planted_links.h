// A local user's attack on root's log files: a link planted at one folder of the chain that
// root logs into, pointing at a folder only root may write, which holds a file of root's with
// the log's name.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace trelltest {

// For each folder of `chain` (relative to `home`), starting from a fresh home owned by nobody:
// nobody makes the folders above it and plants the link there; then `logAsRoot` runs as root
// for the console user nobody. Root's folder and file must stay as they were, and no file
// under the home may be root's and writable by others. Last, without a link, the log must be
// made in the chain and belong to nobody.
inline void expectPlantedLinksNotFollowed(const std::string& home, const std::string& chain,
                                          const std::string& fileName,
                                          const std::function<void()>& logAsRoot) {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = chain.find('/', pos + 1);
    folders.push_back(chain.substr(0, pos));
  }
  folders.push_back("");  // no link: the log is made where it belongs
  const std::string victim = home + ".rootonly";
  int n = 0;
  for (const std::string& planted : folders) {
    SCOPED_TRACE(planted.empty() ? "no link" : "link at " + planted);
    fs::remove_all(home);
    fs::remove_all(victim);
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    fs::create_directories(victim);
    ASSERT_EQ(chmod(victim.c_str(), 0700), 0);
    const std::string rootFile = victim + "/" + fileName;
    { std::ofstream(rootFile) << "root's own\n"; }
    ASSERT_EQ(chmod(rootFile.c_str(), 0600), 0);
    if (!planted.empty()) {
      const size_t slash = planted.rfind('/');
      if (slash != std::string::npos) {
        ASSERT_EQ(runAsNobody({"mkdir", "-p", home + "/" + planted.substr(0, slash)}), 0);
      }
      ASSERT_EQ(runAsNobody({"ln", "-s", victim, home + "/" + planted}), 0);
    }
    ASSERT_TRUE(runForNobody(logAsRoot));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(victim)) names.insert(e.path().filename());
    EXPECT_EQ(names, std::set<std::string>{fileName});
    EXPECT_EQ(readAll(rootFile), "root's own\n");
    struct stat st {};
    ASSERT_EQ(lstat(rootFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      EXPECT_FALSE(st.st_uid == 0 && (st.st_mode & 022)) << it->path() << " root's, writable";
    }
    if (planted.empty()) {
      const std::string log = home + "/" + chain + "/" + fileName;
      ASSERT_EQ(lstat(log.c_str(), &st), 0) << log;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 65534u) << "a log root makes in the user's folder is the user's";
    }
    ++n;
  }
  fs::remove_all(victim);
}

}  // namespace trelltest

// The format check as CI and the test command run it: it fails on a file clang-format would
// change, and it never passes having checked nothing (no file listed, or a repository git
// refuses to read).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
  int exitCode = -1;
  std::string out;
};

// Runs `argv` in `folder` with HOME at `home` and no system git settings, output and errors
// together.
Ran run(const std::vector<std::string>& argv, const fs::path& folder, const fs::path& home) {
  const std::string out = (home / "out").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || chdir(folder.c_str()) != 0) _exit(125);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("HOME", home.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, trelltest::readAll(out)};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Catches: a check that passes having checked nothing: an empty list of files, or git refusing
// a repository another user owns ("detected dubious ownership", as root through su in a user's
// checkout) and so listing nothing; and one that misses a file clang-format would change.
TEST(CheckFormat, FailsOnABadFileAndOnNoFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "the suite runs as root";
  const char* source = std::getenv("TRELL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const struct {
    const char* name;
    const char* file;   // a tracked C++ file's text, or none
    bool anotherUsers;  // the repository belongs to another user
    int exitCode;
    const char* said;
  } cases[] = {
      {"no C++ file", nullptr, false, 1, "check-format: git lists no C++ file in "},
      {"a formatted file", "int main() { return 0; }\n", false, 0, ""},
      {"a file to format", "int  main( ){return 0;}\n", false, 1, "clang-format differs in: a.cc"},
      {"a file to format, another user's repository", "int  main( ){return 0;}\n", true, 1,
       "clang-format differs in: a.cc"},
      {"a formatted file, another user's repository", "int main() { return 0; }\n", true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path scratch = trelltest::freshScratch("/tmp", "check-format");
    const fs::path home = scratch / "home", repo = scratch / "repo";
    fs::create_directories(home);
    fs::create_directories(repo / "scripts");
    fs::copy_file(fs::path(source) / "scripts/check-format", repo / "scripts/check-format");
    fs::copy_file(fs::path(source) / ".clang-format", repo / ".clang-format");
    ASSERT_EQ(run({"/usr/bin/git", "init", "-q", "."}, repo, home).exitCode, 0);
    if (c.file) {
      std::ofstream(repo / "a.cc") << c.file;
      ASSERT_EQ(run({"/usr/bin/git", "add", "a.cc"}, repo, home).exitCode, 0);
    }
    if (c.anotherUsers) {
      for (const auto& entry : fs::recursive_directory_iterator(repo))
        ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(lchown(repo.c_str(), 65534, 65534), 0);
    }
    const Ran ran = run({"/bin/bash", (repo / "scripts/check-format").string()}, repo, home);
    EXPECT_EQ(ran.exitCode, c.exitCode) << ran.out;
    EXPECT_TRUE(has(ran.out, c.said)) << ran.out;
  }
}

}  // namespace

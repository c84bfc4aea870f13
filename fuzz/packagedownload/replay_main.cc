// Replays a seed corpus (files or folders given as arguments) through the fuzz entry point.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Passes each file to the fuzz entry point and turns the outcome into an exit code: zero needs at
// least one file and no read failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int replayFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      // Subfolders are not entered; only regular files directly inside count.
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (!e.is_regular_file()) continue;
        failures += replayFile(e.path());
        ++replayed;
      }
    } else {
      // A missing path also lands here and fails on opening.
      failures += replayFile(p);
      ++replayed;
    }
  }
  std::printf("replayed %d inputs\n", replayed);
  // Unreadable files count as replayed too: one bad file of two prints 2 but exits with 1.
  return failures == 0 && replayed > 0 ? 0 : 1;
}

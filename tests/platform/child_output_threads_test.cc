// A child's output read a line at a time on a thread of its own: what reaches the reader's log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/child_output.h"

namespace {

using platform::ChildOutput;

// Everything `bytes` written to the output hands on, once every writer is gone.
struct Taken {
  std::vector<std::string> lines;
  int dropped = 0;
};
Taken readThrough(const std::string& bytes) {
  std::mutex mutex;
  Taken taken;
  ChildOutput output(
      [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        taken.lines.push_back(line);
      },
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++taken.dropped;
      });
  EXPECT_TRUE(output.open());
  // The writer's copy, as a started child holds it.
  const int writer = dup(output.writeEnd());
  EXPECT_GE(writer, 0);
  output.start();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(writer, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(done, bytes.size());
  close(writer);
  output.stop(60000);
  std::lock_guard<std::mutex> lock(mutex);
  return taken;
}

// The lines as a failure shows them: a long one by its size and first bytes.
std::string shown(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines)
    out += "[" +
           (l.size() > 40 ? l.substr(0, 16) + "... (" + std::to_string(l.size()) + " bytes)" : l) +
           "]";
  return out;
}

// Catches: a line taken whole however long (one line of a window's output filling the run's
// log), the rest of a cut line spilling into the next, and a terminal's control characters
// reaching the log.
TEST(ChildOutput, EachLineCutAtItsBoundAndMadePrintable) {
  const size_t cut = ChildOutput::kMaxLine;
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"a line far past the bound, then another",
       std::string(5000, 'a') + "\nnext\n",
       {std::string(cut, 'a'), "next"}},
      {"a line one past the bound", std::string(cut + 1, 'b') + "\n", {std::string(cut, 'b')}},
      {"a line at the bound", std::string(cut, 'c') + "\n", {std::string(cut, 'c')}},
      {"control characters", "x\x1b]0;title\x07y\x7fz\r\n", {"x?]0;title?y?z?"}},
      {"empty lines", "\n\nline\n\n", {"line"}},
      {"a last line with no end", "one\ntwo", {"one", "two"}},
      {"a long last line with no end", std::string(3000, 'd'), {std::string(cut, 'd')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Taken taken = readThrough(c.bytes);
    EXPECT_TRUE(taken.lines == c.lines) << shown(taken.lines) << " against " << shown(c.lines);
    EXPECT_EQ(taken.dropped, 0);
  }
}

// Catches: a flood of output taken whole, or the dropping told once per line dropped.
TEST(ChildOutput, PastItsBoundTheRestIsDroppedAndSaidOnce) {
  const std::string line = std::string(999, 'f') + "\n";
  std::string flood;
  const size_t lines = 2 * ChildOutput::kMaxTaken / line.size();
  for (size_t i = 0; i < lines; ++i) flood += line;
  const Taken taken = readThrough(flood);
  EXPECT_EQ(taken.dropped, 1);
  EXPECT_GE(taken.lines.size(), ChildOutput::kMaxTaken / line.size());
  EXPECT_LE(taken.lines.size() * line.size(), ChildOutput::kMaxTaken + line.size());
}

}  // namespace

// Lookups from four threads at once share texts (and the empty text) without racing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Runs the same lookups on four threads that share one const dictionary and the list of cases.
// Both are held by reference, which works because the threads are joined before this function
// returns. The list must not be empty, since its size is the divisor that picks the case.
void hammer(const dravik::Dictionary& d,
            const std::vector<std::pair<std::string, std::string>>& cases) {
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread reports in and then waits for the other three, so the lookups overlap instead
      // of the first thread finishing before the last has started.
      ready.fetch_add(1);
      while (ready.load() < 4) std::this_thread::yield();
      std::vector<dravik::QlexemeString> kept;
      for (int i = 0; i < 2000; ++i) {
        const auto& [key, expected] = cases[size_t(i) % cases.size()];
        dravik::QlexemeString s = d.lookup(key.c_str());
        // Mismatches are only counted here; the one check is made after the join.
        if (dravik::toUtf8(s) != expected) failures.fetch_add(1);
        // Keep some copies alive across iterations so that counts rise and fall on all threads.
        if (i % 5 == 0) kept.push_back(s);
        // Dropping the oldest copy keeps at most 20 and releases a text while other threads may be
        // using the same one.
        if (kept.size() > 20) kept.erase(kept.begin());
      }
    });
  }
  // Needed before the vector goes away, because destroying a thread that is still joinable ends
  // the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// The cases mix stored texts, an empty stored text, a default from the key, a missing name and a
// malformed key, so each thread goes through every kind of result over 300 times.
TEST(LookupThreads, TextTableFromFourThreads) {
  dravik::Dictionary d;
  dktest::loadBytes(d, "$$$/a=alpha\n$$$/b=beta\n$$$/empty=\n");
  hammer(d, {{"$$$/a=x", "alpha"},
             {"$$$/b", "beta"},
             {"$$$/empty=x", ""},
             {"$$$/missing=fallback", "fallback"},
             {"$$$/missing", ""},
             {"$$bad=x", ""}});
}

// The text load follows the binary one, so lookups must find both /a from the binary data and /c
// from the text lines.
TEST(LookupThreads, BinaryTableFromFourThreads) {
  dravik::Dictionary d;
  dktest::loadBytes(d, dktest::V2::make({{"/a", u"alpha"}, {"/b", u"beta"}}).bytes());
  dktest::loadBytes(d, "$$$/c=gamma\n");
  hammer(d, {{"$$$/a", "alpha"},
             {"$$$/b=x", "beta"},
             {"$$$/c", "gamma"},
             {"$$$/missing=fallback", "fallback"},
             {"$$$/missing", ""}});
}

}  // namespace

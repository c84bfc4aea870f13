// Placeholders in localised texts.
#include "app/placeholders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/qar_session_proxy.h"
#include "platform/console_user.h"
#include "platform/process.h"
#include "qar_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

// --- replacePlaceholder ----------------------------------------------------------------------

TEST(ReplacePlaceholder, Table) {
  // A marker is @#, the name, then @#, so an empty name looks for @#@#. Only the first match is
  // replaced: with the value 1, "a @#x@# b @#x@# c" becomes "a 1 b @#x@# c", and the second marker
  // would need another call. The fault string says which mistake a row reveals and is printed when
  // that row fails.
  struct Case {
    const char* text;
    const char* value;
    const char* name;
    const char* expected;
    const char* fault;
  } cases[] = {
      {"a @#x@# b @#x@# c", "1", "x", "a 1 b @#x@# c",
       "replacing every placeholder, not the first"},
      {"no closing @#x here", "1", "x", "no closing @#x here", "replacing without a closing mark"},
      {"@#code@#", "206", "code", "206", "losing the marks' last character"},
      {"first @#@# second", "V", "", "first V second", "an empty name not using the first pair"},
      {"nothing here", "1", "x", "nothing here", "changing a text without the marker"},
      {"@#y@# @#x@#", "1", "x", "@#y@# 1", "matching another name"},
  };
  for (const auto& c : cases) {
    std::string text = c.text, out;
    // The result comes back twice, in out and in text itself, so text has to be a writable copy of
    // the row's literal.
    replacePlaceholder(out, text, c.value, c.name);
    EXPECT_EQ(out, c.expected) << c.fault;
    EXPECT_EQ(text, c.expected) << "text is changed in place: " << c.fault;
  }
}

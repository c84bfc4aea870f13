// Parsers are independent: several threads, each with its own parsers, at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "trellutils/xml_parser.h"

namespace {

TEST(XMLParserThreadsTest, IndependentParsersOnManyThreads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable moves on while the thread
    // runs. The counter can be shared by reference since every thread is joined before it goes out
    // of scope.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        trell::XMLParser p;
        // An id such as "2-17" is unique to one thread and round, so a value from another parser's
        // document would be noticed.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!p.initWithXMLString("<r><item id='" + id + "'>v</item></r>")) {
          ++failures;
          continue;
        }
        void* root = nullptr;
        std::string value, xml;
        if (!p.getRootNode(root) || !p.addChildToNode("added", id, root) ||
            !p.stringValueForXQuery("/r/item/@id", value) || value != id ||
            !p.stringValueForXQuery("/r/added", value) || value != id || !p.getXMLString(xml)) {
          ++failures;
        }
        // Failing parses run alongside the good ones, so error handling is exercised concurrently
        // too.
        trell::XMLParser bad;
        if (bad.initWithXMLString("<r><unclosed></r>")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

/*
 * Feeds argument lists to the parser and checks which keys are stored, what lookups do to the
 * caller's string, and which messages reach the log hook. An argument has the form --key=value and
 * is split at the first equals sign. A malformed one is logged and passed over while parsing goes
 * on; in these tests, parse returns false only for a count of zero.
 */
#include "trellutils/command_line_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"

namespace {

struct Expect {
  std::string key;
  std::string value;
};

// One argument list with its expected outcome. The absent list holds keys that a wrong split would
// produce: for "--a=b=c", splitting at the last equals sign would store "a=b" in place of "a".
struct Case {
  const char* name;
  std::vector<const char*> args;  // after argv[0]
  std::vector<Expect> present;
  std::vector<std::string> absent;
  const char* errorText;  // the one level-50 message expected, or null for none
};

TEST(CommandLineParser, TableOfArguments) {
  const Case cases[] = {
      {"value keeps further equals signs", {"--a=b=c"}, {{"a", "b=c"}}, {"a=b"}, nullptr},
      {"empty key", {"--=x"}, {}, {"", "=x"}, "The argument key or value is empty for --=x"},
      {"empty value", {"--a="}, {}, {"a"}, "The argument key or value is empty for --a="},
      {"one dash",
       {"-a=b"},
       {},
       {"a", "-a"},
       "The \"--\" is not there for the argument. Every argument should have \"--\""},
      {"no dash",
       {"a=b"},
       {},
       {"a"},
       "The \"--\" is not there for the argument. Every argument should have \"--\""},
      {"three dashes keep one", {"---a=b"}, {{"-a", "b"}}, {"a"}, nullptr},
      {"repeat keeps the first",
       {"--a=1", "--a=2"},
       {{"a", "1"}},
       {},
       "The argument a already sepecified"},
      {"finder serial number is skipped quietly", {"-psn_0_12345"}, {}, {"-psn_0_12345"}, nullptr},
      {"no equals sign", {"--silent"}, {}, {"silent"}, "The argument does not contain any \"=\""},
      {"bytes taken as they are",
       {"--Mode= Update ", "--p=\"q\""},
       {{"Mode", " Update "}, {"p", "\"q\""}},
       {"mode"},
       nullptr},
      {"several good ones",
       {"--mode=update", "--pipe=abc", "--wid={1-2}"},
       {{"mode", "update"}, {"pipe", "abc"}, {"wid", "{1-2}"}},
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the counts below from including messages of earlier cases.
    trelltest::HookCapture capture;
    // The program path has no "--", yet the good cases expect no error, so this also checks that
    // the first entry is not parsed as an argument.
    std::vector<const char*> argv = {"/path/to/exe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    trell::CommandLineParser parser;
    // True even for the malformed cases: bad arguments show up in the log and as missing keys, not
    // in the result.
    ASSERT_TRUE(parser.parse(static_cast<int>(argv.size()), argv.data())) << c.name;
    for (const auto& e : c.present) {
      std::string v;
      EXPECT_TRUE(parser.hasArgument(e.key)) << c.name << ": " << e.key;
      EXPECT_TRUE(parser.getArgumentValue(e.key, v)) << c.name;
      EXPECT_EQ(v, e.value) << c.name;
    }
    for (const auto& k : c.absent) {
      // A lookup that fails must not write to the output string, so a caller can preset a default.
      std::string v = "untouched";
      EXPECT_FALSE(parser.hasArgument(k)) << c.name << ": " << k;
      EXPECT_FALSE(parser.getArgumentValue(k, v)) << c.name;
      EXPECT_EQ(v, "untouched") << c.name;
    }
    trelltest::HookCapture& log = capture;
    if (c.errorText) {
      EXPECT_EQ(log.count(c.errorText, 50), 1u) << c.name << "\n" << log.all();
      // Together with the line above, this means the expected text is logged once and no other
      // level-50 message comes with it.
      EXPECT_EQ(log.countAtLevel(50), 1u) << c.name;
    } else {
      EXPECT_EQ(log.countAtLevel(50), 0u) << c.name << "\n" << log.all();
    }
    for (const auto& r : log.snapshot()) EXPECT_EQ(r.subCategory, "CommandLineParser");
  }
}

TEST(CommandLineParser, ExecutableOnlyAndEmptyVector) {
  trelltest::HookCapture capture;
  const char* argv[] = {"/exe"};
  trell::CommandLineParser parser;
  EXPECT_TRUE(parser.parse(1, argv));
  EXPECT_FALSE(parser.hasArgument("exe"));
  EXPECT_EQ(
      capture.count("Parsing the command line provided. Number of command line arguments is 1", 30),
      1u);

  trell::CommandLineParser empty;
  // argv still holds an entry here; the count of zero alone decides the failure.
  EXPECT_FALSE(empty.parse(0, argv));
  EXPECT_EQ(capture.count("Argument count is zero. There should be at least one i.e. name "
                          "of application.",
                          50),
            1u);
}

TEST(CommandLineParser, WithoutAHookNothingIsLoggedAnywhere) {
  // No hook, no logger: parsing bad input must still work and not crash.
  const char* argv[] = {"/exe", "bad", "--k=v"};
  trell::CommandLineParser parser;
  // The malformed "bad" comes before --k=v, so finding k shows that parsing carried on past it.
  EXPECT_TRUE(parser.parse(3, argv));
  EXPECT_TRUE(parser.hasArgument("k"));
}

}  // namespace

// The table is walked in key order, whatever the order of the arguments.
TEST(CommandLineParser, WalkInKeyOrder) {
  // Six entries leave three pairs: the program path and -psn_1 are not stored, and --alpha=3 loses
  // to the earlier --alpha=2.
  const char* argv[] = {"/prog", "--zeta=1", "--alpha=2", "--mode=update", "--alpha=3", "-psn_1"};
  trell::CommandLineParser parser;
  ASSERT_TRUE(parser.parse(6, argv));
  // begin and end come from two separate calls, so getArguments has to give access to the same
  // container each time; returning a copy would break this range.
  std::vector<std::pair<std::string, std::string>> walked(parser.getArguments().begin(),
                                                          parser.getArguments().end());
  EXPECT_EQ(walked, (std::vector<std::pair<std::string, std::string>>{
                        {"alpha", "2"}, {"mode", "update"}, {"zeta", "1"}}))
      << "not in key order, or a repeated key replaced the first";
}

#include "trellutils/string_utils.h"

#include <gtest/gtest.h>

namespace {

using trell::StringUtils::IsPlainFileName;
using trell::StringUtils::PercentDecode;
using trell::StringUtils::PercentEncode;
using trell::StringUtils::RedactUrl;

// Catches: passwords or tokens of a URL reaching a log, or a redaction that loses the host,
// port or path a reader of the log needs.
TEST(RedactUrl, KeepsSchemeHostPortAndPathOnly) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://127.0.0.1:8080/a/f.bin", "http://127.0.0.1:8080/a/f.bin"},
      {"https://user:pa55@host/f.bin", "https://***@host/f.bin"},
      {"http://user@host:81/f", "http://***@host:81/f"},
      {"http://u:p@ss@host/f", "http://***@host/f"},
      {"http://host/f.bin?token=abc&x=1", "http://host/f.bin?***"},
      {"http://host/f.bin#frag", "http://host/f.bin#***"},
      {"http://u:p@host:1/a?b=@c#d", "http://***@host:1/a?***"},
      {"http://u:p@host?k=v", "http://***@host?***"},
      {"http://host/a@b/c", "http://host/a@b/c"},
      {"u:p@host/x?y", "***@host/x?***"},
      {"/relative/path?key=1", "/relative/path?***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.url), c.logged) << c.url;
}

TEST(IsPlainFileName, OneComponentOnly) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"f.bin", true}, {".hidden", true}, {"..x", true},   {"a b", true},
      {"", false},     {".", false},      {"..", false},   {"../x", false},
      {"a/b", false},  {"/abs", false},   {"dir/", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name;
}

// Catches: an escape that is decoded twice or only half, a "%" that starts no escape taken for
// one, or a byte cut at the end of the text.
TEST(PercentDecode, OnlyTwoHexDigitsMakeAnEscape) {
  struct Case {
    std::string text;
    std::string decoded;
  } cases[] = {
      {"a%41b", "aAb"}, {"%4a%4A", "JJ"},
      {"%2541", "%41"}, {"%00", std::string(1, '\0')},
      {"100%", "100%"}, {"%4", "%4"},
      {"%zz%", "%zz%"}, {"%%41", "%A"},
      {"%FF", "\xff"},  {"no escape", "no escape"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.text), c.decoded) << c.text;
  auto markup = [](unsigned char c) { return c == '%' || c == '@' || c < 0x20; };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(PercentEncode(c.text, markup)), c.text) << c.text;
    EXPECT_EQ(PercentEncode(c.text, markup).find_first_of(std::string("@\n\0", 3)),
              std::string::npos);
  }
  EXPECT_EQ(PercentEncode("a@b%\n", markup), "a%40b%25%0A");
}

}  // namespace

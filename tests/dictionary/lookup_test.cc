// Key syntax and lookup order: the dictionary's text, else the default carried in the key.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using dktest::text;

namespace {

// The key splits at its first '=', so the default of "a=b=c" keeps its later signs. One or two
// dollars make the key malformed, and even its default is ignored, while a key with no dollar at
// all is accepted. Names are case-sensitive.
TEST(Lookup, KeySyntaxTable) {
  dravik::Dictionary d;
  // The "$$$" prefix is not part of the stored name, so "$$$=" stores an entry under the empty
  // name, which both "$$$" and "$$$=ignored" find.
  dktest::loadBytes(d,
                    "\"$$$/QAR/RetryButton=&Erneut\"\n"
                    "\"$$$=the empty name\"\n"
                    "\"/plain=no prefix\"\n");
  struct Case {
    const char* key;
    std::string expected;
  } cases[] = {
      {"$$$/QAR/RetryButton=&Retry", "&Erneut"},
      {"$$$/QAR/Missing=&Retry", "&Retry"},
      {"$$/QAR/Missing=default", ""},
      {"$$$/QAR/Missing", ""},
      {"$$$/QAR/Missing=a=b=c", "a=b=c"},
      {"$$$/QAR/Missing=", ""},
      {"$$$", "the empty name"},
      {"$$$=ignored", "the empty name"},
      {"/plain=default", "no prefix"},
      {"/plain", "no prefix"},
      {"nodollar=its default", "its default"},
      {"$", ""},
      {"$$", ""},
      {"", ""},
      {"$$$/QAR/retrybutton=case matters", "case matters"},
      {"$$$/QAR/Missing=line\\nbreak", "line\nbreak"},
      {"$$$/QAR/Missing=^C 2026", "\u00A9 2026"},
      {"$$$/QAR/Missing=#{amp}", "&"},
      {"$$$/QAR/Missing=@#<percentage>@#%", "@#<percentage>@#%"},
      {"$$$/QAR/Missing=caf\xC3\xA9", "caf\u00E9"},
      {"$$$/QAR/Missing=latin\xE9", "latin\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(d, c.key), c.expected) << c.key;
  // The length includes the closing zero, so the empty text given for a null key has length 1.
  EXPECT_EQ(d.lookup(nullptr).length(), 1u);
}

// Nothing is loaded first, so a lookup must also work on a fresh dictionary.
TEST(Lookup, EmptyDictionaryGivesTheDefault) {
  dravik::Dictionary d;
  EXPECT_EQ(text(d, "$$$/QAR/RetryButton=&Retry"), "&Retry");
}

TEST(Lookup, DefaultsDecodedWithAnEncoding) {
  dravik::Dictionary d;
  // The encoding is passed by pointer. With UTF-8 requested, invalid bytes give an empty text,
  // whereas the lookup without an encoding in the table above still reads the lone byte E9 as a
  // letter.
  int utf8 = 1, system = -1, none = 0;
  EXPECT_EQ(dravik::toUtf8(d.lookup("$$$/m=caf\xC3\xA9\\n", &utf8)), "caf\u00E9\n");
  EXPECT_EQ(dravik::toUtf8(d.lookup("$$$/m=\xE2\x80\xA6", &system)), "\u2026");
  EXPECT_EQ(dravik::toUtf8(d.lookup("$$$/m=plain", &none)), "plain");
  // Bytes that are not text in the encoding decode to nothing.
  EXPECT_EQ(dravik::toUtf8(d.lookup("$$$/m=\xC0\xAF", &utf8)), "");
}

TEST(Lookup, FoundTextIsSharedNotCopied) {
  dravik::Dictionary d;
  dktest::loadBytes(d, "$$$/k=value\n");
  dravik::QlexemeString a = d.lookup("$$$/k");
  // Taken while the first result is still alive; both must read the full text.
  dravik::QlexemeString b = d.lookup("$$$/k");
  EXPECT_EQ(dravik::toUtf8(a), "value");
  // Five letters and the closing zero.
  EXPECT_EQ(a.length(), 6u);
  EXPECT_EQ(dravik::toUtf8(b), "value");
}

TEST(Lookup, LaterLoadsReplaceEntriesOfTheSameName) {
  dravik::Dictionary d;
  dktest::loadBytes(d, "$$$/k=one\n$$$/other=x\n");
  // The second load adds to the first: k is replaced and other remains.
  dktest::loadBytes(d, "$$$/k=two\n");
  EXPECT_EQ(text(d, "$$$/k"), "two");
  EXPECT_EQ(text(d, "$$$/other"), "x");
}

TEST(Lookup, InstallerUseCopiesWithTheTextsOwnLength) {
  dravik::Dictionary d;
  dktest::loadBytes(d, "$$$/QAR/ErrorMessage= (Fehlercode: @#<error string>@#)\n");
  dravik::QlexemeString s = d.lookup("$$$/QAR/ErrorMessage= (Error code: @#<error string>@#)");
  // The buffer takes its size from the text, closing zero included. Filling it with '#' makes a
  // missing terminator visible in the check of the last unit, which is then left out of the
  // conversion.
  std::u16string buf(s.length(), u'#');
  s.copyTo(buf.data(), s.length(), false);
  EXPECT_EQ(buf.back(), 0);
  EXPECT_EQ(dravik::utf16ToUtf8(buf.data(), buf.size() - 1), " (Fehlercode: @#<error string>@#)");
}

}  // namespace

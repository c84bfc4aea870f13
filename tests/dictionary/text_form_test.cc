// Text-form dictionaries: the hash, escapes, character references and line parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "dictionary/dictionary_impl.h"
#include "dictionary/entries.h"
#include "test_support.h"

using dktest::text;

namespace {

// Lone surrogates and zero units come out as U+FFFD here, which the test on zero and surrogate
// references depends on.
std::string utf8(const std::u16string& s) { return dravik::utf16ToUtf8(s.data(), s.size()); }

// Runs the escape and reference pass on a bare value, with no line parsing around it, and converts
// the result so the tables can state it in UTF-8.
std::string processed(const std::u16string& v) {
  return utf8(dravik_private::processValue(v.data(), v.size()));
}

TEST(DictionaryHash, SamplesEveryFifthOfTheKey) {
  auto h = [](const std::string& k) {
    return dravik_private::dictionaryHash(reinterpret_cast<const uint8_t*>(k.data()), k.size(),
                                          1021);
  };
  EXPECT_EQ(h(""), 0u);
  // '/' is 47 and 'a' is 97: 47 * 32 + 97 = 1601, and 1601 % 1021 = 580.
  EXPECT_EQ(h("/a"), 580u);
  EXPECT_EQ(h("abcd"), ((((97u * 32 + 98) % 1021 * 32 + 99) % 1021) * 32 + 100) % 1021);
  // 10 bytes: step 2, so bytes 1, 3, 5, 7 and 9 do not count.
  EXPECT_EQ(h("a0b0c0d0e0"), h("aXbYcZdWeV"));
  // Bytes 0 and 8 are on the step of 2, so changing either one must change the hash.
  EXPECT_NE(h("a0b0c0d0e0"), h("X0b0c0d0e0"));
  EXPECT_NE(h("a0b0c0d0e0"), h("a0b0c0d0X0"));
  // High bytes count as unsigned.
  EXPECT_EQ(h("\xFF"), 255u);
}

TEST(Escapes, Table) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"a\\nb", "a\nb"},
      {u"\\\"q\\\"", "\"q\""},
      {u"\\r\\t\\b", "\r\t\b"},
      {u"\\x", "\\x"},
      {u"\\\\", "\\"},
      {u"^^", "^"},
      {u"end^", "end^"},
      {u"end\\", "end\\"},
      {u"^Q^[^]^{^}", "\"\u201C\u201D\u2018\u2019"},
      {u"^C^R^T^D^B^#^!^I^S^n^r", "\u00A9\u00AE\u2122\u00B0\u2022\u2318\u00AC\u2206\u2211\n\r"},
      {u"^z", "^z"},
  };
  for (const auto& c : cases) EXPECT_EQ(processed(c.in), c.out) << utf8(c.in);
}

// The number is hexadecimal, with or without u or U+, so 41 gives 0x41, 'A'. Five digits are too
// many and stay as text. A name must match in full: not is known, notanentity is not.
TEST(References, Table) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"#{eacute}", "\u00E9"},
      {u"#{U+2026}", "\u2026"},
      {u"#{u41}", "A"},
      {u"#{41}", "A"},
      {u"#{12345}", "#{12345}"},
      {u"#{notanentity}", "#{notanentity}"},
      {u"#{not}", "\u00AC"},
      {u"#{endl}#{tab}#{cr}#{lf}", "\r\t\r\n"},
      {u"#{amp}#{lt}#{gt}#{quot}", "&<>\""},
      {u"#{nbsp}#{yuml}#{euro}#{Dagger}", "\u00A0\u00FF\u20AC\u2021"},
      {u"#{OElig}#{rsaquo}", "\u0152\u203A"},
      {u"#{}", "#{}"},
      {u"#{", "#{"},
      {u"#{a", "#{a"},
      {u"#{U+}", "#{U+}"},
      {u"#{zz}", "#{zz}"},
      {u"##{lt}", "#<"},
      {u"a#b", "a#b"},
      {u"#{41", "#{41"},
  };
  for (const auto& c : cases) EXPECT_EQ(processed(c.in), c.out) << utf8(c.in);
}

TEST(References, ZeroAndSurrogateReferencesBecomeReplacementInUtf8) {
  EXPECT_EQ(processed(u"a#{0}b"), "a\uFFFDb");
  EXPECT_EQ(processed(u"#{D800}"), "\uFFFD");
  // Each reference yields one UTF-16 unit, and the two meet only in the conversion: 0x10000 + 0x3D
  // * 0x400 + 0x200 = 0x1F600.
  EXPECT_EQ(processed(u"#{D83D}#{DE00}"), "\U0001F600");  // a valid pair still joins
}

TEST(TextLines, ParsingTable) {
  struct Case {
    const char* name;
    std::string line;
    // Handed to the lookup as it stands, so it may carry a default after the equals sign. The row
    // without an equals sign does so to prove that its empty result is a stored value and not a
    // miss.
    const char* key;
    std::string expected;
  } cases[] = {
      {"quoted", "\"$$$/a=one\"", "$$$/a", "one"},
      {"text around quotes ignored", "junk \"$$$/a=one\" more", "$$$/a", "one"},
      {"no closing quote runs to end", "\"$$$/a=one", "$$$/a", "one"},
      {"escaped quote does not open", "x\\\"$$$/a=q", "$$$/a", ""},
      {"escaped quote inside value", "\"$$$/a=say \\\"hi\\\"\"", "$$$/a", "say \"hi\""},
      {"unquoted", "$$$/a=plain", "$$$/a", "plain"},
      {"no prefix", "/a=noprefix", "/a", "noprefix"},
      {"bad prefix rejected", "\"$$/a=x\"", "$$$/a", ""},
      {"one dollar rejected", "$/a=x", "$$$/a", ""},
      {"no equals gives empty value", "\"$$$/a\"", "$$$/a=default", ""},
      {"empty key", "\"$$$=empty key\"", "$$$", "empty key"},
      {"more equals belong to value", "$$$/a=b=c", "$$$/a", "b=c"},
      {"value escapes", "$$$/a=x\\ny#{amp}", "$$$/a", "x\ny&"},
  };
  for (const auto& c : cases) {
    // A fresh dictionary for each row, because nearly all rows use /a and an entry left from an
    // earlier row could answer for a rejected line.
    dravik::Dictionary d;
    dktest::loadBytes(d, c.line + "\n");
    EXPECT_EQ(text(d, c.key), c.expected) << c.name;
  }
}

TEST(TextLines, NameWithoutEqualsIsStoredSoItsDefaultIsNotUsed) {
  dravik::Dictionary d;
  dktest::loadBytes(d, "\"$$$/a\"\n");
  // Any stored entry, even an empty one, beats the default in the lookup key. /b has no entry, so
  // there the default is the answer.
  EXPECT_EQ(text(d, "$$$/a=default"), "");
  EXPECT_EQ(text(d, "$$$/b=default"), "default");
}

TEST(TextLines, RejectedLineDoesNotStopLaterLines) {
  dravik::Dictionary d;
  dktest::loadBytes(d, "$$bad=1\n$$$/good=2\n");
  EXPECT_EQ(text(d, "$$$/good"), "2");
}

TEST(TextLines, LastLineOfAKeyWinsAndTheOldEntryIsGone) {
  dravik::Dictionary d;
  dktest::loadBytes(d, "$$$/k=first\n$$$/k=second\n");
  EXPECT_EQ(text(d, "$$$/k"), "second");
  auto* impl = d.impl();
  // Counts the whole bucket chain, not just matches, so 1 is right only because /k is the sole key
  // loaded. The entry is hashed as "/k": the $$$ prefix is not part of the stored key, and 1021
  // has to be the table's own modulus.
  int count = 0;
  for (auto* item = impl->table[dravik_private::dictionaryHash(
           reinterpret_cast<const uint8_t*>("/k"), 2, 1021)];
       item; item = item->next)
    ++count;
  EXPECT_EQ(count, 1);
}

TEST(TextLines, Utf16FileWithMarkLoadsQuotedFirstEntryAndSkipsLoneMarkLine) {
  std::string le = "\xFF\xFE";
  // Appends each unit low byte first, to agree with the FF FE mark. The middle line holds only
  // U+FEFF, and the last has no line end yet must still load.
  for (char16_t u : std::u16string(u"\"$$$/first=1\"\r\n\uFEFF\r\n$$$/second=2"))
    le += char(u & 0xFF), le += char(u >> 8);
  dravik::Dictionary d;
  dktest::loadBytes(d, le);
  EXPECT_EQ(text(d, "$$$/first"), "1");
  EXPECT_EQ(text(d, "$$$/second"), "2");
}

TEST(Entries, TextWriteReadsBackAsALine) {
  std::u16string v = u"line\nwith \"quote\"\r";
  dravik_private::DictionaryEntry e(
      dravik_private::ByteRunKey(reinterpret_cast<const uint8_t*>("/k"), 2, false),
      dravik_private::UnicodeString(v.data(), uint32_t(v.size())));
  std::ostringstream out;
  EXPECT_EQ(e.write(out, false), 0u);
  // The text form carries no byte order mark of its own, so one is added before the bytes are
  // loaded as a file.
  std::string bytes = "\xFF\xFE" + out.str();
  std::u16string expected = u"\"/k=line\\nwith \\\"quote\\\"\\r\"\n";
  ASSERT_EQ(out.str().size(), expected.size() * 2);
  // Compares with char16_t values as they lie in memory, so this needs a little-endian machine, in
  // agreement with the FF FE mark.
  EXPECT_EQ(std::memcmp(out.str().data(), expected.data(), out.str().size()), 0);

  dravik::Dictionary d;
  dktest::loadBytes(d, bytes);
  EXPECT_EQ(text(d, "/k"), utf8(v));

  std::ostringstream bin;
  // The value has 18 units, so the binary form reports 2 + 36 = 38 bytes, where the text form
  // reported 0.
  EXPECT_EQ(e.write(bin, true), 2u + uint32_t(v.size() * 2));
  std::ostringstream swapped;
  EXPECT_EQ(e.writeValue(swapped, true, nullptr, 0), uint32_t(v.size() * 2));
  // Without an encoding list the units are written high byte first: 'l' is 00 6C.
  EXPECT_EQ(swapped.str()[0], 0);
  EXPECT_EQ(swapped.str()[1], 'l');
  int utf8Encoding = 1;
  std::ostringstream enc;
  // With this list the value is written as UTF-8. It is all ASCII, so 18 bytes replace the 36.
  EXPECT_EQ(e.writeValue(enc, true, &utf8Encoding, 1), uint32_t(utf8(v).size()));
  EXPECT_EQ(enc.str(), utf8(v));
}

TEST(Entries, KeysCompareByteForByte) {
  using dravik_private::ByteRunKey;
  ByteRunKey a(reinterpret_cast<const uint8_t*>("abc"), 3, true);
  ByteRunKey b(reinterpret_cast<const uint8_t*>("abc"), 3, false);
  ByteRunKey c(reinterpret_cast<const uint8_t*>("abd"), 3, false);
  ByteRunKey e1, e2(nullptr, 0, true);
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));
  EXPECT_TRUE(e1.equals(e2));
  EXPECT_FALSE(e1.equals(a));
  ByteRunKey copy(b);  // the copy owns its bytes
  // Compares addresses, not contents: a copy that pointed at the same bytes would fail here.
  EXPECT_NE(copy.keyBytes(), b.keyBytes());
  EXPECT_TRUE(copy.equals(b));
}

}  // namespace

// Line readers: byte-order marks, line ends, NUL, odd lengths, 8-bit decoding.
#include "dictionary/readers.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using dravik_private::createReader;

namespace {

// Writes each unit low byte first whatever the machine's own order: U+2028 becomes 28 20.
std::string le(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) out += char(u & 0xFF), out += char(u >> 8);
  return out;
}

// The same with the high byte first, so U+2028 becomes 20 28. Neither helper writes a byte-order
// mark; callers put it in front.
std::string be(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) out += char(u >> 8), out += char(u & 0xFF);
  return out;
}

// Every line until the reader reports the end (bounded, so a reader that never ends fails).
std::vector<std::u16string> lines(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::in | std::ios::binary);
  auto reader = createReader(in);
  std::vector<std::u16string> out;
  while (const char16_t* l = reader->readLine()) {
    // The line comes without a length, so the copy runs up to its zero unit.
    out.emplace_back(l);
    if (out.size() > 1000) break;
  }
  return out;
}

using Lines = std::vector<std::u16string>;

// The class is told apart by dynamic_cast: FF FE gives the plain 16-bit reader, FE FF the
// byte-swapping one, and anything else the 8-bit one. In the last case the bytes already examined
// belong to the text and must be read again.
TEST(Readers, FactoryChoosesByByteOrderMark) {
  {
    std::istringstream in(
        "\xFF\xFE"
        "a\0",
        std::ios::binary);
    EXPECT_NE(dynamic_cast<dravik_private::UnicodeReader*>(createReader(in).get()), nullptr);
  }
  {
    std::istringstream in("\xFE\xFF\0a", std::ios::binary);
    EXPECT_NE(dynamic_cast<dravik_private::ByteSwapUnicodeReader*>(createReader(in).get()),
              nullptr);
  }
  {
    std::istringstream in("ab", std::ios::binary);
    auto r = createReader(in);
    EXPECT_NE(dynamic_cast<dravik_private::MultibyteReader*>(r.get()), nullptr);
    EXPECT_EQ(std::u16string(r->readLine()), u"ab");  // seeked back to the start
  }
}

// CR and LF each end a line on their own, so "ab\r\ncd\r\n" reads as ab, empty, cd, empty, but no
// further line follows the last end. A NUL inside a line ends just that line, while one at the
// start of a line ends the whole input. A single byte left over in 16-bit input is dropped.
TEST(Readers, LineTable) {
  struct Case {
    const char* name;
    // A std::string keeps its own length, which lets a row contain zero bytes; rows with a NUL in
    // a literal therefore give the count explicitly.
    std::string bytes;
    Lines expected;
  } cases[] = {
      {"utf16le crlf gives an empty line after each",
       "\xFF\xFE" + le(u"ab\r\ncd\r\n"),
       {u"ab", u"", u"cd", u""}},
      {"utf16be twin", "\xFE\xFF" + be(u"ab\r\ncd\r\n"), {u"ab", u"", u"cd", u""}},
      {"unicode separators end lines", "\xFF\xFE" + le(u"a\u2028b\u2029c"), {u"a", u"b", u"c"}},
      {"nul unit ends the line, reading goes on",
       "\xFF\xFE" + le(std::u16string(u"ab\0cd", 5)),
       {u"ab", u"cd"}},
      {"nul unit at line start ends the input",
       "\xFF\xFE" + le(std::u16string(u"ab\n\0cd", 6)),
       {u"ab"}},
      {"odd trailing byte is not a unit", "\xFF\xFE" + le(u"ab") + "c", {u"ab"}},
      {"odd trailing byte alone", "\xFF\xFE" + std::string("c"), {}},
      {"utf16 empty after mark", "\xFF\xFE", {}},
      {"8-bit last line without end", "one\ntwo", {u"one", u"two"}},
      {"8-bit empty file", "", {}},
      {"8-bit cr lf", "a\r\nb\r", {u"a", u"", u"b"}},
      {"8-bit utf-8 decoded", "caf\xC3\xA9", {u"caf\u00E9"}},
      {"8-bit undecodable line is empty", "ok\n\xC0\xAF\nnext", {u"ok", u"", u"next"}},
      {"8-bit nul mid-line", std::string("ab\0cd", 5), {u"ab", u"cd"}},
      {"8-bit nul at line start ends input", std::string("ab\n\0cd", 6), {u"ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.bytes), c.expected) << c.name;
}

// A line of 1000 characters must come back whole and as one line, from the 16-bit reader and from
// the 8-bit reader.
TEST(Readers, LongLineGrowsPastTheFirstCapacity) {
  std::u16string longLine(1000, u'x');
  EXPECT_EQ(lines("\xFF\xFE" + le(longLine)), Lines{longLine});
  EXPECT_EQ(lines(std::string(1000, 'y')), Lines{std::u16string(1000, u'y')});
}

TEST(Readers, LibraryStreamsReadLikeFiles) {
  std::string bytes = "\xFF\xFE" + le(u"r1\nr2");
  // The size is passed along because UTF-16 bytes contain zeros, which would otherwise look like
  // the end.
  dravik::basic_irstream<char> rs(bytes.data(), bytes.size());
  auto reader = createReader(rs);
  EXPECT_EQ(std::u16string(reader->readLine()), u"r1");
  EXPECT_EQ(std::u16string(reader->readLine()), u"r2");
  // The last line had no line end, and the end of input is reported only on the call after it.
  EXPECT_EQ(reader->readLine(), nullptr);

  // A file stream that was never opened still gets a reader, and its first read reports the end
  // instead of failing.
  dravik::basic_ifstream<char> closed;
  auto none = createReader(closed);
  EXPECT_EQ(none->readLine(), nullptr);

  dravik::basic_ifstream<char> file(dktest::fixture("text_8bit.qdct"), std::ios::binary);
  auto fr = createReader(file);
  // Checks only that the fixture opens and yields a first line, not what the line says.
  ASSERT_NE(fr->readLine(), nullptr);
}

}  // namespace

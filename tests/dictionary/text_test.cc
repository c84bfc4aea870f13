// Shared texts, growable buffers, the UTF-8/UTF-16 converter and QlexemeString copying.
#include "dictionary/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "dictionary/dictionary.h"

using dravik::DkErrException;
using dravik_private::GrowBuffer;
using dravik_private::UnicodeString;

namespace {

// Turns a throw into a value that tables can compare: the exception's code, or 0 when f returns
// normally. Any other exception type passes through and fails the test.
uint32_t codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const DkErrException& e) {
    return e.code();
  }
  return 0;
}

TEST(DkErrException, FourCharacterCodesPackFirstCharacterHighest) {
  // One byte per character, the first in the top byte: 'B' 0x42, 'U' 0x55, 'F' 0x46, 'F' 0x46.
  EXPECT_EQ(dravik::kDkErrBuff, 0x42554646u);
  EXPECT_EQ(dravik::kDkErrParm, 0x5041524Du);
}

TEST(UnicodeString, CopyOutlivesTheOriginal) {
  // On the heap, so that the original can be destroyed before the copy is read. Its destructor may
  // give up only its own share of the value.
  auto* first = new UnicodeString(u"hello", 5);
  UnicodeString copy(*first);
  EXPECT_TRUE(copy.sharesValueWith(*first));
  delete first;
  EXPECT_EQ(copy.toU16(), u"hello");
}

TEST(UnicodeString, AssignmentReleasesOldValueAndSelfAssignmentKeepsIt) {
  UnicodeString a(u"abc", 3), b(u"xy", 2);
  a = b;
  EXPECT_EQ(a.toU16(), u"xy");
  // Both sides of the next assignment are the same object, so text and count must survive whatever
  // operator= releases.
  UnicodeString& alias = a;
  a = alias;
  EXPECT_EQ(a.toU16(), u"xy");
  EXPECT_EQ(a.unitCount(), 2u);
}

TEST(UnicodeString, EmptyResultsShareTheOneEmptyText) {
  // The cast selects the constructor that takes a byte count. A null pointer is accepted there
  // when the count is 0.
  UnicodeString a, b(u"", 0), c(static_cast<const void*>(nullptr), 0);
  EXPECT_TRUE(a.sharesValueWith(UnicodeString::empty()));
  EXPECT_TRUE(b.sharesValueWith(UnicodeString::empty()));
  EXPECT_TRUE(c.sharesValueWith(UnicodeString::empty()));
  EXPECT_EQ(a.unitCount(), 0u);
}

TEST(UnicodeString, OddByteLengthCountsWholeUnitsOnly) {
  const char bytes[3] = {'A', 0, 'B'};
  // The void pointer form counts bytes, while the char16_t form counts units. 3 / 2 = 1 unit, and
  // the odd 'B' is dropped.
  UnicodeString s(static_cast<const void*>(bytes), 3);
  EXPECT_EQ(s.unitCount(), 1u);
  EXPECT_EQ(s.toU16(), u"A");
}

// Capacity grows by half, but by at least one, until the need is met: 256 + 128 = 384 covers 300,
// and 1 goes through 2, 3 and 4 to 6 to cover 5. Half of 0 or 1 rounds down to 0, so without the
// minimum of one those buffers could never grow.
TEST(GrowBuffer, GrowsByHalfFromAnyCapacity) {
  struct Case {
    size_t initial, needed, expected;
  } cases[] = {{256, 300, 384}, {0, 1, 1}, {1, 2, 2}, {1, 5, 6}, {2, 3, 3}, {256, 256, 256}};
  for (const auto& c : cases) {
    GrowBuffer<char16_t> b(c.initial);
    b.setLength(c.needed);
    EXPECT_EQ(b.capacity(), c.expected) << c.initial << " -> " << c.needed;
  }
  GrowBuffer<uint8_t> zero(0);
  for (int i = 0; i < 100; ++i) zero.append(uint8_t(i));
  EXPECT_EQ(zero.length(), 100u);
  EXPECT_EQ(zero.data()[99], 99);
}

TEST(GrowBuffer, DecodingThreeHundredBytesGrowsTheLineBufferTo384) {
  // The 300 ASCII bytes become 300 units, so one growth step is enough. An exact fit would leave a
  // capacity of 300.
  GrowBuffer<char16_t> line(256);
  std::string text(300, 'a');
  dravik_private::decodeInto(reinterpret_cast<const uint8_t*>(text.data()), text.size(), line,
                             nullptr);
  EXPECT_EQ(line.capacity(), 384u);
  EXPECT_EQ(line.length(), 300u);
}

// Each malformed row breaks one rule. C0 AF and E0 80 AF both spell '/' (0x2F) in too many bytes,
// ED A0 80 would be the surrogate D800, F4 90 80 80 would be 0x110000, and 0x28 is no continuation
// byte.
TEST(Utf8, StrictDecoderRejectsMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::u16string units;
  } cases[] = {
      {"ascii", "abc", true, u"abc"},
      {"two bytes", "\xC3\xA9", true, u"\u00E9"},
      {"three bytes", "\xE2\x80\xA6", true, u"\u2026"},
      {"four bytes", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
      {"overlong slash", "\xC0\xAF", false, u""},
      {"overlong three", "\xE0\x80\xAF", false, u""},
      {"encoded surrogate", "\xED\xA0\x80", false, u""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, u""},
      {"truncated", "\xE2\x80", false, u""},
      {"lone continuation", "\x80", false, u""},
      {"bad continuation", "\xC3\x28", false, u""},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false, u""},
  };
  for (const auto& c : cases) {
    std::u16string out;
    bool ok = dravik_private::utf8ToUtf16(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                          c.bytes.size(), &out);
    EXPECT_EQ(ok, c.ok) << c.name;
    // The output is compared only on success. What a failed call leaves in it is not fixed by this
    // test.
    if (ok) {
      EXPECT_EQ(out, c.units) << c.name;
    }
  }
}

TEST(Utf8, LoneSurrogatesAndNulBecomeReplacementCharacter) {
  struct Case {
    const char* name;
    // Brace lists state the units one by one, so a lone surrogate or a zero inside the text can be
    // given. A plain literal would end at the zero.
    std::u16string units;
    // In the "lone high" row the literal is split because \xBD followed directly by a would be
    // read as one longer hex escape.
    std::string utf8;
  } cases[] = {
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high", std::u16string{0xD800, u'a'},
       "\xEF\xBF\xBD"
       "a"},
      {"lone low", std::u16string{u'a', 0xDC00}, "a\xEF\xBF\xBD"},
      {"high at end", std::u16string{0xDBFF}, "\xEF\xBF\xBD"},
      {"reversed pair", std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nul", std::u16string{u'x', 0, u'y'}, "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dravik::utf16ToUtf8(c.units.data(), c.units.size()), c.utf8) << c.name;
}

TEST(TextConverter, DecodeReportsParmWhenRoomIsShortAndNothingForBadBytes) {
  const auto& conv = dravik_private::textConverter();
  const uint8_t text[] = {'a', 'b', 'c'};
  // The x marks show whether a call wrote here. Neither the short-room call nor the malformed one
  // may touch the first unit.
  char16_t out[3] = {u'x', u'x', u'x'};
  size_t n = 99;
  EXPECT_EQ(conv.decodedLength(text, 3, &n, nullptr), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(uint32_t(conv.decode(text, 3, out, 2, nullptr)), dravik::kDkErrParm);
  const uint8_t bad[] = {0xC0, 0xAF};
  // Malformed input returns 0 with a length of 0, so the status alone does not tell a caller bad
  // bytes from an empty text.
  EXPECT_EQ(conv.decodedLength(bad, 2, &n, nullptr), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(conv.decode(bad, 2, out, 3, nullptr), 0);
  EXPECT_EQ(out[0], u'x');
}

TEST(TextConverter, EncodedLengthCountsTerminatorAndEncodeNeverSplitsACharacter) {
  const auto& conv = dravik_private::textConverter();
  std::u16string s = u"a\u00E9\u2026";
  size_t n = 0;
  conv.encodedLength(s.data(), s.size(), &n, nullptr);
  EXPECT_EQ(n, 1u + 2u + 3u + 1u);
  uint8_t out[8] = {};
  size_t written = 0;
  conv.encode(s.data(), s.size(), out, 4, &written, nullptr);
  EXPECT_EQ(written, 3u);  // "a" and the two bytes of é; the three of … do not fit
  // A null source counts as empty, whatever unit count comes with it.
  conv.encode(nullptr, 5, out, 8, &written, nullptr);
  EXPECT_EQ(written, 0u);
}

TEST(TextConverter, EncodeToBufferSizes) {
  std::u16string s = u"hello";
  char buf[8];
  std::memset(buf, 'X', sizeof buf);
  // The size includes the terminator, while the result leaves it out: size 1 has room for '\0'
  // alone, and size 4 for three characters.
  EXPECT_EQ(dravik_private::encodeTo(s.data(), s.size(), buf, 1, nullptr), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'X');
  EXPECT_EQ(dravik_private::encodeTo(s.data(), s.size(), buf, 4, nullptr), 3u);
  EXPECT_STREQ(buf, "hel");
  // Filled again because the calls above changed the first byte. With size 0 not even a terminator
  // may be written.
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(dravik_private::encodeTo(s.data(), s.size(), buf, 0, nullptr), 0u);
  EXPECT_EQ(buf[0], 'X');
  EXPECT_EQ(codeOf([&] { dravik_private::encodeTo(s.data(), s.size(), nullptr, 8, nullptr); }),
            dravik::kDkErrBuff);
}

TEST(QlexemeString, EmptyTextHasLengthOneAndCopiesOnlyTheTerminator) {
  dravik::QlexemeString empty;
  // length() counts the terminator, so it is the buffer size a full copy needs.
  EXPECT_EQ(empty.length(), 1u);
  char16_t buf[2] = {u'x', u'x'};
  empty.copyTo(buf, 1, true);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], u'x');
}

// A short buffer gets the first size - 1 units and a terminator, and only then is the error
// thrown, so the two rows of size 4 expect the same contents. Size 0 has no room even for the
// terminator: nothing is written, but the throw still happens when asked for.
TEST(QlexemeString, CopyToTable) {
  dravik::QlexemeString five{UnicodeString(u"abcde", 5)};
  ASSERT_EQ(five.length(), 6u);
  struct Case {
    unsigned size;
    bool throwIfShort;
    // Built with explicit lengths, since a literal alone would stop at its first zero and lose the
    // terminator.
    std::u16string expected;  // buffer contents up to and including the terminator
    uint32_t code;
  } cases[] = {
      {4, false, std::u16string(u"abc\0", 4), 0},
      {4, true, std::u16string(u"abc\0", 4), dravik::kDkErrBuff},
      {6, true, std::u16string(u"abcde\0", 6), 0},
      {7, true, std::u16string(u"abcde\0", 6), 0},
      {1, true, std::u16string(u"\0", 1), dravik::kDkErrBuff},
      {0, false, std::u16string(), 0},
      {0, true, std::u16string(), dravik::kDkErrBuff},
  };
  for (const auto& c : cases) {
    std::u16string buf(10, u'#');
    uint32_t code = codeOf([&] { five.copyTo(buf.data(), c.size, c.throwIfShort); });
    EXPECT_EQ(code, c.code) << "size " << c.size;
    EXPECT_EQ(buf.substr(0, c.expected.size()), c.expected) << "size " << c.size;
    // The unit just past the expected text must keep its filler, also when the buffer has room to
    // spare, as with size 7.
    EXPECT_EQ(buf[c.expected.size()], u'#') << "wrote past the copy, size " << c.size;
  }
}

TEST(QlexemeString, CopiesShareAndSurviveTheOriginal) {
  auto* a = new dravik::QlexemeString(UnicodeString(u"shared", 6));
  // One copy is made by construction and one by assignment over an empty text. Both must keep the
  // value alive after the original is deleted.
  dravik::QlexemeString b(*a);
  dravik::QlexemeString c;
  c = *a;
  delete a;
  EXPECT_EQ(dravik::toUtf8(b), "shared");
  EXPECT_EQ(dravik::toUtf8(c), "shared");
}

}  // namespace

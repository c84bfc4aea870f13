// Segment validators and the validationInfo XML.
#include "download/segment_validator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/download/test_support.h"

namespace {

using dle::MD5Validator;
using dle::ValidatorBase;
using dle::ValidatorFactory;

// Sizes and counts are passed as text so that a case can put in something that is no number, such
// as 3x. The defaults describe a complete document, and a test spoils one part of it.
std::string xml(const std::string& size, const std::string& last, const std::string& count,
                const std::string& segments, const std::string& algorithm = "TYPE1") {
  return "<validationInfo><segmentSize>" + size + "</segmentSize><version>1.0</version>" +
         "<algorithm>" + algorithm + "</algorithm><segmentCount>" + count +
         "</segmentCount><lastSegmentSize>" + last + "</lastSegmentSize><segments>" + segments +
         "</segments></validationInfo>";
}

// RFC 1321 test suite values.
TEST(MD5Validator, HashesAreRfc1321LowerCaseHex) {
  MD5Validator v;
  std::string out;
  ASSERT_TRUE(v.computeHashString("", 0, out));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", out);
  ASSERT_TRUE(v.computeHashString("abc", 3, out));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", out);
  ASSERT_TRUE(v.computeHashString("message digest", 14, out));
  EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", out);
}

TEST(MD5Validator, DigestToHexNeedsRoomForTheTerminator) {
  MD5Validator v;
  // Only the first byte is given; the other fifteen are zero. Sixteen bytes make 32 hex digits, so
  // with the closing NUL 33 is the smallest buffer that fits and 32 must be refused.
  const unsigned char bytes[16] = {0xab};
  char buffer[33];
  EXPECT_FALSE(v.digestToHex(bytes, 16, buffer, 32));
  EXPECT_TRUE(v.digestToHex(bytes, 16, buffer, 33));
  EXPECT_EQ(std::string("ab") + std::string(30, '0'), std::string(buffer));
}

// Catches: a wrong last segment size, a segment numbering that is off by one.
TEST(MD5Validator, GeneratedInfoRoundTripsThroughTheFactory) {
  struct Case {
    size_t size;
    uint32_t segment;
    uint32_t count;
    uint32_t last;
  };
  // An exact multiple has a full last segment: 300 bytes give 3 segments ending in 100, not in 0.
  // 301 bytes give a fourth segment of 1 byte, and 5 bytes make a single short one.
  for (const Case& c : {Case{300, 100, 3, 100}, Case{301, 100, 4, 1}, Case{5, 100, 1, 5}}) {
    dletest::TempDir dir;
    std::string data;
    // The pattern repeats only every 256 bytes, so neighbouring 100-byte segments differ and a
    // hash filed under the wrong number cannot match by chance.
    for (size_t i = 0; i < c.size; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    dletest::writeWholeFile(dir.file("d.bin"), data);
    MD5Validator writer;
    ASSERT_TRUE(writer.generateValidationInfo(dir.file("d.bin"), dir.file("v.xml"), c.segment));
    const std::string text = trelltest::readAll(dir.file("v.xml"));
    EXPECT_NE(std::string::npos,
              text.find("<lastSegmentSize>" + std::to_string(c.last) + "</lastSegmentSize>"));
    // The file numbers segments from 1, while validateSegment takes an index from 0; the loop
    // below checks that the two line up.
    EXPECT_NE(std::string::npos, text.find("segmentNumber=\"1\""));
    EXPECT_EQ(std::string::npos, text.find("segmentNumber=\"0\""));
    EXPECT_LT(text.find("<segmentSize>"), text.find("<version>"));
    EXPECT_LT(text.find("<lastSegmentSize>"), text.find("<segments>"));

    ValidatorFactory factory;
    std::unique_ptr<ValidatorBase> v(factory.createValidatorFromXml(dir.file("v.xml")));
    ASSERT_TRUE(v);
    EXPECT_EQ(c.segment, v->getSegmentSize());
    // The total is not stored as such but follows from the other fields: for 301 bytes it is 3 *
    // 100 + 1.
    EXPECT_EQ(c.size, v->getTotalSize());
    for (uint32_t i = 0; i < c.count; ++i) {
      const size_t len = i + 1 == c.count ? c.last : c.segment;
      std::string piece = data.substr(i * c.segment, len);
      EXPECT_TRUE(v->validateSegment(piece.data(), static_cast<uint32_t>(len), i)) << i;
      // One flipped bit with the length unchanged shows that the content is hashed, not just the
      // size compared.
      piece[0] ^= 1;
      EXPECT_FALSE(v->validateSegment(piece.data(), static_cast<uint32_t>(len), i)) << i;
    }
    // No entry: never valid.
    EXPECT_FALSE(v->validateSegment(data.data(), 1, c.count));
  }
}

TEST(ValidatorFactory, RefusesBrokenDocuments) {
  // This is the MD5 of abc, three bytes long, so a document with segment size 3, last size 3 and
  // count 1 is consistent. Each refused case departs from that.
  const std::string h = "<segment segmentNumber=\"1\">900150983cd24fb0d6963f7d28e17f72</segment>";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"last_bigger_than_segment", xml("3", "4", "1", h)},
      {"count_zero", xml("3", "3", "0", h)},
      {"count_mismatch", xml("3", "3", "2", h)},
      {"segment_size_zero", xml("0", "3", "1", h)},
      {"segment_size_not_a_number", xml("3x", "3", "1", h)},
      {"no_last_size",
       "<validationInfo><segmentSize>3</segmentSize><algorithm>TYPE1</algorithm>"
       "<segmentCount>1</segmentCount><segments>" +
           h + "</segments></validationInfo>"},
      {"unknown_algorithm", xml("3", "3", "1", h, "TYPE9")},
      {"not_xml", "<validationInfo><segmentSize>"},
      {"external_entity",
       "<!DOCTYPE v [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + xml("3", "3", "1", h)},
  };
  for (const Case& c : cases) {
    dletest::TempDir dir;
    dletest::writeWholeFile(dir.file("v.xml"), c.text);
    ValidatorFactory factory;
    std::unique_ptr<ValidatorBase> v(factory.createValidatorFromXml(dir.file("v.xml")));
    // This document may be refused or accepted, so the general check below does not apply to it.
    // If it is accepted, the hash must still work.
    if (std::string(c.name) == "external_entity") {
      // Parsed without loading the entity: the hash text stays what the file says.
      if (v) {
        EXPECT_TRUE(v->validateSegment("abc", 3, 0));
      }
      continue;
    }
    EXPECT_FALSE(v) << c.name;
  }
}

// The declared count of 2 matches the two segment elements, although one has no number. The
// document therefore loads, and the missing entry shows only when index 1 is validated.
TEST(ValidatorFactory, UpperCaseHashesNeverMatchAndUnnumberedSegmentsAreSkipped) {
  dletest::TempDir dir;
  dletest::writeWholeFile(
      dir.file("v.xml"),
      xml("3", "3", "2",
          "<segment segmentNumber=\"1\">900150983CD24FB0D6963F7D28E17F72</segment>"
          "<segment>900150983cd24fb0d6963f7d28e17f72</segment>"));
  ValidatorFactory factory;
  std::unique_ptr<ValidatorBase> v(factory.createValidatorFromXml(dir.file("v.xml")));
  ASSERT_TRUE(v);
  // The digest is the right one for abc, but the comparison is case-sensitive and computed hashes
  // are lower case.
  EXPECT_FALSE(v->validateSegment("abc", 3, 0));
  EXPECT_FALSE(v->validateSegment("abc", 3, 1));
}

}  // namespace

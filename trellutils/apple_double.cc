/*
 * Turns an AppleDouble buffer into name and value pairs and sets those on a descriptor. parse
 * walks the entry table and checks each entry's range before touching its bytes; the tail of a
 * long Finder entry goes to parseAttributes, which adds to the same Contents. A false return can
 * leave Contents partly filled, so its attributes are complete only after true. apply then works
 * from Contents alone and no longer needs the buffer.
 */
#include "trellutils/apple_double.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace trell::apple_double {

namespace {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kAttrMagic = 0x41545452;  // "ATTR"
constexpr uint32_t kResourceForkId = 2;
constexpr uint32_t kFinderInfoId = 9;
constexpr size_t kFinderInfoSize = 32;
constexpr size_t kAttrHeaderSize = 36;
constexpr size_t kAttrEntryFixed = 11;  // offset, length, flags, name length
const char kAclName[] = "com.apple.acl.text";

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Testing the offset first keeps size - offset from wrapping, and no sum is formed that could
// overflow. With size 100, offset 90 and length 20, 20 <= 10 fails.
bool inside(uint64_t offset, uint64_t length, size_t size) {
  return offset <= size && length <= size - offset;
}

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

// The extended attributes that follow the Finder information in the same entry.
bool parseAttributes(const uint8_t* data, size_t size, uint64_t at, uint64_t end, Contents& out) {
  // Two limits hold here: size keeps reads inside the buffer, end keeps the header inside its own
  // entry.
  if (!inside(at, kAttrHeaderSize, size) || at + kAttrHeaderSize > end) return false;
  const uint8_t* h = data + at;
  if (be32(h) != kAttrMagic) return false;
  // The count fills the last two bytes of the 36-byte header.
  const uint16_t count = be16(h + 34);
  uint64_t pos = at + kAttrHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    if (!inside(pos, kAttrEntryFixed, size) || pos + kAttrEntryFixed > end) return false;
    const uint8_t* e = data + pos;
    const uint32_t valueOffset = be32(e);
    const uint32_t valueLength = be32(e + 4);
    const uint8_t nameLength = e[10];
    if (nameLength == 0 || !inside(pos + kAttrEntryFixed, nameLength, size)) return false;
    const char* name = reinterpret_cast<const char*>(e + kAttrEntryFixed);
    const size_t nameLen = strnlen(name, nameLength);
    if (nameLen == 0 || nameLen == nameLength) return false;  // the stored name ends with a NUL
    // Value offsets count from the start of the buffer, not from this entry or header.
    if (!inside(valueOffset, valueLength, size)) return false;
    Attribute a;
    a.name.assign(name, nameLen);
    a.value.assign(reinterpret_cast<const char*>(data + valueOffset), valueLength);
    if (a.name == kAclName) {
      out.hasAcl = true;
    } else {
      out.attributes.push_back(std::move(a));
    }
    // The next entry starts at a multiple of 4, counted from the start of the buffer. From pos
    // 120, a 5-byte name ends at 136 and stays there; a 6-byte name ends at 137 and moves on to
    // 140.
    pos = (pos + kAttrEntryFixed + nameLength + 3) & ~uint64_t{3};
  }
  return true;
}

}  // namespace

bool parse(const uint8_t* data, size_t size, Contents& out) {
  out = Contents();
  if (!data || size < 26 || be32(data) != kMagic) return false;
  const uint16_t entries = be16(data + 24);
  // The table of 12-byte entries starts at byte 26; checking it whole here lets the loop read
  // entries without further tests.
  if (!inside(26, uint64_t{entries} * 12, size)) return false;
  for (uint16_t i = 0; i < entries; ++i) {
    const uint8_t* e = data + 26 + size_t{i} * 12;
    const uint32_t id = be32(e);
    const uint32_t offset = be32(e + 4);
    const uint32_t length = be32(e + 8);
    if (!inside(offset, length, size)) return false;
    if (id == kResourceForkId && length > 0) {
      out.attributes.push_back({"com.apple.ResourceFork",
                                std::string(reinterpret_cast<const char*>(data + offset), length)});
    } else if (id == kFinderInfoId && length >= kFinderInfoSize) {
      if (!allZero(data + offset, kFinderInfoSize)) {
        out.attributes.push_back(
            {"com.apple.FinderInfo",
             std::string(reinterpret_cast<const char*>(data + offset), kFinderInfoSize)});
      }
      // Two bytes of padding, then the attribute header, when the entry is long enough.
      const uint64_t attrAt = uint64_t{offset} + kFinderInfoSize + 2;
      const uint64_t end = uint64_t{offset} + length;
      // A Finder entry under 70 bytes (32 + 2 + 36) has no room for an attribute header and is
      // accepted without one. From 70 bytes on, a bad header or attribute fails the whole parse.
      if (end >= attrAt + kAttrHeaderSize && !parseAttributes(data, size, attrAt, end, out)) {
        return false;
      }
    }
  }
  return true;
}

bool apply(const Contents& contents, int fd, AbstractLogger* logger) {
  if (contents.hasAcl) {
    utilsLog(logger, kLogWarn, "UnzipHandler", "Access control list skipped");
  }
  for (const Attribute& a : contents.attributes) {
    // Linux keeps unprivileged attributes in the "user." namespace.
    const std::string name = "user." + a.name;
    // Flags of 0 create the attribute or replace an existing one. Attributes set before a failure
    // stay on the file.
    if (fsetxattr(fd, name.c_str(), a.value.data(), a.value.size(), 0) != 0) {
      utilsLog(logger, kLogError, "UnzipHandler", "Failed to set attribute %s: %s", name.c_str(),
               std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace trell::apple_double

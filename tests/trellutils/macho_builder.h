// Builds small synthetic Mach-O, universal and ELF images holding an "__info_plist" section,
// for the library version tests and the fuzz seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace trelltest {

// The version goes into the XML unescaped, so one holding an ampersand or an angle bracket yields
// a plist that does not parse.
inline std::string infoPlist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>x.y</string>"
         "<key>CFBundleVersion</key><string>" +
         version + "</string></dict></plist>\n";
}

// Grows an image front to back, so a field's file offset is the size of data just before it is
// written. The multi-byte writers copy the host's byte order, which gives little-endian images on
// a little-endian host; be32 is big-endian on any host.
class Bytes {
 public:
  std::vector<uint8_t> data;
  void u8(uint8_t v) { data.push_back(v); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void be32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) u8(static_cast<uint8_t>(v >> s));
  }
  // Fixed 16-byte name field: shorter names are filled with zeros, longer ones cut, and a name of
  // exactly 16 bytes has no terminator.
  void name16(const char* n) {
    char buf[16] = {};
    std::memcpy(buf, n, std::min<size_t>(std::strlen(n), 16));
    raw(buf, 16);
  }
  void raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    data.insert(data.end(), b, b + n);
  }
  // Takes a total size to reach, not a number of bytes to add, and never shrinks the data.
  void pad(size_t to) {
    if (data.size() < to) data.resize(to, 0);
  }
  void put32(size_t at, uint32_t v) { std::memcpy(&data[at], &v, 4); }
};

struct Section {
  std::string name;
  std::string content;
};

// A thin 32-bit image: header, one LC_SEGMENT for `segment` with the sections, then their data.
inline std::vector<uint8_t> thin32(const std::vector<Section>& sections,
                                   const char* segment = "__TEXT") {
  Bytes b;
  // 56 bytes of segment command plus 68 for each section header written below; one section gives
  // 124. Adding or dropping a field means changing these numbers too.
  const uint32_t cmdsize = 56 + 68 * static_cast<uint32_t>(sections.size());
  b.u32(0xFEEDFACE);
  b.u32(7);  // cputype
  b.u32(3);
  b.u32(6);  // filetype dylib
  b.u32(1);  // ncmds
  b.u32(cmdsize);
  b.u32(0);
  b.u32(1);  // LC_SEGMENT
  b.u32(cmdsize);
  b.name16(segment);
  for (int i = 0; i < 6; ++i) b.u32(0);
  b.u32(static_cast<uint32_t>(sections.size()));
  b.u32(0);
  // Contents start right after the 28-byte header and the command, so at 152 with one section. The
  // last loop must write them in this same order without gaps, or the recorded offsets point at
  // the wrong bytes.
  uint32_t dataAt = 28 + cmdsize;
  for (const Section& s : sections) {
    b.name16(s.name.c_str());
    b.name16(segment);
    b.u32(0);
    b.u32(static_cast<uint32_t>(s.content.size()));
    b.u32(dataAt);
    for (int i = 0; i < 6; ++i) b.u32(0);
    dataAt += static_cast<uint32_t>(s.content.size());
  }
  for (const Section& s : sections) b.raw(s.content.data(), s.content.size());
  return b.data;
}

// A 64-bit image whose section offsets count from its own start.
inline std::vector<uint8_t> thin64(const std::vector<Section>& sections,
                                   const char* segment = "__TEXT") {
  Bytes b;
  // A reader has to step over this command by its size to find the segment, instead of assuming
  // that the segment comes first.
  const uint32_t extra = 8;  // an unrelated load command before the segment
  const uint32_t cmdsize = 72 + 80 * static_cast<uint32_t>(sections.size());
  b.u32(0xFEEDFACF);
  b.u32(0x01000007);
  b.u32(3);
  b.u32(6);
  b.u32(2);
  b.u32(cmdsize + extra);
  b.u32(0);
  b.u32(0);
  b.u32(0x2a);  // some other command
  b.u32(extra);
  b.u32(0x19);  // LC_SEGMENT_64
  b.u32(cmdsize);
  b.name16(segment);
  for (int i = 0; i < 4; ++i) b.u64(0);
  b.u32(7);
  b.u32(5);
  b.u32(static_cast<uint32_t>(sections.size()));
  b.u32(0);
  // With one section this is 32 + 8 + 152 = 192. Inside a universal file the number stays the
  // same, so a reader must add the slice's own offset.
  uint32_t dataAt = 32 + extra + cmdsize;
  for (const Section& s : sections) {
    b.name16(s.name.c_str());
    b.name16(segment);
    b.u64(0);
    b.u64(s.content.size());
    b.u32(dataAt);
    for (int i = 0; i < 7; ++i) b.u32(0);
    dataAt += static_cast<uint32_t>(s.content.size());
  }
  for (const Section& s : sections) b.raw(s.content.data(), s.content.size());
  return b.data;
}

// A universal file whose first architecture entry points at `slice`, placed at 4096.
inline std::vector<uint8_t> universal(const std::vector<uint8_t>& slice) {
  Bytes b;
  // The universal header is big-endian even though the slice behind it is not.
  b.be32(0xCAFEBABE);
  b.be32(1);
  b.be32(0x01000007);
  b.be32(3);
  // Must equal the padding below, which fills the gap from the 28-byte header up to the slice.
  b.be32(4096);
  b.be32(static_cast<uint32_t>(slice.size()));
  // The alignment is a power of two: 2^12 = 4096, matching the offset.
  b.be32(12);
  b.pad(4096);
  b.raw(slice.data(), slice.size());
  return b.data;
}

// A 64-bit little-endian ELF file with a null section, the name table and the given sections.
inline std::vector<uint8_t> elf64(const std::vector<Section>& sections) {
  // The leading zero byte makes offset 0 the empty name, which the null section uses. A first
  // section called "__info_plist" then sits at offset 1 and the next name at 14.
  std::string names(1, '\0');
  std::vector<uint32_t> nameAt;
  for (const Section& s : sections) {
    nameAt.push_back(static_cast<uint32_t>(names.size()));
    names += s.name + '\0';
  }
  const uint32_t shstrName = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  Bytes b;
  b.raw(
      "\x7f"
      "ELF",
      4);
  b.u8(2);
  b.u8(1);
  b.u8(1);
  b.pad(16);
  b.u16(3);   // ET_DYN
  b.u16(62);  // x86-64
  b.u32(1);
  b.u64(0);
  b.u64(0);
  const size_t shoffAt = b.data.size();
  b.u64(0);  // e_shoff, patched below
  b.u32(0);
  b.u16(64);
  b.u16(56);
  b.u16(0);
  b.u16(64);
  // Counts the null section and the name table besides the given ones. The table's header comes
  // last, so its index is one less: with one section, 3 headers and index 2.
  b.u16(static_cast<uint16_t>(sections.size() + 2));
  b.u16(static_cast<uint16_t>(sections.size() + 1));
  std::vector<uint64_t> offsets;
  for (const Section& s : sections) {
    offsets.push_back(b.data.size());
    b.raw(s.content.data(), s.content.size());
  }
  const uint64_t namesAt = b.data.size();
  b.raw(names.data(), names.size());
  // Rounds up to a multiple of 8 for the section headers: 77 becomes 80, and 80 stays 80.
  b.pad((b.data.size() + 7) & ~size_t{7});
  const uint64_t shoff = b.data.size();
  std::memcpy(&b.data[shoffAt], &shoff, 8);
  auto header = [&](uint32_t name, uint32_t type, uint64_t off, uint64_t size) {
    b.u32(name);
    b.u32(type);
    b.u64(2);  // SHF_ALLOC
    b.u64(0);
    b.u64(off);
    b.u64(size);
    b.u32(0);
    b.u32(0);
    b.u64(1);
    b.u64(0);
  };
  // Header order has to match the count and the name table index written above: null first, the
  // given sections next, the name table last.
  header(0, 0, 0, 0);
  for (size_t i = 0; i < sections.size(); ++i) {
    header(nameAt[i], 1, offsets[i], sections[i].content.size());
  }
  header(shstrName, 3, namesAt, names.size());
  return b.data;
}

}  // namespace trelltest

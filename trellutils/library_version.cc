/*
 * Reads the version of a library file out of the property list embedded in it, without loading the
 * library. The file is mapped read-only, classified by its first four bytes, and handed to the
 * reader for its format, which finds the __info_plist section and takes CFBundleVersion from it.
 * The format readers work on a plain buffer and treat offsets and counts in it as claims to be
 * checked against the buffer size before use. A universal file is mapped a second time by its own
 * function, which can also be called directly.
 */
#include "trellutils/library_version.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/xml.h"
#include "trellutils/guarded_open.h"

namespace trell {

namespace library_version {

namespace {

// The fat header is stored big-endian but the magic is loaded in host order, so a little-endian
// machine sees the swapped value; both are accepted.
constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kFatCigam = 0xBEBAFECA;
constexpr uint32_t kMachMagic32 = 0xFEEDFACE;
constexpr uint32_t kMachMagic64 = 0xFEEDFACF;
constexpr uint32_t kLcSegment = 0x1;
constexpr uint32_t kLcSegment64 = 0x19;

// Unaligned loads that never read past `size`; the caller checks the range first.
uint32_t host32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Host order, like host32: the Mach-O fields read this way are right only for an image of the
// machine's own byte order, which the magic comparison has established.
uint64_t host64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Fat header fields are big-endian on every machine: bytes 00 00 10 00 give 4096. The widening to
// uint32_t keeps a first byte of 0x80 or more from being shifted into the sign of an int.
uint32_t big32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// [offset, offset + length) lies inside [0, size).
bool inside(uint64_t offset, uint64_t length, size_t size) {
  // Written without adding, since a sum could wrap: offset 10 and length 2^64 - 5 add up to 5,
  // which would seem to fit in 100 bytes, while here the length is compared with 90 and refused.
  return offset <= size && length <= size - offset;
}

// Mach-O names fill 16 bytes and have no terminator when they use them all, so the comparison must
// stop at 16.
bool nameIs(const uint8_t* field, const char* expected) {
  return std::strncmp(reinterpret_cast<const char*>(field), expected, 16) == 0;
}

// Leaves `text` untouched unless the list is a dictionary whose CFBundleVersion is a string.
bool versionFromPlist(const uint8_t* data, size_t size, std::string& text) {
  platform::xml::PlistValue plist;
  if (!platform::xml::parsePlist(reinterpret_cast<const char*>(data), size, plist)) return false;
  if (plist.type != platform::xml::PlistValue::Type::kDict) return false;
  const platform::xml::PlistValue* v = plist.find("CFBundleVersion");
  if (!v || v->type != platform::xml::PlistValue::Type::kString) return false;
  text = v->string;
  return true;
}

// The sizes and offsets that differ between 32-bit and 64-bit images, so that one walk serves
// both.
struct MachLayout {
  size_t headerSize;
  uint32_t segmentCommand;
  size_t segmentSize;
  size_t nsectsOffset;
  size_t sectionSize;
  bool is64;
};

// The values go by position, in the field order of MachLayout. The section count lies 8 bytes
// before the end of the segment command in both: 48 of 56 and 64 of 72.
constexpr MachLayout kLayout32{28, kLcSegment, 56, 48, 68, false};
constexpr MachLayout kLayout64{32, kLcSegment64, 72, 64, 80, true};

// Walks the load commands of the Mach-O image at [base, base + sliceSize) of the buffer.
// Section offsets count from `sectionBase` (the file for thin files, the slice otherwise).
bool walkMachO(const uint8_t* data, size_t size, size_t base, size_t sliceSize,
               const MachLayout& layout, std::string& text, AbstractLogger* logger) {
  // From here on offsets are checked against sliceSize alone, so the caller must make sure that
  // base + sliceSize lies within the buffer.
  const uint8_t* image = data + base;
  if (sliceSize < layout.headerSize) return false;
  const uint32_t ncmds = host32(image + 16);
  size_t at = layout.headerSize;
  // A huge ncmds does no harm to the walk: each round moves on by at least 8 bytes, and the range
  // check ends it at the end of the slice.
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (!inside(at, 8, sliceSize)) return false;
    const uint32_t cmd = host32(image + at);
    const uint32_t cmdsize = host32(image + at + 4);
    if (layout.is64) utilsLog(logger, kLogInfo, "FileUtils", "Type of load command 0x%x", cmd);
    // A command too small to be one would keep the walk on the same spot forever.
    if (cmdsize < 8 || !inside(at, cmdsize, sliceSize)) return false;
    if (cmd == layout.segmentCommand && cmdsize >= layout.segmentSize) {
      const uint8_t* seg = image + at;
      const uint32_t nsects = host32(seg + layout.nsectsOffset);
      if (layout.is64) {
        // One byte more than the field, so that a name of 16 characters is still terminated for
        // the log.
        char segname[17] = {};
        std::memcpy(segname, seg + 8, 16);
        utilsLog(logger, kLogInfo, "FileUtils", "Segment loaded: %s and it contains sections: %d",
                 segname, static_cast<int>(nsects));
      }
      if (nameIs(seg + 8, "__TEXT") && nsects != 0) {
        const uint64_t room = cmdsize - layout.segmentSize;
        // Dividing avoids an overflow and covers all section reads below. A 64-bit command of 232
        // bytes leaves 160 after its 72, room for two sections of 80; a count of 3 is refused.
        if (nsects > room / layout.sectionSize) return false;
        for (uint32_t s = 0; s < nsects; ++s) {
          const uint8_t* sect = seg + layout.segmentSize + uint64_t{s} * layout.sectionSize;
          if (!nameIs(sect, "__info_plist")) continue;
          uint64_t sectSize = layout.is64 ? host64(sect + 40) : host32(sect + 36);
          uint64_t sectOffset = host32(sect + (layout.is64 ? 48 : 40));
          // Thin files count from the start of the file, slices from their own start.
          if (!inside(sectOffset, sectSize, sliceSize)) return false;
          // The first __info_plist section decides: if its list cannot be used, the search does
          // not go on.
          return versionFromPlist(image + sectOffset, static_cast<size_t>(sectSize), text);
        }
      }
    }
    at += cmdsize;
  }
  (void)size;
  return false;
}

// Builds the value from the most significant byte down, so neither the host's byte order nor
// alignment matters. Little-endian bytes 34 12 are taken as 12, then 34, and give 0x1234.
template <typename Word>
Word elfWord(const uint8_t* p, bool bigEndian) {
  Word v = 0;
  for (size_t i = 0; i < sizeof(Word); ++i) {
    size_t k = bigEndian ? i : sizeof(Word) - 1 - i;
    v = static_cast<Word>((v << 8) | p[k]);
  }
  return v;
}

}  // namespace

// Looks at the magic only, so the readers still check the rest. A 64-bit Mach-O image that is not
// inside a universal file counts as kOther.
ImageKind classify(const uint8_t* data, size_t size) {
  if (size < 4) return ImageKind::kOther;
  const uint32_t magic = host32(data);
  if (magic == kFatMagic || magic == kFatCigam) return ImageKind::kUniversal;
  if (magic == kMachMagic32) return ImageKind::kThin32;
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the E would become part of \x7f.
  if (std::memcmp(data,
                  "\x7f"
                  "ELF",
                  4) == 0) {
    return ImageKind::kElf;
  }
  return ImageKind::kOther;
}

bool versionTextOfThin32(const uint8_t* data, size_t size, std::string& text) {
  if (classify(data, size) != ImageKind::kThin32) return false;
  // The walk logs only for the 64-bit layout, so the null logger is not used here.
  return walkMachO(data, size, 0, size, kLayout32, text, nullptr);
}

bool versionTextOfUniversal(const uint8_t* data, size_t size, std::string& text,
                            AbstractLogger* logger) {
  // Fat header: magic, nfat_arch, then entries of cputype, cpusubtype, offset, size, align.
  if (classify(data, size) != ImageKind::kUniversal || !inside(8, 20, size)) return false;
  // The first entry starts at byte 8, which puts its offset at 16 and its size at 20. Only this
  // entry is read, whatever nfat_arch says, so the 64-bit image has to come first.
  const uint32_t offset = big32(data + 16);
  const uint32_t sliceSize = big32(data + 20);
  if (!inside(offset, 4, size)) return false;
  const uint32_t magic = host32(data + offset);
  if (magic != kMachMagic64) {
    utilsLog(logger, kLogError, "FileUtils", "magic value of dylib not matched %x", magic);
    return false;
  }
  // The slice as the header describes it, cut to what the file holds.
  const size_t available = size - offset;
  // An image at 4096 that claims 20000 bytes in a file of 16384 is walked as 12288 bytes.
  const size_t slice = sliceSize < available ? sliceSize : available;
  return walkMachO(data, size, offset, slice, kLayout64, text, logger);
}

bool versionTextOfElf(const uint8_t* data, size_t size, std::string& text) {
  if (classify(data, size) != ImageKind::kElf || size < 16) return false;
  // Byte 4 gives the class (1 for 32-bit, 2 for 64-bit) and byte 5 the encoding (1 little-endian,
  // 2 big-endian); all later offsets and loads depend on these two.
  const uint8_t cls = data[4];
  const uint8_t enc = data[5];
  if ((cls != 1 && cls != 2) || (enc != 1 && enc != 2)) return false;
  const bool is64 = cls == 2;
  const bool be = enc == 2;
  const size_t ehSize = is64 ? 64 : 52;
  if (size < ehSize) return false;
  uint64_t shoff;
  uint16_t shentsize, shnum, shstrndx;
  if (is64) {
    shoff = elfWord<uint64_t>(data + 40, be);
    shentsize = elfWord<uint16_t>(data + 58, be);
    shnum = elfWord<uint16_t>(data + 60, be);
    shstrndx = elfWord<uint16_t>(data + 62, be);
  } else {
    shoff = elfWord<uint32_t>(data + 32, be);
    shentsize = elfWord<uint16_t>(data + 46, be);
    shnum = elfWord<uint16_t>(data + 48, be);
    shstrndx = elfWord<uint16_t>(data + 50, be);
  }
  const size_t minEntry = is64 ? 64 : 40;
  // Entries larger than the minimum are accepted and shentsize is used as the stride. The last
  // test guarantees that the name table's index can be passed to section().
  if (shnum == 0 || shentsize < minEntry || shstrndx >= shnum) return false;
  if (!inside(shoff, uint64_t{shnum} * shentsize, size)) return false;

  struct Section {
    uint32_t name;
    uint32_t type;
    uint64_t offset;
    uint64_t size;
  };
  // Does no checks of its own: the index must be below shnum, and the whole table has been found
  // to lie inside the buffer.
  auto section = [&](uint16_t index) {
    const uint8_t* s = data + shoff + uint64_t{index} * shentsize;
    Section out;
    out.name = elfWord<uint32_t>(s, be);
    out.type = elfWord<uint32_t>(s + 4, be);
    if (is64) {
      out.offset = elfWord<uint64_t>(s + 24, be);
      out.size = elfWord<uint64_t>(s + 32, be);
    } else {
      out.offset = elfWord<uint32_t>(s + 16, be);
      out.size = elfWord<uint32_t>(s + 20, be);
    }
    return out;
  };
  // A section of this type takes up no room in the file, so its offset and size do not describe
  // bytes that could be read.
  constexpr uint32_t kNoBits = 8;
  const Section strtab = section(shstrndx);
  if (strtab.type == kNoBits || !inside(strtab.offset, strtab.size, size)) return false;
  const char* names = reinterpret_cast<const char*>(data + strtab.offset);
  static const char kWanted[] = "__info_plist";
  for (uint16_t i = 0; i < shnum; ++i) {
    const Section s = section(i);
    // The size covers the terminator, 13 bytes in all, so "__info_plist2" does not match and a
    // name cut off by the table's end is never compared. A bad name offset skips just that
    // section. The first test must come first, or the subtraction could wrap.
    if (s.name >= strtab.size || strtab.size - s.name < sizeof kWanted) continue;
    if (std::memcmp(names + s.name, kWanted, sizeof kWanted) != 0) continue;
    if (s.type == kNoBits || !inside(s.offset, s.size, size)) return false;
    return versionFromPlist(data + s.offset, static_cast<size_t>(s.size), text);
  }
  return false;
}

}  // namespace library_version

namespace FileUtils {

namespace {

// Owns the descriptor and the mapping and releases both when it goes out of scope. Use one object
// for one map() call and do not copy it, as each copy would release them again.
class MappedFile {
 public:
  // Logs the Part's messages for the open, fstat and map steps.
  bool map(const std::string& path, AbstractLogger* logger) {
    // A FIFO, a device or a link at the library's name is refused, never waited on.
    GuardedFile file;
    if (!openGuarded(path, GuardedOpen{}, file)) {
      utilsLog(logger, kLogError, "FileUtils",
               "Error Failed open the dylib %s while getting its version", path.c_str());
      utilsLog(logger, kLogError, "FileUtils", "The dylib %s is not read: %s", path.c_str(),
               file.why.c_str());
      return false;
    }
    // Stored before mapping, so the destructor closes the descriptor even when the mapping fails.
    fd = file.fd;
    size = static_cast<size_t>(file.st.st_size);
    // mmap refuses a length of 0, so an empty file is treated as a failed mapping straight away.
    void* p = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
      utilsLog(logger, kLogError, "FileUtils",
               "Error Failed map the dylib %s while getting its version", path.c_str());
      return false;
    }
    data = static_cast<const uint8_t*>(p);
    return true;
  }
  ~MappedFile() {
    if (data) munmap(const_cast<uint8_t*>(data), size);
    if (fd >= 0) ::close(fd);
  }

  const uint8_t* data = nullptr;
  size_t size = 0;

 private:
  int fd = -1;
};

// The common end of both entry points. When nothing was read, `version` keeps what the caller had
// in it.
bool finish(bool read, const std::string& text, const std::string& path, VersionParts& version,
            AbstractLogger* logger) {
  if (!read) {
    utilsLog(logger, kLogError, "FileUtils", "Error Failed to get the dylib %s  version",
             path.c_str());
    return false;
  }
  parseVersionString(text, version);
  utilsLog(logger, kLogInfo, "FileUtils", "Version for the dylib %s successfully obtained",
           path.c_str());
  return true;
}

}  // namespace

bool GetDynamicLibraryVersion(const std::string& path, VersionParts& version,
                              AbstractLogger* logger) {
  std::string text;
  bool read = false;
  {
    MappedFile file;
    // map() has already logged the reason, so finish() is not needed here.
    if (!file.map(path, logger)) return false;
    switch (library_version::classify(file.data, file.size)) {
      case library_version::ImageKind::kUniversal:
        utilsLog(logger, kLogInfo, "FileUtils",
                 "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion "
                 "method");
        // Leaves the block as well as the switch, so this mapping is released before the universal
        // reader maps the file again.
        break;
      case library_version::ImageKind::kThin32:
        read = library_version::versionTextOfThin32(file.data, file.size, text);
        return finish(read, text, path, version, logger);
      case library_version::ImageKind::kElf:
        read = library_version::versionTextOfElf(file.data, file.size, text);
        return finish(read, text, path, version, logger);
      case library_version::ImageKind::kOther: return finish(false, text, path, version, logger);
    }
  }
  return GetUniversalDynamicLibraryVersion(path, version, logger);
}

bool GetUniversalDynamicLibraryVersion(const std::string& path, VersionParts& version,
                                       AbstractLogger* logger) {
  std::string text;
  bool read;
  {
    MappedFile file;
    if (!file.map(path, logger)) return false;
    // Classifies the data afresh, because this is a new opening of the path and callers may come
    // here directly; a file of another kind ends as a failed read. `text` is a copy and outlives
    // the mapping.
    read = library_version::versionTextOfUniversal(file.data, file.size, text, logger);
  }
  return finish(read, text, path, version, logger);
}

}  // namespace FileUtils

}  // namespace trell

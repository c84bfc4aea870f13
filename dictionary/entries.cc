/*
 * Hashes key bytes, decodes the escape notations of values, and implements keys and entries as
 * hash-table items. Decoding takes two passes: processEscapes turns backslash and caret pairs into
 * characters, then expandReferences replaces #{...} in that result. Keys compare by their bytes
 * alone, so a plain key can match a whole entry. In text form the key and the value each write
 * half of a quoted line and return 0, while the binary forms return the number of bytes written.
 */
#include "dictionary/entries.h"

#include <cstring>
#include <string_view>

namespace dravik_private {

// Each round multiplies by 32, adds a byte and reduces, so the result stays below the modulus:
// bytes 65, 66 with 1021 give 65, then (65 * 32 + 66) % 1021 = 104. Longer keys that differ only
// in skipped bytes share a bucket, so a lookup still has to compare whole keys.
uint32_t dictionaryHash(const uint8_t* bytes, size_t n, uint32_t modulus) {
  if (n == 0 || modulus == 0) return 0;
  // Twelve bytes give a step of 2 and sample positions 0, 2, 4, 6, 8 and 10. Below five bytes the
  // division gives 0, which would never advance the loop, hence the 1.
  size_t step = n >= 5 ? n / 5 : 1;
  uint32_t h = 0;
  for (size_t i = 0; i < n; i += step) h = (h * 32u + bytes[i]) % modulus;
  return h;
}

namespace {

struct EscapeRow {
  char16_t after;
  char16_t becomes;
};

// The backslash itself has no row: a doubled one is reduced to one by the fallback in
// processEscapes.
constexpr EscapeRow kBackslash[] = {
    {u'"', 0x22}, {u'n', 0x0A}, {u'r', 0x0D}, {u't', 0x09}, {u'b', 0x08}};

constexpr EscapeRow kCaret[] = {{u'Q', 0x22},   {u'[', 0x201C}, {u']', 0x201D}, {u'{', 0x2018},
                                {u'}', 0x2019}, {u'C', 0x00A9}, {u'R', 0x00AE}, {u'T', 0x2122},
                                {u'D', 0x00B0}, {u'B', 0x2022}, {u'#', 0x2318}, {u'!', 0x00AC},
                                {u'I', 0x2206}, {u'S', 0x2211}, {u'n', 0x0A},   {u'r', 0x0D}};

// Taking the array by reference lets N be deduced, so both tables share one search; null means the
// pair is no known escape.
template <size_t N>
const EscapeRow* findEscape(const EscapeRow (&table)[N], char16_t u) {
  for (const auto& row : table)
    if (row.after == u) return &row;
  return nullptr;
}

struct NamedRef {
  std::string_view name;
  char16_t code;
};

// Control names first, then the HTML 4.01 Latin-1 names in code order, then its special names.
constexpr NamedRef kNamed[] = {
    {"endl", 0x0D},   {"tab", 0x09},    {"cr", 0x0D},     {"lf", 0x0A},     {"nbsp", 160},
    {"iexcl", 161},   {"cent", 162},    {"pound", 163},   {"curren", 164},  {"yen", 165},
    {"brvbar", 166},  {"sect", 167},    {"uml", 168},     {"copy", 169},    {"ordf", 170},
    {"laquo", 171},   {"not", 172},     {"shy", 173},     {"reg", 174},     {"macr", 175},
    {"deg", 176},     {"plusmn", 177},  {"sup2", 178},    {"sup3", 179},    {"acute", 180},
    {"micro", 181},   {"para", 182},    {"middot", 183},  {"cedil", 184},   {"sup1", 185},
    {"ordm", 186},    {"raquo", 187},   {"frac14", 188},  {"frac12", 189},  {"frac34", 190},
    {"iquest", 191},  {"Agrave", 192},  {"Aacute", 193},  {"Acirc", 194},   {"Atilde", 195},
    {"Auml", 196},    {"Aring", 197},   {"AElig", 198},   {"Ccedil", 199},  {"Egrave", 200},
    {"Eacute", 201},  {"Ecirc", 202},   {"Euml", 203},    {"Igrave", 204},  {"Iacute", 205},
    {"Icirc", 206},   {"Iuml", 207},    {"ETH", 208},     {"Ntilde", 209},  {"Ograve", 210},
    {"Oacute", 211},  {"Ocirc", 212},   {"Otilde", 213},  {"Ouml", 214},    {"times", 215},
    {"Oslash", 216},  {"Ugrave", 217},  {"Uacute", 218},  {"Ucirc", 219},   {"Uuml", 220},
    {"Yacute", 221},  {"THORN", 222},   {"szlig", 223},   {"agrave", 224},  {"aacute", 225},
    {"acirc", 226},   {"atilde", 227},  {"auml", 228},    {"aring", 229},   {"aelig", 230},
    {"ccedil", 231},  {"egrave", 232},  {"eacute", 233},  {"ecirc", 234},   {"euml", 235},
    {"igrave", 236},  {"iacute", 237},  {"icirc", 238},   {"iuml", 239},    {"eth", 240},
    {"ntilde", 241},  {"ograve", 242},  {"oacute", 243},  {"ocirc", 244},   {"otilde", 245},
    {"ouml", 246},    {"divide", 247},  {"oslash", 248},  {"ugrave", 249},  {"uacute", 250},
    {"ucirc", 251},   {"uuml", 252},    {"yacute", 253},  {"thorn", 254},   {"yuml", 255},
    {"quot", 34},     {"amp", 38},      {"lt", 60},       {"gt", 62},       {"OElig", 338},
    {"oelig", 339},   {"Scaron", 352},  {"scaron", 353},  {"Yuml", 376},    {"circ", 710},
    {"tilde", 732},   {"ensp", 8194},   {"emsp", 8195},   {"thinsp", 8201}, {"zwnj", 8204},
    {"zwj", 8205},    {"lrm", 8206},    {"rlm", 8207},    {"ndash", 8211},  {"mdash", 8212},
    {"lsquo", 8216},  {"rsquo", 8217},  {"sbquo", 8218},  {"ldquo", 8220},  {"rdquo", 8221},
    {"bdquo", 8222},  {"dagger", 8224}, {"Dagger", 8225}, {"permil", 8240}, {"lsaquo", 8249},
    {"rsaquo", 8250}, {"euro", 8364},
};
static_assert(sizeof(kNamed) / sizeof(kNamed[0]) == 132);

// pos must not exceed the size, or the unsigned subtraction would wrap; tryReference has bounded
// it before calling.
bool startsWith(const std::u16string& s, size_t pos, std::string_view name) {
  if (s.size() - pos < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (s[pos + i] != char16_t(uint8_t(name[i]))) return false;
  return true;
}

int hexValue(char16_t u) {
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  return -1;
}

// Tries a reference at text[hash] == '#'; on success appends its character and returns the
// position after the closing brace, else 0.
size_t tryReference(const std::u16string& text, size_t hash, std::u16string& out) {
  // The shortest reference, such as #{A}, takes four units; the test also keeps text[hash + 1] in
  // range.
  if (text.size() - hash < 4 || text[hash + 1] != u'{') return 0;
  size_t p = hash + 2;
  for (const auto& ref : kNamed) {
    if (!startsWith(text, p, ref.name)) continue;
    size_t end = p + ref.name.size();
    // #{copy} yields U+00A9, while #{copyx} matches the name but not the brace and stays as
    // literal text.
    if (end < text.size() && text[end] == u'}') {
      out.push_back(ref.code);
      return end + 1;
    }
    // The first prefix match decides; a longer name is not tried.
    return 0;
  }
  // The prefix is optional: #{U+20AC}, #{u20AC} and #{20AC} give the same character.
  if (startsWith(text, p, "U+")) {
    p += 2;
  } else if (startsWith(text, p, "u")) {
    p += 1;
  }
  uint32_t code = 0;
  size_t digits = 0;
  // At most four digits keep the code within one UTF-16 unit. A fifth digit would stand where the
  // brace is expected, so such a reference is refused.
  while (p < text.size() && digits < 4 && hexValue(text[p]) >= 0) {
    code = code * 16 + uint32_t(hexValue(text[p]));
    ++p;
    ++digits;
  }
  if (digits == 0 || p >= text.size() || text[p] != u'}') return 0;
  out.push_back(char16_t(code));
  return p + 1;
}

void writeUnits(std::ostream& out, const char16_t* u, size_t n) {
  out.write(reinterpret_cast<const char*>(u), std::streamsize(n * 2));
}

}  // namespace

// Works from left to right and consumes both units of a pair, so in \^Q the caret belongs to the
// unknown pair \^ and does not start an escape of its own.
std::u16string processEscapes(const char16_t* units, size_t n) {
  std::u16string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char16_t u = units[i];
    if (u != u'\\' && u != u'^') {
      out.push_back(u);
      continue;
    }
    // A lone backslash or caret at the very end has no partner and is kept.
    if (i + 1 == n) {
      out.push_back(u);
      break;
    }
    char16_t after = units[++i];
    const EscapeRow* row = u == u'\\' ? findEscape(kBackslash, after) : findEscape(kCaret, after);
    if (row) {
      out.push_back(row->becomes);
    } else {
      out.push_back(u);
      if (after != u) out.push_back(after);
    }
  }
  return out;
}

// Replacements are not scanned again: #{U+0023}{lt} ends as the literal text #{lt}. Anything
// tryReference refuses is copied unit by unit.
std::u16string expandReferences(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == u'#') {
      size_t next = tryReference(text, i, out);
      if (next) {
        i = next;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// A null pointer or a zero count gives the empty key, with null bytes_ and count_ 0 together;
// write and equals rely on that pairing.
ByteRunKey::ByteRunKey(const uint8_t* bytes, uint32_t count, bool copy) : count_(count) {
  if (!count_ || !bytes) {
    count_ = 0;
    return;
  }
  if (copy) {
    uint8_t* own = new uint8_t[count_];
    std::memcpy(own, bytes, count_);
    bytes_ = own;
    owns_ = true;
  } else {
    bytes_ = bytes;
  }
}

// A copy owns its bytes even when the source is a view, so it may outlive them. It also starts
// unlinked, with a null next.
ByteRunKey::ByteRunKey(const ByteRunKey& other) : ByteRunKey(other.bytes_, other.count_, true) {}

ByteRunKey::~ByteRunKey() {
  if (owns_) delete[] bytes_;
}

// Text form opens the quote, widens each byte to one unit and ends with the equals sign;
// writeValue supplies the closing quote.
uint32_t ByteRunKey::write(std::ostream& out, bool binary) const {
  if (!bytes_) return 0;
  if (binary) {
    out.write(reinterpret_cast<const char*>(bytes_), count_);
    return count_;
  }
  std::u16string s;
  s.push_back(u'"');
  for (uint32_t i = 0; i < count_; ++i) s.push_back(bytes_[i]);
  s.push_back(u'=');
  writeUnits(out, s.data(), s.size());
  return 0;
}

uint32_t ByteRunKey::hash(uint32_t modulus) const {
  return dictionaryHash(bytes_, count_, modulus);
}

// The cast also accepts a DictionaryEntry, whose value is ignored. Empty keys match before memcmp
// would be given null pointers.
bool ByteRunKey::equals(const HashItem& other) const {
  const auto* k = dynamic_cast<const ByteRunKey*>(&other);
  if (!k || k->count_ != count_) return false;
  return count_ == 0 || std::memcmp(k->bytes_, bytes_, count_) == 0;
}

// Copying the key through ByteRunKey gives the entry its own bytes, even if the caller passed a
// view.
DictionaryEntry::DictionaryEntry(const ByteRunKey& key, const UnicodeString& value)
    : ByteRunKey(key), value_(value) {}

uint32_t DictionaryEntry::write(std::ostream& out, bool binary, const int* encoding) const {
  return ByteRunKey::write(out, binary) + writeValue(out, binary, encoding, 1);
}

// A machineOrder of 0 matters only in binary form: it swaps the bytes of each unit, 0x0041
// becoming 0x4100, and ignores the encoding. Otherwise binary output is encoded bytes, or UTF-16
// in machine order when encoding is null.
uint32_t DictionaryEntry::writeValue(std::ostream& out, bool binary, const int* encoding,
                                     int machineOrder) const {
  std::u16string units = value_.toU16();
  if (binary && machineOrder == 0) {
    for (char16_t& u : units) u = char16_t((u << 8) | (u >> 8));
    writeUnits(out, units.data(), units.size());
    return uint32_t(units.size() * 2);
  }
  // A raw line break or quote would cut the quoted line short, so these go out as pairs that
  // processEscapes can decode.
  if (!binary) {
    std::u16string s;
    for (char16_t u : units) {
      if (u == u'\n') {
        s += u"\\n";
      } else if (u == u'\r') {
        s += u"\\r";
      } else if (u == u'"') {
        s += u"\\\"";
      } else {
        s.push_back(u);
      }
    }
    s += u"\"\n";
    writeUnits(out, s.data(), s.size());
    return 0;
  }
  if (!encoding) {
    writeUnits(out, units.data(), units.size());
    return uint32_t(units.size() * 2);
  }
  // The first pass finds the buffer size, the second fills it, and only the count reported as
  // written is output.
  size_t need = 0;
  textConverter().encodedLength(units.data(), units.size(), &need, encoding);
  std::string bytes(need, '\0');
  size_t written = 0;
  textConverter().encode(units.data(), units.size(), reinterpret_cast<uint8_t*>(bytes.data()),
                         bytes.size(), &written, encoding);
  out.write(bytes.data(), std::streamsize(written));
  return uint32_t(written);
}

}  // namespace dravik_private

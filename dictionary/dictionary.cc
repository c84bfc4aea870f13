/*
 * Looks up texts by keys of the form $$$name=default, using entries loaded from a stream.
 * Dictionary::load tests for the magic header and sends binary input to loadBinary and anything
 * else, line by line, to addTextLine. Version-1 files fill a hash table of chained entries and
 * version-2 files fill the array behind binary. The shared field major selects which of the two
 * stores addTextLine writes and lookup reads, so both must test it the same way. When lookup finds
 * no entry, it builds the result from the default inside the key.
 */
#include "dictionary/dictionary.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <vector>

#include "dictionary/dictionary_impl.h"
#include "dictionary/readers.h"

namespace dravik_private {

namespace {

constexpr char kMagic[] = "Qlexeme Binary Format";
// Leaves out the array's closing zero: in the file the major version byte follows the text
// directly.
constexpr size_t kMagicLength = 21;
constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

void swapPairs(std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
}

// Values of version-1 files, by the header's flags: 0 UTF-16 in the given byte order, 1 UTF-8,
// anything else the system encoding (UTF-8 here too).
UnicodeString version1Value(const uint8_t* bytes, uint32_t length, uint8_t flags,
                            bool utf16BigEndian) {
  if (flags == 0) {
    // The swap needs a copy because bytes points into the loaded file. The length counts bytes
    // here, two for each UTF-16 unit.
    std::vector<uint8_t> units(bytes, bytes + length);
    if (utf16BigEndian != kHostBigEndian) swapPairs(units);
    return UnicodeString(static_cast<const void*>(units.data()), length);
  }
  int encoding = flags == 1 ? 1 : -1;
  try {
    return textFromEncoded(bytes, length, &encoding);
  } catch (const DkErrException&) {
    // Text that cannot be decoded becomes an empty value, so its key is still loaded.
    return UnicodeString::empty();
  }
}

}  // namespace

DictionaryImpl::DictionaryImpl() : binary(new FastArray) { binary->addRef(); }

DictionaryImpl::~DictionaryImpl() {
  name.reset();
  binary->release();
  for (HashItem*& head : table) {
    while (head) {
      HashItem* next = head->next;
      delete head;
      head = next;
    }
  }
}

const DictionaryEntry* DictionaryImpl::findText(const uint8_t* key, size_t length) const {
  // Walks the bucket from its head, so among equal keys the entry linked in last is returned. The
  // cast relies on every item in the table being a DictionaryEntry.
  for (const HashItem* item = table[dictionaryHash(key, length, kBucketCount)]; item;
       item = item->next) {
    const auto* entry = static_cast<const DictionaryEntry*>(item);
    if (entry->keyCount() == length &&
        (length == 0 || std::memcmp(entry->keyBytes(), key, length) == 0))
      return entry;
  }
  return nullptr;
}

// Takes ownership of the entry and deletes every equal one in its bucket first, so a later line
// replaces an earlier one. The entry must not be in the table yet, or it would match itself and be
// deleted.
void DictionaryImpl::addTextEntry(DictionaryEntry* entry) {
  HashItem** link = &table[entry->hash(kBucketCount)];
  while (*link) {
    if ((*link)->equals(*entry)) {
      HashItem* gone = *link;
      *link = gone->next;
      delete gone;
    } else {
      link = &(*link)->next;
    }
  }
  HashItem*& head = table[entry->hash(kBucketCount)];
  entry->next = head;
  head = entry;
}

// Takes the content between the first two unescaped quotes, to the end of the line if the second
// is missing, or the whole line if there are none. For "$$$OK=Yes" with its quotes, begin is 1 and
// end is 10; dropping $$$ leaves six units, split into the key OK and the value Yes.
bool DictionaryImpl::addTextLine(const char16_t* line, size_t length) {
  auto isQuote = [&](size_t i) { return line[i] == u'"' && (i == 0 || line[i - 1] != u'\\'); };
  size_t begin = 0, end = length;
  for (size_t i = 0; i < length; ++i) {
    if (!isQuote(i)) continue;
    begin = i + 1;
    for (size_t j = begin; j < length; ++j) {
      if (isQuote(j)) {
        end = j;
        break;
      }
    }
    break;
  }
  const char16_t* content = line + begin;
  size_t n = end - begin;
  if (n > 0 && content[0] == u'$') {
    if (n < 3 || content[1] != u'$' || content[2] != u'$') return false;
    content += 3;
    n -= 3;
  }
  size_t eq = 0;
  while (eq < n && content[eq] != u'=') ++eq;
  std::vector<uint8_t> key(eq);
  // Keys are stored as bytes, keeping the low eight bits of each unit, because lookup compares
  // bytes.
  for (size_t i = 0; i < eq; ++i) key[i] = uint8_t(content[i]);
  std::u16string value = eq < n ? processValue(content + eq + 1, n - eq - 1) : std::u16string();
  UnicodeString text(value.data(), uint32_t(value.size()));
  if (major < 2) {
    addTextEntry(new DictionaryEntry(ByteRunKey(key.data(), uint32_t(key.size()), false), text));
  } else {
    binary->addOrReplace(key.data(), key.size(), text);
  }
  return true;
}

// A false result does not undo anything: entries read before the bad spot stay in the table and
// can be found.
bool DictionaryImpl::loadVersion1(const uint8_t* data, size_t size, bool v15, uint8_t flags) {
  // 1.5 is big-endian whatever the machine; 1.0 is in the machine's (little-endian) order.
  ByteCursor in(data, size, v15);
  auto readEntry = [&](uint32_t keyLength, uint32_t valueLength) -> DictionaryEntry* {
    const uint8_t* key;
    const uint8_t* value;
    if (!in.bytes(keyLength, &key) || !in.bytes(valueLength, &value)) return nullptr;
    return new DictionaryEntry(ByteRunKey(key, keyLength, false),
                               version1Value(value, valueLength, flags, v15));
  };
  auto prepend = [&](uint16_t bucket, std::vector<DictionaryEntry*>& chain) {
    // Going backwards while pushing at the head keeps file order: A, B, C end up as A, B, C,
    // followed by what the bucket held before. Equal keys are not removed here, unlike in
    // addTextEntry.
    for (size_t i = chain.size(); i-- > 0;) {
      chain[i]->next = table[bucket];
      table[bucket] = chain[i];
    }
    chain.clear();
  };
  std::vector<DictionaryEntry*> chain;

  if (v15) {
    uint32_t groups;
    // Counts are checked against the bytes left before a vector is sized by them, so a damaged
    // count cannot ask for a huge allocation.
    if (!in.u32(&groups) || groups == 0 || !in.has(groups, 4)) return false;
    std::vector<uint32_t> ends(groups);
    for (auto& e : ends) in.u32(&e);
    uint32_t sizeCount = ends.back();
    if (!in.has(sizeCount, 4)) return false;
    std::vector<uint32_t> sizes(sizeCount);
    for (auto& v : sizes) in.u32(&v);
    if (!in.has(groups, 2)) return false;
    std::vector<uint16_t> buckets(groups);
    for (auto& b : buckets) in.u16(&b);
    uint64_t pos = 0;
    // The ends index the size list, which holds a key length and a value length per entry. With
    // ends 2 and 6, the first group has one entry (sizes 0 and 1) and the second has two (sizes 2
    // to 5).
    for (uint32_t g = 0; g < groups; ++g) {
      if (buckets[g] >= kBucketCount) return false;
      while (pos < ends[g]) {
        // An odd end position would pair a key with the size past the list.
        if (pos + 1 >= sizeCount) break;
        DictionaryEntry* entry = readEntry(sizes[pos], sizes[pos + 1]);
        if (!entry) break;
        chain.push_back(entry);
        pos += 2;
      }
      bool stopped = pos < ends[g];
      // Linking comes before the stop test so that entries already built get an owner even when
      // the group breaks off.
      prepend(buckets[g], chain);
      if (stopped) return false;
    }
    return true;
  }

  uint16_t records;
  // At least two records are needed because the last one only marks where the bucket before it
  // ends; its own bucket number is not used.
  if (!in.u16(&records) || records < 2 || !in.has(records, 6)) return false;
  std::vector<std::pair<uint16_t, uint32_t>> table1(records);
  for (auto& r : table1) {
    in.u16(&r.first);
    in.u32(&r.second);
  }
  uint64_t pos = table1[0].second;
  for (size_t r = 0; r + 1 < records; ++r) {
    uint16_t bucket = table1[r].first;
    if (bucket >= kBucketCount) return false;
    bool stopped = false;
    while (pos < table1[r + 1].second) {
      uint32_t keyLength, valueLength;
      const uint8_t* key;
      if (!in.u32(&keyLength) || !in.bytes(keyLength, &key) || !in.u32(&valueLength)) {
        stopped = true;
        break;
      }
      const uint8_t* value;
      if (!in.bytes(valueLength, &value)) {
        stopped = true;
        break;
      }
      chain.push_back(new DictionaryEntry(ByteRunKey(key, keyLength, false),
                                          version1Value(value, valueLength, flags, false)));
      // The 8 stands for the two four-byte length fields, so a 2-byte key with a 6-byte value
      // advances pos by 16. pos only measures progress against the table; the cursor itself does
      // the reading.
      pos += uint64_t(keyLength) + valueLength + 8;
    }
    prepend(bucket, chain);
    if (stopped) return false;
  }
  return true;
}

void DictionaryImpl::loadBinary(std::istream& in) {
  std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ByteCursor header(file.data(), file.size(), false);
  const uint8_t* magic;
  uint8_t majorByte, minorByte, flags, order = 0;
  if (!header.bytes(kMagicLength, &magic) || !header.u8(&majorByte) || !header.u8(&minorByte) ||
      !header.u8(&flags))
    return;
  auto fileMajor = int8_t(majorByte), fileMinor = int8_t(minorByte);
  // Only versions from 2.1 on carry the byte-order byte, so the body starts at offset 25 there and
  // at 24 otherwise. Without it order stays 0, meaning little-endian.
  if (fileMajor >= 2 && fileMinor >= 1 && !header.u8(&order)) return;
  const uint8_t* body = file.data() + header.position();
  size_t bodySize = file.size() - header.position();
  if (fileMajor == 2 && fileMinor >= 0) {
    bool fileBig = (order & 1) != 0;
    ByteCursor cursor(body, bodySize, fileBig);
    if (binary->loadVersion2(cursor, fileBig != kHostBigEndian, &name)) {
      // Set only after a successful load: from here on lookup searches the array and no longer the
      // hash table.
      major = 2;
      minor = 7;
    }
  } else if (fileMajor == 1 && (fileMinor == 5 || fileMinor == 0)) {
    loadVersion1(body, bodySize, fileMinor == 5, flags);
  }
}

void DictionaryImpl::load(std::istream& in) {
  std::unique_ptr<DictionaryReader> reader = createReader(in);
  char head[kMagicLength] = {};
  in.read(head, kMagicLength);
  bool binaryForm =
      in.gcount() == std::streamsize(kMagicLength) && std::memcmp(head, kMagic, kMagicLength) == 0;
  // Input shorter than the magic leaves the stream in a failed state, in which seekg would not
  // rewind it.
  in.clear();
  in.seekg(0);
  if (binaryForm) {
    loadBinary(in);
    return;
  }
  while (const char16_t* line = reader->readLine()) {
    size_t n = std::char_traits<char16_t>::length(line);
    if (n == 0 || (n == 1 && line[0] == 0xFEFF)) continue;
    addTextLine(line, n);
  }
}

}  // namespace dravik_private

namespace dravik {

using dravik_private::UnicodeString;

QlexemeString::QlexemeString() : text_(new UnicodeString()) {}

QlexemeString::QlexemeString(const UnicodeString& text) : text_(new UnicodeString(text)) {}

QlexemeString::QlexemeString(const QlexemeString& other) : text_(new UnicodeString(*other.text_)) {}

QlexemeString& QlexemeString::operator=(const QlexemeString& other) {
  *text_ = *other.text_;
  return *this;
}

QlexemeString::~QlexemeString() { delete text_; }

// Counts the terminating zero, so an empty text has length 1 and a buffer of this size always
// fits.
uint32_t QlexemeString::length() const { return text_->unitCount() + 1; }

void QlexemeString::copyTo(char16_t* buffer, unsigned size, bool throwIfShort) const {
  uint32_t len = length();
  if (buffer && size > 0) {
    // Leaves room for the terminator: five units into a buffer of 4 give len 6 and copy 3, with
    // the zero at index 3. The exception, if asked for, comes after this shortened text is
    // written.
    uint32_t copy = (len < size ? len : size) - 1;
    if (copy) std::memcpy(buffer, text_->bytes(), size_t(copy) * 2);
    buffer[copy] = 0;
  }
  if (throwIfShort && (!buffer || len > size)) throw DkErrException(kDkErrBuff);
}

Dictionary::Dictionary() : impl_(new dravik_private::DictionaryImpl) {}

Dictionary::~Dictionary() { delete impl_; }

void Dictionary::load(std::istream& in) { impl_->load(in); }

QlexemeString Dictionary::lookup(const char* key, const int* encoding) const {
  if (!key || !*key) return QlexemeString();
  const char* name = key;
  if (key[0] == '$') {
    // The tests stop at the first mismatch, so a key of just "$" is not read past its terminator.
    if (key[1] != '$' || key[2] != '$') return QlexemeString();
    name = key + 3;
  }
  const char* eq = std::strchr(name, '=');
  // For $$$Menu/Open=Open the name is the nine bytes Menu/Open and the default is Open. Without an
  // equals sign the whole rest is the name.
  size_t nameLength = eq ? size_t(eq - name) : std::strlen(name);
  const auto* nameBytes = reinterpret_cast<const uint8_t*>(name);

  if (impl_->major < 2) {
    // A stored entry wins even if its value is empty; the default is used only when the key is
    // missing.
    if (const auto* entry = impl_->findText(nameBytes, nameLength))
      return QlexemeString(entry->value());
  } else {
    int32_t index = impl_->binary->find(nameBytes, nameLength);
    if (index >= 0) return QlexemeString(impl_->binary->valueAt(index));
  }

  if (!eq || !eq[1]) return QlexemeString();
  const auto* def = reinterpret_cast<const uint8_t*>(eq + 1);
  size_t defLength = std::strlen(eq + 1);
  std::u16string units;
  if (encoding && *encoding != 0) {
    dravik_private::GrowBuffer<char16_t> decoded(defLength);
    dravik_private::decodeInto(def, defLength, decoded, encoding);
    units.assign(decoded.data(), decoded.length());
  } else if (!dravik_private::utf8ToUtf16(def, defLength, &units)) {
    // Not UTF-8: each byte becomes one unit.
    units.assign(def, def + defLength);
  }
  // The default goes through the same processing as a value read from a text line, so both forms
  // come out alike.
  std::u16string value = dravik_private::processValue(units.data(), units.size());
  return QlexemeString(UnicodeString(value.data(), uint32_t(value.size())));
}

std::string utf16ToUtf8(const char16_t* units, size_t count) {
  return dravik_private::utf16ToUtf8(units, count);
}

std::string toUtf8(const QlexemeString& text) {
  // The buffer includes room for the terminator that copyTo writes; pop_back then removes it so it
  // does not end up in the UTF-8 result.
  std::u16string units(text.length(), u'\0');
  text.copyTo(units.data(), unsigned(units.size()), false);
  units.pop_back();
  return utf16ToUtf8(units.data(), units.size());
}

}  // namespace dravik

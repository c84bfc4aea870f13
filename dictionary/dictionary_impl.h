#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>

#include "dictionary/entries.h"
#include "dictionary/fast_array.h"

namespace dravik_private {

class DictionaryImpl {
 public:
  DictionaryImpl();
  ~DictionaryImpl();
  DictionaryImpl(const DictionaryImpl&) = delete;
  DictionaryImpl& operator=(const DictionaryImpl&) = delete;

  void load(std::istream& in);
  // One text-form line; false when it was rejected.
  bool addTextLine(const char16_t* line, size_t length);
  // An entry of the text table, replacing every earlier entry of the same key.
  void addTextEntry(DictionaryEntry* entry);
  // An entry of a version-1 chain, put in front of the bucket's chain.
  const DictionaryEntry* findText(const uint8_t* key, size_t length) const;

  std::array<HashItem*, kBucketCount> table{};
  FastArray* binary;
  int8_t major = 0;
  uint8_t minor = 0;
  std::unique_ptr<char[]> name;

 private:
  void loadBinary(std::istream& in);
  bool loadVersion1(const uint8_t* data, size_t size, bool v15, uint8_t flags);
};

}  // namespace dravik_private

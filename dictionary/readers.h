// Line readers that turn a text dictionary file into UTF-16 lines whatever its encoding.
#pragma once

#include <fstream>
#include <istream>
#include <memory>
#include <sstream>
#include <string>

#include "dictionary/text.h"

namespace dravik {

// The library's file stream; a closed file reads nothing.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_ifstream : public std::basic_ifstream<CharT, Traits> {
 public:
  using std::basic_ifstream<CharT, Traits>::basic_ifstream;
};

// A stream over bytes held in memory (a resource), read like a file.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_irstream : public std::basic_istream<CharT, Traits> {
 public:
  basic_irstream(const CharT* data, size_t count)
      : std::basic_istream<CharT, Traits>(nullptr),
        buf_(std::basic_string<CharT, Traits>(data, count), std::ios::in | std::ios::binary) {
    this->init(&buf_);
  }

 private:
  std::basic_stringbuf<CharT, Traits> buf_;
};

}  // namespace dravik

namespace dravik_private {

class DictionaryReader {
 public:
  explicit DictionaryReader(std::istream& in) : in_(in), line_(256) {}
  virtual ~DictionaryReader() = default;
  DictionaryReader(const DictionaryReader&) = delete;
  DictionaryReader& operator=(const DictionaryReader&) = delete;

  // One line with a 0 terminator in a buffer the next call reuses; null at the end of input.
  virtual const char16_t* readLine() = 0;

 protected:
  // Byte at a time with get(); fewer than count bytes only at the end of the stream.
  size_t readBytes(uint8_t* out, size_t count);

  std::istream& in_;
  GrowBuffer<char16_t> line_;
};

class UnicodeReader : public DictionaryReader {
 public:
  using DictionaryReader::DictionaryReader;
  const char16_t* readLine() override;
  // False at the end: no full unit left (an odd trailing byte is not a unit) or a 0 unit.
  virtual bool readChar(char16_t* unit);
};

class ByteSwapUnicodeReader : public UnicodeReader {
 public:
  using UnicodeReader::UnicodeReader;
  bool readChar(char16_t* unit) override;
};

class MultibyteReader : public DictionaryReader {
 public:
  explicit MultibyteReader(std::istream& in) : DictionaryReader(in), bytes_(256) {}
  const char16_t* readLine() override;

 private:
  const char16_t* finishLine();
  GrowBuffer<uint8_t> bytes_;
};

// Chooses by the first two bytes: FF FE little-endian UTF-16, FE FF big-endian, anything else
// 8-bit text after seeking back to the start.
std::unique_ptr<DictionaryReader> createReader(std::istream& in);

}  // namespace dravik_private

/*
 * Turns the bytes of a dictionary stream into zero-terminated UTF-16 lines. createReader picks the
 * reader from the first two bytes, and that reader goes on pulling bytes from the same stream,
 * which it holds by reference and which must therefore outlive it.
 */
#include "dictionary/readers.h"

namespace dravik_private {

size_t DictionaryReader::readBytes(uint8_t* out, size_t count) {
  size_t n = 0;
  while (n < count) {
    auto c = in_.get();
    if (c == std::istream::traits_type::eof()) break;
    out[n++] = uint8_t(c);
  }
  return n;
}

bool UnicodeReader::readChar(char16_t* unit) {
  uint8_t b[2];
  if (readBytes(b, 2) != 2) return false;
  char16_t u;
  std::memcpy(&u, b, 2);
  *unit = u;
  return u != 0;
}

// The inherited readLine calls this override, so it sees swapped units: 0x4100 becomes 0x0041.
bool ByteSwapUnicodeReader::readChar(char16_t* unit) {
  if (!UnicodeReader::readChar(unit)) return false;
  *unit = char16_t((*unit << 8) | (*unit >> 8));
  return true;
}

const char16_t* UnicodeReader::readLine() {
  line_.clear();
  char16_t u;
  // Tells a blank line, returned as an empty string, from the end of input. A CR LF pair yields an
  // extra blank line.
  bool any = false;
  while (readChar(&u)) {
    any = true;
    if (u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029) break;
    line_.append(u);
  }
  if (!any) return nullptr;
  line_.append(u'\0');
  return line_.data();
}

const char16_t* MultibyteReader::finishLine() {
  line_.clear();
  try {
    decodeInto(bytes_.data(), bytes_.length(), line_, nullptr);
  } catch (const DkErrException&) {
    // Bytes that fail to decode give an empty line, so reading continues.
    line_.clear();
  }
  line_.append(u'\0');
  return line_.data();
}

const char16_t* MultibyteReader::readLine() {
  bytes_.clear();
  uint8_t b;
  while (readBytes(&b, 1) == 1) {
    if (b == '\r' || b == '\n') return finishLine();
    if (b == 0) break;
    bytes_.append(b);
  }
  if (bytes_.length() == 0) return nullptr;
  return finishLine();
}

std::unique_ptr<DictionaryReader> createReader(std::istream& in) {
  uint8_t b[2] = {0, 0};
  size_t n = 0;
  while (n < 2) {
    auto c = in.get();
    if (c == std::istream::traits_type::eof()) break;
    b[n++] = uint8_t(c);
  }
  if (n == 2 && b[0] == 0xFF && b[1] == 0xFE) return std::make_unique<UnicodeReader>(in);
  if (n == 2 && b[0] == 0xFE && b[1] == 0xFF) return std::make_unique<ByteSwapUnicodeReader>(in);
  // A short file has set the end and fail flags, and seekg does nothing while the fail flag is
  // set.
  in.clear();
  in.seekg(0);
  return std::make_unique<MultibyteReader>(in);
}

}  // namespace dravik_private

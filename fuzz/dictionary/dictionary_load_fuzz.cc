// Loads any bytes as a dictionary file (twice, so that later loads add to the first), then looks
// keys up and copies the results.
#include <cstdint>
#include <sstream>
#include <string>

#include "dictionary/dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  dravik::Dictionary d;
  for (int pass = 0; pass < 2; ++pass) {
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    d.load(in);
  }
  std::string fromInput = bytes.substr(0, 64);
  fromInput = fromInput.substr(0, fromInput.find('\0'));
  const std::string keys[] = {"$$$/QAR/RetryButton=&Retry",  "$$$",     "$$$/a=x",         "/x",
                              "$$$/QAR/Missing=#{amp}^C\\n", fromInput, "$$$/" + fromInput};
  for (const std::string& key : keys) {
    dravik::QlexemeString s = d.lookup(key.c_str());
    std::u16string buf(s.length() + 1, u'\0');
    s.copyTo(buf.data(), s.length(), false);
    s.copyTo(buf.data(), 1, false);
    s.copyTo(buf.data(), 0, false);
    (void)dravik::toUtf8(s);
  }
  return 0;
}

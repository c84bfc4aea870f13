// Errors of the dictionary library travel only as DkErrException with a four-character code.
#pragma once

#include <cstdint>
#include <exception>

namespace dravik {

constexpr uint32_t dkFourCC(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
         uint32_t(uint8_t(d));
}

// Output buffer too small or missing.
constexpr uint32_t kDkErrBuff = dkFourCC('B', 'U', 'F', 'F');
// Decoded text longer than the room given.
constexpr uint32_t kDkErrParm = dkFourCC('P', 'A', 'R', 'M');

class DkErrException : public std::exception {
 public:
  explicit DkErrException(uint32_t code) : code_(code) {}
  uint32_t code() const { return code_; }
  const char* what() const noexcept override { return "dictionary error"; }

 private:
  uint32_t code_;
};

}  // namespace dravik

namespace dravik_private {
using dravik::DkErrException;
}  // namespace dravik_private

// Matches text against a shape: 'x' a lower-case hex digit, 'X' an upper-case hex digit, '9' a
// decimal digit, '±' is written as '~' (either sign); any other character stands for itself.
#pragma once

#include <string>

inline bool hasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (shape[i]) {
      case 'x':
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        break;
      case 'X':
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
        break;
      case '9':
        if (c < '0' || c > '9') return false;
        break;
      case '~':
        if (c != '+' && c != '-') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

constexpr const char* kLowerGuidShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
constexpr const char* kWorkflowIdShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
constexpr const char* kTimestampShape = "9999-99-99T99:99:99.999~99:99";

/*
 * Pure text and number rules: each function returns a new value and keeps nothing between calls.
 * toMnemonicLabel relies on removeHotKeyAcceleratorFromString for bracketed accelerators and
 * converts plain marks itself. percentStep only decides what changes; applying it and remembering
 * the last percentage is left to the caller.
 */
#include "window/texts.h"

#include <cmath>

namespace window {

std::string defaultText(const std::string& key) {
  const size_t eq = key.find('=');
  return eq == std::string::npos ? "" : key.substr(eq + 1);
}

std::string removeHotKeyAcceleratorFromString(const std::string& text) {
  std::string out = text;
  size_t open = out.find("(&");
  if (open != std::string::npos) {
    size_t close = out.find(')', open + 2);
    if (close != std::string::npos) {
      // For "Cancel(&C)", open is 6 and close 9, so four characters go and "Cancel" remains.
      out.erase(open, close - open + 1);
    } else {
      out.erase(open + 1, 1);
    }
    return out;
  }
  std::erase(out, '&');
  return out;
}

std::string toMnemonicLabel(const std::string& text) {
  std::string out;
  if (text.find("(&") != std::string::npos) {
    for (char c : removeHotKeyAcceleratorFromString(text)) {
      out += c;
      if (c == '_') out += '_';
    }
    return out;
  }
  bool marked = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      // A trailing "&" has no character to mark, so it is dropped.
      if (!marked && i + 1 < text.size() && text[i + 1] != '&') {
        out += '_';
        marked = true;
      }
      continue;
    }
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::string fillPercentage(const std::string& format, int percent) {
  static const std::string kPlaceholder = "@#<percentage>@#";
  std::string out = format;
  std::string value = std::to_string(percent);
  for (size_t at = out.find(kPlaceholder); at != std::string::npos;
       at = out.find(kPlaceholder, at + value.size())) {
    out.replace(at, kPlaceholder.size(), value);
  }
  return out;
}

PercentStep percentStep(float percent, int lastPercent) {
  PercentStep step;
  // Without this return, fmax would ignore the NaN and send the bar to 0.
  if (std::isnan(percent)) return step;
  double value = percent;
  step.moveBar = true;
  step.bar = std::fmin(std::fmax(value, 0.0), 100.0);
  // Clamped to [-1, 100] first: converting an infinite or huge float to int is undefined, and
  // every value outside 0..99 leaves the text alone anyway.
  int whole = static_cast<int>(std::fmin(std::fmax(value, -1.0), 100.0));
  // The cast truncates: 42.9 gives 42, so with lastPercent 42 only the bar moves.
  if (whole >= 0 && whole <= 99 && whole != lastPercent) {
    step.changeText = true;
    step.shown = whole;
  }
  return step;
}

}  // namespace window

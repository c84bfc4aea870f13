// Text rules of the progress window that need no display: accelerator marks and the
// percentage shown beside the bar.
#pragma once

#include <string>

namespace window {

// "Cancel(&C)" loses its bracketed accelerator; elsewhere every "&" goes. A "(&" without a
// ")" after it loses only its "&".
std::string removeHotKeyAcceleratorFromString(const std::string& text);

// The same text in GTK's mnemonic syntax: the first "&X" becomes "_X" (shown without the mark,
// Alt+X), literal underscores are doubled, a bracketed accelerator is dropped.
std::string toMnemonicLabel(const std::string& text);

// Every "@#<percentage>@#" in `format` replaced by `percent`.
std::string fillPercentage(const std::string& format, int percent);

// What one percentage update changes.
struct PercentStep {
  bool moveBar = false;
  double bar = 0.0;  // 0 to 100
  bool changeText = false;
  int shown = 0;  // the whole percentage for the text, when changeText
};

// The bar follows the value; the text shows its whole part while that lies in 0..99 and
// differs from `lastPercent`. Out-of-range values are clamped before they become integers;
// NaN changes nothing.
PercentStep percentStep(float percent, int lastPercent);

}  // namespace window

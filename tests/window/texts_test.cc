// Accelerator marks and the percentage text: the parts of the window that need no display.
#include "window/texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct AcceleratorCase {
  const char* text;
  const char* shown;     // removeHotKeyAcceleratorFromString
  const char* mnemonic;  // toMnemonicLabel
};

TEST(Accelerators, TableOfTexts) {
  const AcceleratorCase cases[] = {
      {"&Retry", "Retry", "_Retry"},
      {"Cancel(&C)", "Cancel", "Cancel"},
      {"キャンセル(&C)", "キャンセル", "キャンセル"},
      // A bracket that never closes: only the mark goes, the text is kept.
      {"Cancel(&", "Cancel(", "Cancel("},
      {"(&", "(", "("},
      {"&&", "", ""},
      {"", "", ""},
      {"No marks", "No marks", "No marks"},
      {"&Über", "Über", "_Über"},
      {"Weiter &>", "Weiter >", "Weiter _>"},
      // Only the first mark is the mnemonic; a trailing mark is dropped.
      {"&Save && &Quit", "Save  Quit", "_Save  Quit"},
      {"End&", "End", "End"},
      // Underscores are text, not mnemonic marks, in GTK.
      {"my_file &Open", "my_file Open", "my__file _Open"},
      {"a_b(&X)", "a_b", "a__b"},
      // Only the first bracketed accelerator is removed, with nothing else touched.
      {"A(&B) & C", "A & C", "A & C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(window::removeHotKeyAcceleratorFromString(c.text), c.shown);
    EXPECT_EQ(window::toMnemonicLabel(c.text), c.mnemonic);
  }
}

TEST(Percentage, PlaceholderFilledEverywhere) {
  EXPECT_EQ(window::fillPercentage("@#<percentage>@#%", 42), "42%");
  EXPECT_EQ(window::fillPercentage("%@#<percentage>@# / @#<percentage>@#", 7), "%7 / 7");
  EXPECT_EQ(window::fillPercentage("no placeholder", 7), "no placeholder");
  // A value that itself looks like the placeholder cannot loop.
  EXPECT_EQ(window::fillPercentage("@#<percentage>@#@#<percentage>@#", 0), "00");
}

struct PercentCase {
  float percent;
  int last;
  bool moveBar;
  double bar;
  bool changeText;
  int shown;
};

TEST(Percentage, StepsTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PercentCase cases[] = {
      {99.6f, 0, true, 99.6, true, 99},  // truncated, not rounded
      {42.2f, 0, true, 42.2, true, 42},
      {42.9f, 42, true, 42.9, false, 0},    // same whole percent: text untouched
      {100.0f, 99, true, 100.0, false, 0},  // 100 moves only the bar
      {250.0f, 99, true, 100.0, false, 0},
      {0.0f, 5, true, 0.0, true, 0},
      {-0.5f, 5, true, 0.0, true, 0},  // truncation toward zero gives 0
      {-5.0f, 5, true, 0.0, false, 0},
      {inf, 5, true, 100.0, false, 0},
      {-inf, 5, true, 0.0, false, 0},
      {2147483648.0f, 5, true, 100.0, false, 0},
      {1e30f, 5, true, 100.0, false, 0},
      {nan, 5, false, 0.0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "percent " << c.percent << " last " << c.last);
    window::PercentStep step = window::percentStep(c.percent, c.last);
    EXPECT_EQ(step.moveBar, c.moveBar);
    if (c.moveBar) {
      EXPECT_NEAR(step.bar, c.bar, 1e-4);
    }
    EXPECT_EQ(step.changeText, c.changeText);
    if (c.changeText) {
      EXPECT_EQ(step.shown, c.shown);
    }
  }
}

}  // namespace

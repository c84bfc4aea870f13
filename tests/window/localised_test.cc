// The window speaks the user's language: with LANGUAGE=de the German dictionary's texts are
// shown, and a key the dictionary lacks shows its English default.
#include <gtest/gtest.h>

#include <fstream>

#include "dictionary/dictionary.h"
#include "dictionary/locale.h"
#include "tests/window/window_harness.h"

namespace {

using namespace wintest;

testing::Environment* const xvfb = testing::AddGlobalTestEnvironment(new XvfbEnvironment);

TEST(Localised, GermanTextsAndEnglishDefaults) {
  WindowRun w;
  setenv("LANGUAGE", "de", 1);
  const char* shipped[] = {"en_US", "de_DE", nullptr};
  ASSERT_GT(dravik::sortLocalesByPreference(shipped), 0);
  ASSERT_STREQ(shipped[0], "de_DE");
  std::string folder =
      shipped[0] == std::string("de_DE") ? "/tests/fixtures/window/" : "/resources/Dictionary/";
  std::ifstream in(sourceDir() + folder + shipped[0] + "/stringTable.qdct", std::ios::binary);
  ASSERT_TRUE(in.good());
  w.session.utils.dictionary = std::make_unique<dravik::Dictionary>();
  w.session.utils.dictionary->load(in);

  w.run([](WindowRun& w) {
    w.onMain([&] {
      auto& win = w.win();
      EXPECT_EQ(win.title(), "Tovin Installationsprogramm");
      EXPECT_EQ(win.text(Element::PctLabel), "Installationsprogramm wird initialisiert");
      EXPECT_EQ(win.text(Element::ProgressValue), "0 % abgeschlossen");
      EXPECT_EQ(win.text(Element::QuitButton), "Abbrechen");
      EXPECT_EQ(win.mnemonicKey(Element::QuitButton), unsigned('a'));
      EXPECT_EQ(win.text(Element::RetryButton), "Wiederholen");
      EXPECT_EQ(win.mnemonicKey(Element::RetryButton), unsigned('w'));
      EXPECT_EQ(win.text(Element::SheetUsernameLabel), "Benutzername");
      // The bracketed accelerator of the German cancel text is dropped.
      EXPECT_EQ(win.text(Element::SheetCancelButton), "Abbrechen");
      // Not in the German dictionary: the English default.
      EXPECT_EQ(win.text(Element::SheetPasswordLabel), "Password");
    });
    w.mediator.enableWarningErrorScreen("x", true);
    EXPECT_EQ(w.onMain([&] { return w.win().text(Element::PctLabel); }),
              "We've encountered the following issues");
    w.mediator.updateProgressPercent(12.5f);
    w.mediator.enableProgressScreen("", true);
    EXPECT_EQ(w.onMain([&] { return w.win().text(Element::ProgressValue); }), "12 % abgeschlossen");
  });
  unsetenv("LANGUAGE");
}

}  // namespace

// The window on a desktop at twice the scale (GDK_SCALE=2): its icons are drawn from pictures of
// the screen's own pixels, so they stay sharp. The same checks run at scale 1 in screens_test.
#include <gtest/gtest.h>

#include "tests/window/window_harness.h"

namespace {

using namespace wintest;

// After the test server's own settings (which pin the scale to 1).
testing::Environment* const xvfb = testing::AddGlobalTestEnvironment(new XvfbEnvironment);
struct TwiceTheScale : testing::Environment {
  void SetUp() override { setenv("GDK_SCALE", "2", 1); }
};
testing::Environment* const scale = testing::AddGlobalTestEnvironment(new TwiceTheScale);

// Catches: the 48-point icons (the product icon, the error icon) and the 16-point info icon
// loaded at their size in points and blown up by the toolkit, which a desktop at twice the scale
// shows soft; and a quit alert whose icon is loaded the same way.
TEST(ScaledWindow, IconsAreLoadedAtTheScreensPixels) {
  WindowRun w;
  w.run([](WindowRun& w) {
    ASSERT_EQ(w.onMain([&] { return w.win().scaleFactor(); }), 2);
    ASSERT_TRUE(w.waitSize(439, 123));
    EXPECT_EQ(w.onMain([&] { return w.win().imagePixelWidth(Element::AlertIcon); }), 96);
    w.expectScreen("progress_scale2");

    w.mediator.enableWarningErrorScreen("The download failed.", true);
    ASSERT_TRUE(w.waitSize(550, 160));
    EXPECT_EQ(w.onMain([&] { return w.win().imagePixelWidth(Element::AlertIcon); }), 96);
    EXPECT_EQ(w.onMain([&] { return w.win().imagePixelWidth(Element::InfoIcon); }), 32);

    w.mediator.enableProgressScreen("Downloading Nimbrel desktop", true);
    ASSERT_TRUE(w.waitSize(439, 123));
    // Back on the progress screen, the product icon replaces the error icon at the same size.
    EXPECT_EQ(w.onMain([&] { return w.win().imagePixelWidth(Element::AlertIcon); }), 96);

    w.session.userEvent = kUserEventBlocked;
    std::atomic<bool> answered{false};
    std::thread ask([&] {
      w.mediator.showConfirmatinoDialogForQuit();
      answered = true;
    });
    ASSERT_TRUE(w.waitMain([](auto& win) { return win.alertUp(); }));
    EXPECT_EQ(w.onMain([&] { return w.win().alertImagePixelWidth(); }), 96);
    w.onMain([&] { w.win().closeDialogs(); });
    ask.join();
    EXPECT_TRUE(answered.load());
  });
}

}  // namespace

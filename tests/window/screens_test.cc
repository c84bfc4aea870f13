// Every screen of the window under a real X server, driven the way the workflow drives it:
// from another thread, through ViewMediator (the few screens no workflow step asks for go to
// the controller directly). Each screen is checked for its texts, visibility, size and focus,
// and against its golden picture.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/qar_types.h"
#include "tests/app/qar_test_support.h"
#include "tests/window/window_harness.h"

namespace {

using namespace wintest;

// The initialiser runs before main, so the display environment is registered before the first test
// starts. GoogleTest takes ownership of the object; the variable exists just to make the call
// happen.
testing::Environment* const xvfb = testing::AddGlobalTestEnvironment(new XvfbEnvironment);

const char* kLongMessage =
    "There seems to be a problem with the download process. For troubleshooting tips, please "
    "visit our customer support page. (Error code: 201)";

// Runs `body` beside the script and gives whether it has returned yet. A body still blocked at
// the end (a failed check left a dialog up) is released by closing the window.
struct Background {
  // The thread keeps its own copy of `body` but reaches `returned` through `this`, so the object
  // has to stay where it was built until the thread is joined. Whatever `body` captured by
  // reference must live that long too.
  Background(WindowRun& w, std::function<void()> body)
      : w(w), thread([this, body] {
          body();
          // Set after the body, so true means the blocking call came back and whatever it wrote to
          // the session is there to read.
          returned = true;
        }) {}
  // A failed ASSERT returns from the script and lands here with the body perhaps still waiting on
  // a dialog. Closing the window first gives that dialog an answer; joining without it would hang
  // the test.
  ~Background() {
    if (!returned) w.mediator.closeUI();
    if (thread.joinable()) thread.join();
  }
  WindowRun& w;
  std::atomic<bool> returned{false};
  // Declared last on purpose: members are initialised in declaration order, so `returned` is
  // already false when the thread starts and may set it.
  std::thread thread;
};

// The script runs beside the window's own thread, so reads of the window go through onMain, while
// mediator calls are made directly, as the workflow makes them. An ASSERT inside a lambda leaves
// that lambda alone; the checks after `run` still execute.
TEST(Screens, FirstScreenAndProgress) {
  WindowRun w;
  int code = w.run([](WindowRun& w) {
    ASSERT_TRUE(w.waitSize(439, 123));
    w.onMain([&] {
      auto& win = w.win();
      EXPECT_EQ(win.title(), "Tovin Installer");
      EXPECT_EQ(win.text(Element::PctLabel), "Initializing Installer");
      EXPECT_EQ(win.text(Element::ProgressValue), "0% complete");
      // The bar starts at 2 although the text says 0%: the first sliver is not a reported
      // percentage, so the two are checked apart.
      EXPECT_NEAR(win.progress(), 2.0, 1e-6);
      EXPECT_TRUE(win.isVisible(Element::ProgressBar));
      EXPECT_FALSE(win.isVisible(Element::QuitButton));
      EXPECT_FALSE(win.isVisible(Element::RetryButton));
      EXPECT_FALSE(win.isVisible(Element::Hyperlink));
      EXPECT_FALSE(win.isVisible(Element::ErrorMessageLabel));
      EXPECT_FALSE(win.closeBoxEnabled());
      EXPECT_EQ(win.text(Element::QuitButton), "Cancel");
      EXPECT_EQ(win.mnemonicKey(Element::QuitButton), unsigned('c'));
      // At scale 1 the 48-point icon is 48 pixels (scale_test holds scale 2).
      EXPECT_EQ(win.scaleFactor(), 1);
      EXPECT_EQ(win.imagePixelWidth(Element::AlertIcon), 48);
    });
    // The floating level: the window asks the window manager to keep it above others.
    unsigned long xid = w.onMain([&] { return w.win().xid(); });
    // xprop asks the X server as an outside client, so this sees what a window manager would see
    // and not what the toolkit believes it has set.
    platform::ToolRun prop = tool("/usr/bin/xprop", {"-id", std::to_string(xid), "_NET_WM_STATE"});
    EXPECT_NE(prop.output.find("_NET_WM_STATE_ABOVE"), std::string::npos) << prop.output;
    // The taskbar and the window switcher show the bundle's icon, not a generic one.
    platform::ToolRun icon = tool("/usr/bin/xprop", {"-id", std::to_string(xid), "_NET_WM_ICON"});
    // The property dump draws the whole icon as text, so a failure prints just its first 200
    // characters.
    EXPECT_NE(icon.output.find("Icon (64 x 64)"), std::string::npos) << icon.output.substr(0, 200);

    // One that disables it leaves it hidden.
    w.mediator.enableProgressScreen("Installing Nimbrel desktop", false);
    // The button has not been shown yet in this run, and disabling quit does not bring it up.
    w.onMain([&] {
      EXPECT_FALSE(w.win().isVisible(Element::QuitButton));
      EXPECT_FALSE(w.win().closeBoxEnabled());
    });
    // A progress screen that enables quit shows it: the user can cancel the download.
    w.mediator.enableProgressScreen("Downloading Nimbrel desktop", true);
    w.onMain([&] {
      EXPECT_EQ(w.win().text(Element::PctLabel), "Downloading Nimbrel desktop");
      EXPECT_TRUE(w.win().isVisible(Element::QuitButton));
      EXPECT_TRUE(w.win().isEnabled(Element::QuitButton));
      EXPECT_TRUE(w.win().closeBoxEnabled());
    });
    // An empty title keeps the one shown.
    w.mediator.enableProgressScreen("", false);
    w.onMain([&] {
      EXPECT_EQ(w.win().text(Element::PctLabel), "Downloading Nimbrel desktop");
      // Compare the first progress screen above: once the button has been shown, disabling quit
      // greys it out but leaves it in place. What `false` looks like therefore depends on what
      // came before.
      EXPECT_FALSE(w.win().isEnabled(Element::QuitButton));
      EXPECT_TRUE(w.win().isVisible(Element::QuitButton));
      EXPECT_FALSE(w.win().closeBoxEnabled());
    });
    w.mediator.enableQuitButton(true);

    // The text drops the fraction: 42.2 reads 42%. The update is not waited for by the caller,
    // hence the polling.
    w.mediator.updateProgressPercent(42.2f);
    ASSERT_TRUE(
        w.waitMain([](auto& win) { return win.text(Element::ProgressValue) == "42% complete"; }));
    // 99.6 is cut to 99, not rounded up to 100, while the bar keeps the fraction and stands at
    // 99.6.
    w.mediator.updateProgressPercent(99.6f);
    ASSERT_TRUE(
        w.waitMain([](auto& win) { return win.text(Element::ProgressValue) == "99% complete"; }));
    EXPECT_NEAR(w.onMain([&] { return w.win().progress(); }), 99.6, 1e-3);
    // The bar may fill up, but the text stops at 99%, and lastPercent holds that capped number,
    // 99, rather than 100.
    w.mediator.updateProgressPercent(100.0f);
    ASSERT_TRUE(w.waitMain([](auto& win) { return win.progress() > 99.99; }));
    EXPECT_EQ(w.onMain([&] { return w.win().text(Element::ProgressValue); }), "99% complete");
    EXPECT_EQ(w.mediator.lastPercent, 99);
    // Neither a NaN nor a hugely negative value may leave the bar stuck or out of range: after
    // both it rests at 0, and the 57 that follows is shown normally.
    w.mediator.updateProgressPercent(std::numeric_limits<float>::quiet_NaN());
    w.mediator.updateProgressPercent(-1e9f);
    ASSERT_TRUE(w.waitMain([](auto& win) { return win.progress() < 0.01; }));
    // Brings the window to a fixed percentage, so that the golden picture does not depend on the
    // odd values above.
    w.mediator.updateProgressPercent(57.0f);
    ASSERT_TRUE(
        w.waitMain([](auto& win) { return win.text(Element::ProgressValue) == "57% complete"; }));
    w.expectScreen("progress");
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(w.destroyed);
}

// 42.2, 42.9 and 42.5 all cut to 42. The first sets the text, and the others must leave it alone
// because lastPercent already holds 42.
TEST(Screens, PercentTextChangesOncePerWholePercent) {
  WindowRun w;
  w.run([](WindowRun& w) {
    std::vector<std::string> seen;
    w.mediator.updateProgressPercent(42.2f);
    w.mediator.updateProgressPercent(42.9f);
    // A waited call queues behind both updates, so both have run when it returns.
    w.onMain([&] {});
    EXPECT_EQ(w.mediator.lastPercent, 42);
    // Writing "42% complete" again would look the same as not writing it. Planting a different
    // text makes a needless rewrite visible, since it would wipe out the marker.
    w.onMain([&] { w.win().setText(Element::ProgressValue, "marker"); });
    w.mediator.updateProgressPercent(42.5f);
    // Lets the 42.5 update run before the text is read; otherwise the marker could still be there
    // just because the update was late.
    w.onMain([&] {});
    EXPECT_EQ(w.onMain([&] { return w.win().text(Element::ProgressValue); }), "marker");
  });
}

// One row is one screen. The name doubles as the name of the golden picture, so renaming a row
// means renaming its picture.
struct ErrorScreenCase {
  const char* name;
  bool warning;
  bool flag;  // retry on the warning screen, the link on the fatal one
};

// Each row gets a fresh window, so button visibility and focus cannot leak from one screen into
// the next.
TEST(Screens, WarningAndFatalScreens) {
  const ErrorScreenCase cases[] = {
      {"warning_retry", true, true},
      {"warning", true, false},
      {"fatal_link", false, true},
      {"fatal", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRun w;
    w.run([&c](WindowRun& w) {
      // The retry button keeps its state on the fatal screen: show it first to see that.
      if (!c.warning) w.controller()->showButton2(false);
      if (c.warning) {
        w.mediator.enableWarningErrorScreen(kLongMessage, c.flag);
      } else {
        w.mediator.enableFatalErrorScreen(kLongMessage, c.flag);
      }
      // The error screens are larger than the progress screen, 550 by 160 against 439 by 123.
      // Waiting for the new size keeps the focus checks and the picture from running on a window
      // still being resized.
      ASSERT_TRUE(w.waitSize(550, 160));
      w.onMain([&] {
        auto& win = w.win();
        EXPECT_EQ(win.text(Element::PctLabel), "We've encountered the following issues");
        // The exact comparison also proves that a message of this length reaches the label uncut.
        EXPECT_EQ(win.text(Element::ErrorMessageLabel), kLongMessage);
        EXPECT_TRUE(win.isVisible(Element::ErrorMessageLabel));
        EXPECT_TRUE(win.isVisible(Element::InfoIcon));
        EXPECT_FALSE(win.isVisible(Element::ProgressBar));
        EXPECT_FALSE(win.isVisible(Element::ProgressValue));
        EXPECT_TRUE(win.isVisible(Element::QuitButton));
        EXPECT_TRUE(win.isEnabled(Element::QuitButton));
        if (c.warning) {
          EXPECT_EQ(win.isVisible(Element::RetryButton), c.flag);
          EXPECT_TRUE(win.closeBoxEnabled());
          EXPECT_FALSE(win.isVisible(Element::Hyperlink));
          // Focus goes to Retry when it is offered and to the quit button otherwise. The Tab and
          // Return cases in KeyboardOnly start from this focus.
          EXPECT_TRUE(win.hasFocus(c.flag ? Element::RetryButton : Element::QuitButton));
          EXPECT_EQ(win.text(Element::RetryButton), "Retry");
        } else {
          // showButton2(false) ran before this screen, and the button is expected hidden.
          // CompleteFatalScreen covers the opposite start, with showButton2(true) and the button
          // still visible.
          EXPECT_FALSE(win.isVisible(Element::RetryButton));
          EXPECT_EQ(win.isVisible(Element::Hyperlink), c.flag);
          EXPECT_TRUE(win.hasFocus(Element::QuitButton));
          EXPECT_EQ(win.text(Element::Hyperlink), "Customer support website");
          EXPECT_EQ(win.linkTarget(), "https://support.example.com/installer-errors");
        }
      });
      w.expectScreen(c.name);
      // Back to progress: the normal size and no error parts.
      w.mediator.enableProgressScreen("Installing Nimbrel desktop", true);
      // The way back matters as much: a label, button or link left over from the error screen
      // would show up on the progress screen, and so would the larger size.
      ASSERT_TRUE(w.waitSize(439, 123));
      w.onMain([&] {
        EXPECT_FALSE(w.win().isVisible(Element::ErrorMessageLabel));
        EXPECT_FALSE(w.win().isVisible(Element::RetryButton));
        EXPECT_FALSE(w.win().isVisible(Element::Hyperlink));
        EXPECT_TRUE(w.win().isVisible(Element::ProgressBar));
      });
    });
  }
}

// This overload takes its own title after the message, and the quit button reads "Close" in place
// of "Cancel". It is called on the controller, not through the mediator.
TEST(Screens, CompleteFatalScreen) {
  WindowRun w;
  w.run([](WindowRun& w) {
    // Puts the retry button in view beforehand, so that the check below can tell whether the fatal
    // screen touches it.
    w.controller()->showButton2(true);
    w.controller()->enableFatalErrorScreen("Nimbrel desktop failed to install. (Error code: 5)",
                                           "Installation failed", true);
    ASSERT_TRUE(w.waitSize(550, 160));
    w.onMain([&] {
      EXPECT_EQ(w.win().text(Element::QuitButton), "Close");
      EXPECT_EQ(w.win().text(Element::PctLabel), "Installation failed");
      EXPECT_TRUE(w.win().isVisible(Element::Hyperlink));
      // The retry button keeps the visibility it had.
      EXPECT_TRUE(w.win().isVisible(Element::RetryButton));
    });
    // Hides the retry button again before the picture is taken, so the golden picture shows the
    // screen without it.
    w.controller()->showButton2(false);
    w.expectScreen("complete_fatal");
  });
}

TEST(Screens, InvalidUtf8IsRepairedNotBlanked) {
  WindowRun w;
  w.run([](WindowRun& w) {
    // Three bytes here are not valid UTF-8: 0xff and 0xfe cannot occur at all, and 0xc3 opens a
    // two-byte character that the string ends before finishing. Each becomes one U+FFFD, the bytes
    // ef bf bd, and the readable text around them survives.
    w.mediator.updateProgressTitle("Bad \xff\xfe text \xc3");
    std::string shown = w.onMain([&] { return w.win().text(Element::PctLabel); });
    EXPECT_EQ(shown, "Bad \xef\xbf\xbd\xef\xbf\xbd text \xef\xbf\xbd");
  });
}

TEST(Screens, CancelThenYesConfirmsTheQuit) {
  WindowRun w;
  w.run([](WindowRun& w) {
    // The quit button starts out hidden, so it has to be enabled before it can be clicked.
    w.mediator.enableQuitButton(true);
    // Cancel on the window is a close request; the workflow answers it with the quit alert.
    w.click(Element::QuitButton);
    ASSERT_TRUE(waitFor([&] { return w.session.userEvent == kUserEventClose; }));
    // The test now plays the workflow: it marks the session as waiting before it raises the alert.
    // Doing this afterwards could overwrite the user's answer.
    w.session.userEvent = kUserEventBlocked;
    // The call blocks until the alert is answered, so it needs a thread of its own while the
    // script inspects the alert and presses the button.
    Background ask(w, [&] { w.mediator.showConfirmatinoDialogForQuit(); });
    ASSERT_TRUE(w.waitMain([](auto& win) { return win.alertUp(); }));
    w.onMain([&] {
      EXPECT_EQ(w.win().alertText(), "Tovin Installer\nAre you sure you want to cancel?");
      EXPECT_EQ(w.win().alertButtonLabel(true), "Yes");
      EXPECT_EQ(w.win().alertButtonLabel(false), "No");
      // `true` selects the affirmative button. It holds the focus, which is why Return alone
      // confirms the quit in KeyboardOnly.
      EXPECT_TRUE(w.win().alertButtonFocused(true));
    });
    // Progress still moves while the alert is up.
    w.mediator.updateProgressPercent(63.0f);
    ASSERT_TRUE(
        w.waitMain([](auto& win) { return win.text(Element::ProgressValue) == "63% complete"; }));
    w.expectScreen("quit_alert", Element::Window, true);
    // Neither the progress update nor taking the picture may answer the alert: the asking call is
    // still blocked and the session still says so.
    EXPECT_FALSE(ask.returned);
    EXPECT_EQ(w.session.userEvent, kUserEventBlocked);

    platform::Rect yes;
    // The alert can be up before its buttons are laid out, so a width of 1 or less counts as not
    // ready. The last rectangle read stays in `yes` for the click.
    ASSERT_TRUE(waitFor([&] {
      yes = w.onMain([&] { return w.win().alertButtonRect(true); });
      return yes.width > 1;
    }));
    // Aims at the middle of the button: with x 100 and width 80 the pointer goes to 140.
    xdotool({"mousemove", std::to_string(yes.x + yes.width / 2),
             std::to_string(yes.y + yes.height / 2), "click", "1"});
    ASSERT_TRUE(waitFor([&] { return ask.returned.load(); }));
    // The answer is in the session by the time the waiting call returns.
    EXPECT_EQ(w.session.userEvent, kUserEventQuitConfirmed);
    EXPECT_TRUE(w.session.quitConfirmed);
    EXPECT_FALSE(w.onMain([&] { return w.win().alertUp(); }));
  });
}

TEST(Screens, QuitButtonByMouseRaisesClose) {
  WindowRun w;
  w.run([](WindowRun& w) {
    w.mediator.enableQuitButton(true);
    w.click(Element::QuitButton);
    ASSERT_TRUE(waitFor([&] { return w.session.userEvent == kUserEventClose; }));
    // A close asked for by the user carries no reason; the event alone tells the workflow about
    // it.
    EXPECT_EQ(w.session.closeReason.load(), nullptr);
  });
}

TEST(Screens, UpdateAlert) {
  WindowRun w;
  // Set before the run to something other than the expected result, so that the change made by the
  // answer can be seen.
  w.session.workflowState = StartInstall;
  w.run([](WindowRun& w) {
    Background ask(w, [&] { w.controller()->showUpdateDialog(); });
    ASSERT_TRUE(w.waitMain([](auto& win) { return win.alertUp(); }));
    w.onMain([&] {
      EXPECT_EQ(w.win().alertText(),
                "Tovin Installer\nA new version of Nimbrel desktop is available.Update now?");
      EXPECT_EQ(w.win().alertButtonLabel(true), "Update");
      EXPECT_EQ(w.win().alertButtonLabel(false), "Later");
    });
    w.expectScreen("update_alert", Element::Window, true);
    unsigned long xid = w.onMain([&] { return w.win().alertXid(); });
    // With --sync, xdotool returns once the focus has moved. A key sent earlier could land in
    // another window.
    xdotool({"windowfocus", "--sync", std::to_string(xid)});
    xdotool({"key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(waitFor([&] { return ask.returned.load(); }));
    // Escape counts as "Later". This alert reports its answer by moving the workflow state, unlike
    // the quit alert, which writes userEvent.
    EXPECT_EQ(w.session.workflowState, LaunchKivOrHxa);
  });
}

TEST(Screens, ProxySheetWritesCredentials) {
  WindowRun w;
  w.run([](WindowRun& w) {
    Background ask(w, [&] {
      // The arguments must not show up anywhere: the sheet uses its own texts, and the user name
      // typed below comes out as exactly "alice", so the field was not filled in beforehand.
      w.mediator.showProxyDialog("ignored title", "ignored user", "ignored password");
    });
    ASSERT_TRUE(w.waitMain([](auto& win) { return win.isVisible(Element::Sheet); }));
    w.onMain([&] {
      auto& win = w.win();
      EXPECT_EQ(win.text(Element::SheetPrompt),
                "Please provide your proxy server username and password");
      EXPECT_EQ(win.text(Element::SheetUsernameLabel), "Username");
      EXPECT_EQ(win.text(Element::SheetPasswordLabel), "Password");
      // The name that assistive technology reads for each field comes from its label, so the link
      // between the two is checked as well as the text.
      EXPECT_EQ(win.labelledBy(Element::SheetUsernameText), "Username");
      EXPECT_EQ(win.labelledBy(Element::SheetPasswordText), "Password");
      EXPECT_TRUE(win.textHidden(Element::SheetPasswordText));
      EXPECT_FALSE(win.textHidden(Element::SheetUsernameText));
      EXPECT_EQ(win.text(Element::RememberCheckBox), "Remember my credentials");
      EXPECT_FALSE(win.isChecked(Element::RememberCheckBox));
      EXPECT_EQ(win.text(Element::SheetSubmitButton), "Continue");
      EXPECT_EQ(win.text(Element::SheetCancelButton), "Cancel");
      EXPECT_TRUE(win.hasFocus(Element::SheetUsernameText));
    });
    w.expectScreen("proxy_sheet", Element::Sheet);
    EXPECT_FALSE(ask.returned);

    unsigned long xid = w.onMain([&] { return w.win().sheetXid(); });
    xdotool({"windowfocus", "--sync", std::to_string(xid)});
    // The user name field already has the focus, so typing starts there and Tab moves on to the
    // password. The space in the password shows that it is neither trimmed nor split.
    xdotool({"type", "--delay", "20", "alice"});
    xdotool({"key", "--clearmodifiers", "Tab"});
    xdotool({"type", "--delay", "20", "s3cr et"});
    // Waits for the last character to arrive. Clicking the check box earlier would take the focus
    // away and the remaining keys would miss the field.
    ASSERT_TRUE(
        w.waitMain([](auto& win) { return win.text(Element::SheetPasswordText) == "s3cr et"; }));
    w.click(Element::RememberCheckBox, 8);
    // The choice is written as soon as the box is ticked, without waiting for the sheet to be
    // submitted.
    ASSERT_TRUE(waitFor([&] { return w.session.rememberCredentials.load(); }));
    EXPECT_EQ(w.session.userEvent, kUserEventNone);  // the box is not an answer
    // Enter submits from the password field.
    w.click(Element::SheetPasswordText, 10);
    xdotool({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(waitFor([&] { return ask.returned.load(); }));
    // Read after the blocking call has returned: by then the event and both credentials must be in
    // the session, since the workflow reads them next.
    EXPECT_EQ(w.session.userEvent, kUserEventProxyCredentialsSubmitted);
    EXPECT_EQ(w.session.getProxyUserName(), "alice");
    EXPECT_EQ(w.session.getProxyPassword(), "s3cr et");
    EXPECT_FALSE(w.onMain([&] { return w.win().isVisible(Element::Sheet); }));
  });
}

struct KeyCase {
  const char* name;
  std::function<void(WindowRun&)> setUp;  // shows the screen; may start a dialog
  bool dialog;                            // the keys go to the alert or the sheet
  std::vector<std::string> keys;
  int userEvent;
};

// Every row runs in a new window with a new session, so an event left by one key sequence cannot
// satisfy the wait of another.
TEST(Screens, KeyboardOnly) {
  const KeyCase cases[] = {
      {"alt+r on the warning screen",
       [](WindowRun& w) { w.mediator.enableWarningErrorScreen("w", true); },
       false,
       {"alt+r"},
       kUserEventRetry},
      {"tab from retry to cancel, enter",
       [](WindowRun& w) { w.mediator.enableWarningErrorScreen("w", true); },
       false,
       {"Tab", "Return"},
       kUserEventClose},
      {"enter on the fatal screen",
       [](WindowRun& w) { w.mediator.enableFatalErrorScreen("f", true); },
       false,
       {"Return"},
       kUserEventClose},
      {"enter on the quit alert",
       [](WindowRun& w) { w.mediator.showConfirmatinoDialogForQuit(); },
       true,
       {"Return"},
       kUserEventQuitConfirmed},
      {"escape on the quit alert",
       [](WindowRun& w) { w.mediator.showConfirmatinoDialogForQuit(); },
       true,
       {"Escape"},
       kUserEventQuitDeclined},
      {"alt+n on the quit alert",
       [](WindowRun& w) { w.mediator.showConfirmatinoDialogForQuit(); },
       true,
       {"alt+n"},
       kUserEventQuitDeclined},
      {"escape on the progress window",
       [](WindowRun& w) { w.mediator.enableProgressScreen("Downloading Nimbrel desktop", true); },
       false,
       {"Escape"},
       kUserEventClose},
      {"escape on the sheet",
       [](WindowRun& w) { w.mediator.showProxyDialog("", "", ""); },
       true,
       {"Escape"},
       kUserEventProxyDialogCancelled},
      {"enter on the sheet",
       [](WindowRun& w) { w.mediator.showProxyDialog("", "", ""); },
       true,
       {"Return"},
       kUserEventProxyCredentialsSubmitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRun w;
    w.run([&c](WindowRun& w) {
      // For a dialog row setUp blocks until the keys answer it; for a plain screen it returns as
      // soon as the screen is shown. Running both on a second thread lets one script handle them.
      Background screen(w, [&] { c.setUp(w); });
      unsigned long xid = 0;
      // The two kinds need opposite waits. A dialog row is ready when the dialog is up, with setUp
      // still blocked; a screen row is ready when setUp has returned.
      if (c.dialog) {
        ASSERT_TRUE(w.waitMain([](auto& win) { return win.dialogUp(); }));
        xid = w.onMain([&] { return w.win().alertUp() ? w.win().alertXid() : w.win().sheetXid(); });
      } else {
        ASSERT_TRUE(waitFor([&] { return screen.returned.load(); }));
        xid = w.onMain([&] { return w.win().xid(); });
      }
      // Keys go to a window only once it is on the screen.
      ASSERT_TRUE(w.waitMain([](auto& win) {
        // Checks the same window that will receive the keys: the alert first, then the sheet, then
        // the main window.
        if (win.alertUp()) return win.alertRect().width > 1;
        if (win.isVisible(Element::Sheet)) return win.screenRect(Element::Sheet).width > 1;
        return win.screenRect(Element::Window).width > 1;
      }));
      xdotool({"windowfocus", "--sync", std::to_string(xid)});
      // One xdotool run per key keeps the order: Tab has been sent before Return, so Return meets
      // the newly focused button.
      for (const auto& key : c.keys) xdotool({"key", "--clearmodifiers", key});
      ASSERT_TRUE(waitFor([&] { return w.session.userEvent == c.userEvent; }))
          << "userEvent " << w.session.userEvent;
      // Setting the event is not enough for a dialog: the thread that asked must be let go as
      // well.
      if (c.dialog) {
        ASSERT_TRUE(waitFor([&] { return screen.returned.load(); }));
      }
    });
  }
}

// Catches: Escape on the window that does nothing (it does what Cancel does), or that ends the
// run while Cancel cannot be pressed.
TEST(Screens, EscapeDoesWhatCancelDoes) {
  WindowRun w;
  w.run([](WindowRun& w) {
    // Quit is disabled here, so Escape has to be ignored to begin with.
    w.mediator.enableProgressScreen("Installing Nimbrel desktop", false);
    ASSERT_TRUE(w.waitMain([](auto& win) { return win.screenRect(Element::Window).width > 1; }));
    const std::string xid = std::to_string(w.onMain([&] { return w.win().xid(); }));
    xdotool({"windowfocus", "--sync", xid});
    xdotool({"key", "--clearmodifiers", "Escape"});
    // The key has reached the X server, but perhaps not the window. Handling the pending events
    // first keeps the next check from passing merely because Escape was still on its way.
    w.onMain([] { platform::drainPendingEvents(); });
    EXPECT_EQ(w.session.userEvent, kUserEventNone);
    w.mediator.enableQuitButton(true);
    xdotool({"windowfocus", "--sync", xid});
    xdotool({"key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(waitFor([&] { return w.session.userEvent == kUserEventClose; }));
    EXPECT_EQ(w.session.closeReason.load(), nullptr);
  });
}

// Catches: a window icon at 64 px only, which a desktop at twice the scale shows soft.
TEST(Screens, WindowIconAt64And128Pixels) {
  WindowRun w;
  w.run([](WindowRun& w) {
    std::vector<int> sizes = w.onMain([&] { return w.win().windowIconSizes(); });
    // The order in which the toolkit lists the icons does not matter, but the set must be exactly
    // these two sizes.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{64, 128}));
  });
}

TEST(Screens, CloseBoxRaisesCloseAndTheWindowStays) {
  WindowRun w;
  w.run([](WindowRun& w) {
    // While the close box is disabled a close request is not an action.
    w.onMain([&] { w.win().pressCloseBox(); });
    EXPECT_EQ(w.session.userEvent, kUserEventNone);
    w.mediator.enableQuitButton(true);
    w.onMain([&] { w.win().pressCloseBox(); });
    // No polling is needed here: pressCloseBox runs on the window's thread and onMain waits for
    // it, so the event is already set.
    EXPECT_EQ(w.session.userEvent, kUserEventClose);
    EXPECT_EQ(w.session.closeReason.load(), nullptr);
    // Whatever the close queued has run, however late the loop got to it.
    EXPECT_TRUE(w.onMain([&] {
      // Draining and looking happen in one call on the window's thread, so a hide queued by the
      // close request would have taken effect before visibility is read.
      platform::drainPendingEvents();
      return w.win().isVisible(Element::Window);
    }));
  });
}

struct RetryCase {
  int status;
  const char* title;
};

// Pressing Retry changes the title only when the last install status was 207; with 201 the error
// title stays. Either way the quit button stays in view but is disabled.
TEST(Screens, RetryShowsTheNetworkHintOnlyAfter207) {
  const RetryCase cases[] = {
      {207, "Please connect to internet, then try again."},
      {201, "We've encountered the following issues"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    WindowRun w;
    // The status has to be in place before Retry is pressed, because the title is chosen from it.
    w.session.lastInstallStatus = c.status;
    int code = w.run([&c](WindowRun& w) {
      w.mediator.enableWarningErrorScreen("The server is currently not responding.", true);
      ASSERT_TRUE(w.waitSize(550, 160));
      w.click(Element::RetryButton);
      ASSERT_TRUE(waitFor([&] { return w.session.userEvent == kUserEventRetry; }));
      w.onMain([&] {
        EXPECT_EQ(w.win().text(Element::PctLabel), c.title);
        EXPECT_TRUE(w.win().isVisible(Element::QuitButton));
        EXPECT_FALSE(w.win().isEnabled(Element::QuitButton));
      });
    });
    EXPECT_EQ(code, c.status);  // the exit code is read from the run
  }
}

TEST(Screens, SupportLinkOpensThroughTheConsoleUsersOpener) {
  WindowRun w;
  w.run([](WindowRun& w) {
    w.mediator.enableFatalErrorScreen("f", true);
    ASSERT_TRUE(w.waitSize(550, 160));
    w.click(Element::Hyperlink, 10);
    // The list is read on the window's thread, where the click is handled, so the check does not
    // race with the entry being added.
    ASSERT_TRUE(waitFor([&] { return w.onMain([&] { return !w.openedLinks.empty(); }); }));
    EXPECT_EQ(w.openedLinks.front(), "https://support.example.com/installer-errors");
  });
}

// The default opener runs xdg-open from PATH with the address as its one argument, as the
// console user and never as root: as root with nobody else at the screen nothing starts.
struct OpenerCase {
  const char* sudoUid;  // the elevation's console user; null: none
  bool expectStarted;
  uid_t expectedUid;
};

// As root there are two rows: with no console user nothing starts, and with SUDO_UID 65534 the
// opener runs under that id. Without root it runs under the test's own id.
TEST(Screens, DefaultOpenerRunsXdgOpenAsTheConsoleUser) {
  std::vector<OpenerCase> cases;
  if (geteuid() == 0) {
    cases = {{nullptr, false, 0}, {"65534", true, 65534}};
  } else {
    cases = {{nullptr, true, geteuid()}};
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sudoUid ? c.sudoUid : "no SUDO_UID");
    // A folder the console user can reach: the opener runs as that user.
    char dirTemplate[] = "/tmp/trell-opener-XXXXXX";
    // mkdtemp replaces the Xs in the array itself, so it must be writable, and creates a folder
    // that is private to its owner.
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    fs::path bin = dirTemplate;
    // When the test runs as root, the opener runs as 65534 and must be able to enter this folder
    // and create its record there.
    fs::permissions(bin, fs::perms::all);
    fs::path record = bin / "opened";
    {
      std::ofstream script(bin / "xdg-open");
      script << "#!/bin/sh\necho \"$(id -u) $#:$1\" > " << record.string() << ".tmp\nmv "
             << record.string() << ".tmp " << record.string() << "\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // Putting the folder first makes this script win over an xdg-open installed on the machine,
    // while the script's own `id` and `mv` are still found in the old path.
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    if (c.sudoUid) {
      setenv("SUDO_UID", c.sudoUid, 1);
    } else {
      unsetenv("SUDO_UID");
    }
    // Cleared so that a value inherited from the surrounding shell cannot name a different console
    // user.
    unsetenv("PKEXEC_UID");
    qartest::QarLogCapture log;
    WindowRun w;
    // Turns off the recording of links that the previous test relies on, so the click reaches the
    // default opener.
    w.recordLinks = false;
    w.run([&](WindowRun& w) {
      w.mediator.enableFatalErrorScreen("f", true);
      ASSERT_TRUE(w.waitSize(550, 160));
      w.click(Element::Hyperlink, 10);
      if (c.expectStarted) {
        ASSERT_TRUE(waitFor([&] { return fs::exists(record); }));
        EXPECT_EQ(
            trelltest::readAll(record),
            std::to_string(c.expectedUid) + " 1:https://support.example.com/installer-errors\n");
      } else {
        // The refusal is logged only on the path that starts nothing: once it is there, the
        // click has been handled and no opener can still come.
        ASSERT_TRUE(waitFor([&] { return log.has("Could not open the support link"); }));
        EXPECT_FALSE(fs::exists(record)) << trelltest::readAll(record);
      }
    });
    // Still reached when a check inside the script fails, because that leaves just the script. The
    // next row and later tests must not inherit this PATH or SUDO_UID.
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("SUDO_UID");
    fs::remove_all(bin);
  }
}

struct OpenDialogCase {
  const char* name;
  std::function<void(window::AppController&)> show;
  int userEvent;
};

TEST(Screens, DialogStillUpAtCloseGetsItsNegativeAnswer) {
  const OpenDialogCase cases[] = {
      {"quit alert", [](window::AppController& c) { c.showConfirmatinoDialogForQuit(); },
       kUserEventQuitDeclined},
      {"sheet", [](window::AppController& c) { c.showProxyDialog("", "", ""); },
       kUserEventProxyDialogCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRun w;
    std::atomic<bool> returned{false};
    std::thread asker;
    // The asking thread is joined here, while the window object and the flag it uses still exist.
    // Destroying a thread that is still joinable would end the whole program.
    w.onDestroy = [&] {
      if (asker.joinable()) asker.join();
    };
    // The script closes the window itself with the dialog up, which is the situation under test.
    w.closeAtEnd = false;
    w.run([&](WindowRun& w) {
      asker = std::thread([&] {
        c.show(*w.controller());
        returned = true;
      });
      ASSERT_TRUE(w.waitMain([](auto& win) { return win.dialogUp(); }));
      w.mediator.closeUI();
      // Closing must release the blocked caller; a dialog that vanished without an answer would
      // leave the workflow waiting for good.
      EXPECT_TRUE(waitFor([&] { return returned.load(); }));
    });
    EXPECT_TRUE(returned);
    // Closing counts as the cautious answer: the quit is declined, or the proxy dialog is
    // cancelled.
    EXPECT_EQ(w.session.userEvent, c.userEvent);
  }
}

}  // namespace

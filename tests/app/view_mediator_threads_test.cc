// The mediator's forwarding to the window controller, with and without a window.
#include <gtest/gtest.h>

#include <thread>

#include "tests/app/workflow_fixture.h"

namespace {

// Each case gets its own session with a recording controller already registered, so a case that
// wants none has to clear the pointer first. The controller keeps the session's address, which is
// why the session is declared before it.
class ViewMediatorTest : public ::testing::Test {
 protected:
  ViewMediatorTest() : controller(&session) {}
  void SetUp() override {
    view.wire(&session, &session.utils, &session.viewHandles);
    session.viewHandles.controller = &controller;
  }
  // The order matters: the cases compare the recorded calls as an exact list, so a call added or
  // moved here changes what they must expect.
  void callEverything() {
    view.enableQuitButton(true);
    view.updateProgressTitle("T");
    view.enableFatalErrorScreen("F", true);
    view.enableWarningErrorScreen("W", true);
    view.enableProgressScreen("P", false);
    view.updateProgressPercent(42.0f);
    view.showProxyDialog("title", "user", "pass");
    view.showConfirmatinoDialogForQuit();
    view.closeUI();
  }

  QarSessionProxy session;
  ViewMediator view;
  trelltest::RecordingController controller;
};

TEST_F(ViewMediatorTest, WindowedRunForwardsEveryOperation) {
  controller.quitAnswer = 0;
  callEverything();
  EXPECT_EQ(
      controller.calls(),
      (std::vector<std::string>{"enableQuitButton 1", "title T", "fatal F link", "warning W retry",
                                "progress P", "percent 42.0", "proxy title|user|pass",
                                "showConfirmatinoDialogForQuit", "closeUI"}));
}

// Silent drops the six updates to the screens and the quit button. Both dialogs and the close
// still go through, in their original order.
TEST_F(ViewMediatorTest, SilentRunForwardsOnlyCloseAndTheDialogs) {
  session.silent = true;
  controller.quitAnswer = 0;
  callEverything();
  EXPECT_EQ(controller.calls(),
            (std::vector<std::string>{"proxy title|user|pass", "showConfirmatinoDialogForQuit",
                                      "closeUI"}));
}

// The recorder still exists but is no longer registered, so its empty list proves that nothing
// reached it. The second mediator goes one step further and has no session at all.
TEST_F(ViewMediatorTest, WithoutAControllerNothingHappens) {
  session.viewHandles.controller = nullptr;
  callEverything();
  EXPECT_TRUE(controller.calls().empty());
  ViewMediator unwired;
  unwired.updateProgressTitle("x");
  unwired.closeUI();
  EXPECT_EQ(unwired.isUIUp(), 0);
}

// The value is read from the handles at each call. A registered controller alone does not make the
// window count as up.
TEST_F(ViewMediatorTest, UiUpIsTheHandlesWord) {
  EXPECT_EQ(view.isUIUp(), 0);
  session.viewHandles.uiUp = 1;
  EXPECT_EQ(view.isUIUp(), 1);
}

// A controller registered while another thread already uses the mediator.
TEST_F(ViewMediatorTest, ControllerRegisteredLateIsSeenByOtherThreads) {
  // SetUp has already registered the controller, so it is taken away before the worker starts.
  session.viewHandles.controller = nullptr;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) view.updateProgressTitle("late");
  });
  session.viewHandles.controller = &controller;
  // A check that lets the test go on, because the worker must be stopped and joined even on
  // failure: destroying a running std::thread ends the process.
  EXPECT_TRUE(trelltest::eventually([&] { return controller.count("title late") > 0; }));
  stop = true;
  worker.join();
}

TEST_F(ViewMediatorTest, QuitDialogBlocksTheCallerUntilAnswered) {
  controller.holdDialog = true;
  controller.quitAnswer = kUserEventQuitDeclined;
  session.userEvent = kUserEventBlocked;
  std::atomic<bool> returned{false};
  std::atomic<int> eventAtReturn{-1};
  std::thread workflow([&] {
    view.showConfirmatinoDialogForQuit();
    // Copied on the calling thread straight after the call. A look at the session after the join
    // could not tell whether the answer was there in time.
    eventAtReturn = session.userEvent.load();
    returned = true;
  });
  ASSERT_TRUE(controller.waitForDialog());
  EXPECT_FALSE(returned);
  // While the dialog is open the preset event must still stand, so no answer is written early.
  EXPECT_EQ(session.userEvent, kUserEventBlocked);
  controller.answerDialog();
  workflow.join();
  EXPECT_TRUE(returned);
  // The answer is in the session by the time the call returns.
  EXPECT_EQ(eventAtReturn, kUserEventQuitDeclined);
}

}  // namespace

// The window's event sink: what each user action leaves in the session for the workflow.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/view_mediator.h"

namespace {

// The mediator is given pointers into the session beside it. The session is declared first, so it
// is built before the mediator and destroyed after it.
struct Fixture {
  QarSessionProxy session;
  ViewMediator mediator;
  Fixture() { mediator.wire(&session, &session.utils, &session.viewHandles); }
};

// A user action and the two session values expected once it has run.
struct EventCase {
  const char* name;
  std::function<void(ViewMediator&)> act;
  int userEvent;
  int workflowState;
};

TEST(ViewMediatorEvents, EachOperationWritesItsWord) {
  const EventCase cases[] = {
      {"close", [](ViewMediator& m) { m.requestClose(false); }, kUserEventClose, StartInstall},
      {"submit", [](ViewMediator& m) { m.submitProxyCredentials("u", "p"); },
       kUserEventProxyCredentialsSubmitted, StartInstall},
      {"cancel sheet", [](ViewMediator& m) { m.cancelProxyDialog(); },
       kUserEventProxyDialogCancelled, StartInstall},
      {"retry", [](ViewMediator& m) { m.retry(); }, kUserEventRetry, StartInstall},
      {"confirm", [](ViewMediator& m) { m.confirmQuit(); }, kUserEventQuitConfirmed, StartInstall},
      {"decline", [](ViewMediator& m) { m.declineQuit(); }, kUserEventQuitDeclined, StartInstall},
      // The update alert answers straight into the state, not as an event.
      {"update now", [](ViewMediator& m) { m.updateNow(); }, kUserEventBlocked, LaunchKivHelper},
      {"update later", [](ViewMediator& m) { m.updateLater(); }, kUserEventBlocked, LaunchKivOrHxa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.session.userEvent = kUserEventBlocked;  // a pending event is overwritten, never merged
    // A known starting state shows which actions move it. The two update answers change the state
    // and leave the preset kUserEventBlocked alone; the other actions do the reverse.
    f.session.workflowState = StartInstall;
    c.act(f.mediator);
    EXPECT_EQ(f.session.userEvent, c.userEvent);
    EXPECT_EQ(f.session.workflowState, c.workflowState);
  }
}

// The argument tells a close from the taskbar (true) from one by the button (false). The button
// records the event but no reason, so the pointer stays null.
TEST(ViewMediatorEvents, QuitButtonLeavesCloseReasonUnset) {
  Fixture f;
  f.mediator.requestClose(false);
  EXPECT_EQ(f.session.userEvent, kUserEventClose);
  EXPECT_EQ(f.session.closeReason.load(), nullptr);
}

// The reason is written once and kept: a later close by the button sends its event but does not
// clear the text.
TEST(ViewMediatorEvents, CloseFromTaskbarSetsTheReasonForGood) {
  Fixture f;
  f.mediator.requestClose(true);
  ASSERT_NE(f.session.closeReason.load(), nullptr);
  EXPECT_STREQ(f.session.closeReason.load(), "CloseFromTaskbar");
  f.mediator.requestClose(false);
  EXPECT_STREQ(f.session.closeReason.load(), "CloseFromTaskbar");
}

// There is one slot for the credentials and no queue. Name and password are replaced together, so
// the workflow never sees the first name with the second password once both calls have returned.
TEST(ViewMediatorEvents, SecondSubmitReplacesTheFirst) {
  Fixture f;
  f.mediator.submitProxyCredentials("first", "one");
  f.mediator.submitProxyCredentials("second", "two");
  EXPECT_EQ(f.session.getProxyUserName(), "second");
  EXPECT_EQ(f.session.getProxyPassword(), "two");
  EXPECT_EQ(f.session.userEvent, kUserEventProxyCredentialsSubmitted);
}

TEST(ViewMediatorEvents, DeclineKeepsQuitConfirmed) {
  // Both starting values are tried, because a single one would miss a decline that sets the flag
  // or one that clears it.
  for (bool before : {false, true}) {
    Fixture f;
    f.session.quitConfirmed = before;
    f.mediator.declineQuit();
    EXPECT_EQ(f.session.userEvent, kUserEventQuitDeclined);
    EXPECT_EQ(f.session.quitConfirmed, before);
  }
  Fixture f;
  // Confirming sets a lasting flag besides the event. Declining afterwards replaces the event but
  // leaves the flag, so the two can disagree.
  f.mediator.confirmQuit();
  EXPECT_TRUE(f.session.quitConfirmed);
  f.mediator.declineQuit();
  EXPECT_TRUE(f.session.quitConfirmed);  // never cleared here
}

TEST(ViewMediatorEvents, RememberCredentialsFollowsTheCheckBox) {
  Fixture f;
  f.mediator.setRememberCredentials(true);
  EXPECT_TRUE(f.session.rememberCredentials);
  f.mediator.setRememberCredentials(false);
  EXPECT_FALSE(f.session.rememberCredentials);
  // The check box is a setting and not an event: the word stays at kUserEventNone, its value in a
  // new session, and nothing pending would be overwritten.
  EXPECT_EQ(f.session.userEvent, kUserEventNone);
}

// Without wire() the mediator has no session to write to. Each call must simply return, and the
// window counts as not up.
TEST(ViewMediatorEvents, UnwiredMediatorDoesNothing) {
  ViewMediator m;
  m.requestClose(true);
  m.submitProxyCredentials("u", "p");
  m.confirmQuit();
  m.updateNow();
  m.setRememberCredentials(true);
  EXPECT_EQ(m.isUIUp(), 0);
}

}  // namespace

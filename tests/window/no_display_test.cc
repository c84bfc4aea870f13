// Without a display a windowed run ends at once with -1 and says why on standard error; it
// never falls back to running without a window.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/qar_session_proxy.h"
#include "app/view_mediator.h"
#include "tests/window/session_events.h"
#include "window/app_controller.h"

namespace {

TEST(NoDisplay, WindowedRunExitsMinusOneWithAReason) {
  setenv("DISPLAY", ":2147483", 1);  // no such server
  unsetenv("WAYLAND_DISPLAY");
  QarSessionProxy session;
  ViewMediator mediator;
  mediator.wire(&session, &session.utils, &session.viewHandles);
  bool started = false, destroyed = false;
  wintest::MediatorEvents events(session, mediator);
  window::WindowedRun run = wintest::sessionRun(session, mediator, events);
  run.resourcesDir = "/nonexistent";
  run.startWorkflow = [&] { return started = true; };
  run.exitCode = [] { return 0; };
  run.destroyFacade = [&] { destroyed = true; };
  testing::internal::CaptureStderr();
  int code = window::runWindowedInstaller(run);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, -1);
  EXPECT_NE(err.find("Cannot show the installer window: cannot open display ':2147483'"),
            std::string::npos)
      << err;
  EXPECT_FALSE(started);
  EXPECT_TRUE(destroyed);
  QarViewController* registered = session.viewHandles.controller;
  EXPECT_EQ(registered, nullptr);
}

// With nothing to take the user's answers there is nothing to show: the same clear exit, never
// a crash.
TEST(NoDisplay, MissingSessionIsRefused) {
  window::WindowedRun run;
  run.resourcesDir = "/nonexistent";
  testing::internal::CaptureStderr();
  int code = window::runWindowedInstaller(run);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, -1);
  EXPECT_NE(err.find("Cannot "), std::string::npos) << err;
}

}  // namespace

// The desktop app's autostart entry (its LaunchAgent here).
#pragma once

#include <functional>
#include <string>

#include "platform/console_user.h"

// The desktop app's autostart entry: "com.tovin.TovinNimbrel.desktop" in the machine-wide
// autostart folder. Loading it removes, as the console user, that user's own override that
// disables it.
struct LaunchAgentSeams {
  // The console user; null: platform::consoleUser.
  std::function<bool(platform::ConsoleUser&)> consoleUser;
  // What removes the override as that user, with rm's arguments; empty: rm from the system
  // folders.
  std::string remover;
};
constexpr const char* kLaunchAgentStem = "com.tovin.TovinNimbrel";
void loadHxaLaunchAgent();
void loadHxaLaunchAgent(const LaunchAgentSeams& seams);

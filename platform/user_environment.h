// The whole environment of a program run as a user (process.h's spawnAsUser): built for that
// user from nothing, so that no variable a caller set for root (a preload, a GTK module, a
// locale naming a path) reaches a program of the user's. One builder for every such program:
// the window, the desktop app, the browser and the removal of the user's own file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/console_user.h"
#include "platform/process.h"

namespace platform {

// The display values as the user's session handed them over (`handedOver`, NAME=value: DISPLAY,
// XAUTHORITY, WAYLAND_DISPLAY), else our own; locale values that name no path; the window's look
// (GTK_THEME, GDK_SCALE) when it names no path; the user's HOME, USER and LOGNAME; the system
// PATH; the root prefix; in a sanitizer build the sanitizers' options. Nothing else of ours.
std::vector<std::string> userEnvironment(const ConsoleUser& user,
                                         const std::vector<std::string>& handedOver);

// A program of `user`'s as spawnAsUser starts it: that user's ids, their home as its working
// folder and userEnvironment's environment; its own group alone, its streams to /dev/null.
UserChild userChild(const ConsoleUser& user, const std::vector<std::string>& handedOver);

// A display value (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY) as `handedOver` names it, else our own;
// nothing when neither names it.
std::optional<std::string> displayValue(const char* name,
                                        const std::vector<std::string>& handedOver);

}  // namespace platform

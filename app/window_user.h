// Who runs the window, and with what of root's: the user whose display it is (never root on
// another user's), with an environment rebuilt from nothing. The installed desktop app, started
// as the console user, gets the same environment: a program of that user's takes nothing of
// root's but what is named here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/console_user.h"

// The window program's user: who it runs as, its groups and its whole environment.
struct WindowUser {
  platform::ConsoleUser user;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
};

// Decides whose display the window would open, from the display values the elevated start was
// handed (`handedOverDisplay`, NAME=value) or else our own, and who asked for elevation; false
// with `why` when that cannot be told, or the user is not known.
bool windowUser(const std::vector<std::string>& handedOverDisplay, WindowUser& out,
                std::string& why);

// The console user's program's whole environment: the display values as that user's session
// handed them over (`handedOver`, NAME=value), else our own; locale values that name no path;
// the window's look (GTK_THEME, GDK_SCALE) when it names no path; the user's HOME, USER and
// LOGNAME; the system PATH; the root prefix; in a sanitizer build the sanitizers' options.
// Nothing else of ours: no variable a caller set for root reaches it.
std::vector<std::string> windowEnvironment(const platform::ConsoleUser& user,
                                           const std::vector<std::string>& handedOver);

// Who runs the window: the user whose display it is (never root on another user's), with the
// environment a program of that user's gets (platform/user_environment.h), and the uid of the
// display's server the decision was made on, for the window to check at its own connection.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/console_user.h"

// The window program's user: who it runs as, its groups and its whole environment.
struct WindowUser {
  platform::ConsoleUser user;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
  // Whose server the display's sockets answered for at the decision (platform::displayServerUid).
  std::optional<uid_t> displayServer;
};

// Decides whose display the window would open, from the display values the elevated start was
// handed (`handedOverDisplay`, NAME=value) or else our own, and who asked for elevation; false
// with `why` when that cannot be told, or the user is not known.
bool windowUser(const std::vector<std::string>& handedOverDisplay, WindowUser& out,
                std::string& why);

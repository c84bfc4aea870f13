/*
 * Works out which user the window runs as and gathers what its process needs: groups, environment
 * and the uid of the display's server. The display's ownership is established first, since the
 * choice of user, the environment and the server uid all rest on it. The result is complete only
 * when true is returned.
 */
#include "app/window_user.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/root_prefix.h"
#include "platform/user_environment.h"

bool windowUser(const std::vector<std::string>& handedOverDisplay, WindowUser& out,
                std::string& why) {
  auto value = [&handedOverDisplay](const char* name) {
    return platform::displayValue(name, handedOverDisplay).value_or(std::string());
  };
  const char* home = std::getenv("HOME");
  const platform::DisplayOwnership owners =
      platform::displayOwnership(value("DISPLAY"), value("XAUTHORITY"), home ? home : "",
                                 platform::underRoot("/run/systemd/sessions"));
  uid_t uid = 0;
  std::string shown;
  if (!platform::windowUserUid(getuid(), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"), owners,
                               uid, shown, why))
    return false;
  if (!platform::lookUpUser(uid, out.user)) {
    why = "no user " + std::to_string(uid) + " to show it to";
    return false;
  }
  out.groups = platform::userGroups(out.user);
  // The window opens the display the decision was made on, spelt as decided.
  std::vector<std::string> display = handedOverDisplay;
  // Goes in front of the handed-over values, which may hold a DISPLAY of their own.
  if (!shown.empty()) display.insert(display.begin(), "DISPLAY=" + shown);
  out.environment = platform::userEnvironment(out.user, display);
  out.displayServer = platform::displayServerUid(owners);
  return true;
}

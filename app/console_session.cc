#include "app/console_session.h"

#include "platform/console_user.h"
#include "trellutils/file_utils.h"

bool getConsoleUserHomePath(std::string& path) {
  // The console user's home comes from the password database; nobody's effective uid changes.
  platform::ConsoleUser user;
  if (platform::consoleUser(user)) {
    path = user.home;
    return true;
  }
  return trell::FileUtils::FindFolder(trell::FileUtils::kUserDomain,
                                      trell::FileUtils::kHomeFolderType, path);
}

bool getMainScreenResolution(int& x, int& y) {
  x = 72;
  y = 72;
  return true;
}

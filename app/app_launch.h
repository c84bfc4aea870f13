// Starting the installed application at the end of a run, the applet input XML that tells it
// what to show, and the release of the installer's locks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "trellutils/logger.h"

class QarSessionProxy;
class WorkflowManager;

// The workflow manager's logger, which the launch and the release of the locks write to.
trell::Logger& launchLogger();

// What the launch needs beyond the session.
struct LaunchEnv {
  QarSessionProxy* session = nullptr;
  // The desktop app runs on this system; otherwise the manager application is started.
  bool desktopAppSupported = true;
  // The local Utilities folder.
  std::string utilitiesFolder;
  // Writes the installed-package information into the session; false when it cannot.
  std::function<bool()> queryInstalledPackages;
  // Starts the program detached as the console user; false when it did not start.
  std::function<bool(const std::string& path, const std::vector<std::string>& args)> launch;
};

// The launch kind of the session's product information and options (session's launchKind).
void decideLaunchKind(QarSessionProxy& session);

// Writes the applet input XML of the session's product information; true with its path. The
// session's path is used only when it is one the relaunch makes (see below); any other leaves
// the XML out, as a failed write does.
bool createQsmInputXml(QarSessionProxy& session, std::string& path);

// Whether `path` names a file directly inside `tempFolder` whose name is a UUID, as the relaunch
// passes it. A path the caller chose could make root create a file anywhere, for that caller.
bool isRelaunchInputXmlPath(const std::string& path, const std::string& tempFolder);
bool createQsmInputXmlFromProductXml(WorkflowManager* manager, std::string& path);

// The executable and argument list of the installed application.
void buildLaunchCommand(const LaunchEnv& env, std::string& path, std::vector<std::string>& args);

// Builds the command and launches it.
bool launchInstalledApplication(const LaunchEnv& env);

// Starts a program detached as the console user, never as root, with the environment the window
// gets (window_user.h), the display values the elevated start was handed included.
bool launchAsConsoleUser(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& handedOverDisplay = {});

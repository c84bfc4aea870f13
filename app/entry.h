// The installer's entry: one executable in three roles (launcher, user-level, elevated).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "app/desktop_app_launch.h"
#include "app/elevated_relaunch.h"
#include "app/launcher_semaphore.h"
#include "platform/console_user.h"
#include "trellutils/logger.h"

class QarSessionProxy;

struct EntrySeams {
  // The role: 0 is the elevated instance. Null: geteuid.
  std::function<uid_t()> effectiveUid;
  // Administrator rights for the relaunch. Null: the platform's (direct as root, else pkexec).
  Elevator* elevator = nullptr;
  // The console user for the LaunchAgent. Null: platform::consoleUser.
  std::function<bool(platform::ConsoleUser&)> consoleUser;
  // The application bundle (special folder 16) for the self-deletion. Null: FileUtils.
  std::function<void(std::string&)> bundlePath;
  // The desktop app's launch, product information, workflow ids and the launcher's wait.
  DesktopAppSeams desktopApp;
  // The launcher's semaphore, used when desktopApp.waitForSignal is null.
  LauncherWaitSeams semaphore;
  // The installed desktop app's version for the skip test. Null: the workflow manager's report.
  std::function<std::string()> installedDesktopAppVersion;
  // Runs the window until it ends the run and answers the exit code; it may destroy the facade
  // (the window's termination handler). Null: no window here, and a windowed run ends -1.
  std::function<int(int argc, const char** argv)> runWindow;
};

int qarMain(int argc, const char** argv, const EntrySeams& seams = EntrySeams{});

// "--mode=hxaLauncher" as the second element exactly.
bool isLauncherMode(int argc, const char* const* argv);
// "--mode=update" anywhere in the argument vector, the program path included.
bool isSelfDeletionRun(int argc, const char* const* argv);
// True when the installed desktop app is newer than this installer (Legacy mode only).
bool shouldLaunchQarAsHxaLauncher(QarSessionProxy& session, trell::AbstractLogger* logger,
                                  const std::function<std::string()>& installedVersion);
// Removes our own "*.app" bundle, the install-manager library beside it and, when then empty,
// the folder that held both. Anything else is left alone.
void deleteOwnCopy(const std::string& bundlePath, trell::AbstractLogger* logger);

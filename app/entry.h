// The installer's entry: one executable in three roles (launcher, user-level, elevated).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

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
  // Locale settings main already refused (handed over with a value that is not usable), for the
  // run's log.
  std::vector<std::string> droppedLocaleSettings;
  // The display values (NAME=value) main was handed for the console user's programs: they go to
  // the session, never into root's own environment.
  std::vector<std::string> handedOverDisplay;
};

int qarMain(int argc, const char** argv, const EntrySeams& seams = EntrySeams{});

// "--mode=hxaLauncher" as the second element exactly.
bool isLauncherMode(int argc, const char* const* argv);
// "--mode=update" anywhere in the argument vector, the program path included.
bool isSelfDeletionRun(int argc, const char* const* argv);
// True when the installed desktop app is newer than this installer (Legacy mode only).
bool shouldLaunchQarAsHxaLauncher(QarSessionProxy& session, trell::AbstractLogger* logger,
                                  const std::function<std::string()>& installedVersion);
// What an update run removes of itself at its end, opened at its start: our own "*.app" bundle,
// the install-manager library beside it and, when then empty, the folder that held both. The
// holder (often the user's own download folder) is opened once without following a link, and
// everything is removed below that descriptor: a folder swapped for a link since cannot steer
// the removal anywhere else. Anything else is left alone.
class OwnCopy {
 public:
  OwnCopy() = default;
  OwnCopy(const std::string& bundlePath, trell::AbstractLogger* logger);
  ~OwnCopy();
  OwnCopy(OwnCopy&& other) noexcept;
  OwnCopy& operator=(OwnCopy&& other) noexcept;
  OwnCopy(const OwnCopy&) = delete;
  OwnCopy& operator=(const OwnCopy&) = delete;

  bool isOpen() const { return holder >= 0; }
  // Removes what was opened, once; `beforeRemoval` runs first (tests pause there).
  void remove(trell::AbstractLogger* logger, const std::function<void()>& beforeRemoval = nullptr);

 private:
  void close();

  int parent = -1;  // the folder above the holder; -1 when the holder is "/"
  int holder = -1;
  std::string holderPath;
  std::string holderName;
  std::string bundleName;
};

// Opens and removes at once.
void deleteOwnCopy(const std::string& bundlePath, trell::AbstractLogger* logger);

// Start-up platform operations of the installer: folders, temporary places, the console user,
// placeholders in localised texts, the desktop app's autostart entry, the relaunch with
// administrator rights and the launcher's wait on its named semaphore.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/console_user.h"
#include "trellutils/logger.h"

class QarSessionProxy;
class WorkflowManager;

// The module logger (channel "Qar", area "Download", component "QarUtils"), made on first use
// and kept for the whole process.
trell::Logger* qarUtilsLogger();

bool fileExistsAtPath(const char* path);
bool getLarkspanFolderPath(std::string& path);
bool getNimbrelFolderPath(std::string& path);
// The temporary folder under the root prefix, with a trailing "/".
bool getTempFolderPath(std::string& path);
bool getConsoleUserHomePath(std::string& path);
bool assignCString(const char* text, std::string& out);
// True when nothing is left at the path; an empty path sets `errorCode` to -80.
bool removeFileAtPath(const std::string& path, int& errorCode);
bool createUUIDString(std::string& text);
void* createAutoreleasePool();
void releaseObject(void* object);
// A new folder of our own (mode 0700) in the temporary folder, made exclusively and locked for
// the life of the process. Sweeps the work folders killed runs left there first.
bool createUniqueTempFolder(std::string& path);
// Removes the work folders in `tmp` that root's earlier runs left: our name, root's, a folder
// (no link), and locked by no live run. Answers how many were removed.
int removeStaleWorkFolders(const std::string& tmp);
// Replaces the first "@#<name>...@#" span of `text` with `value`; `out` receives the result.
void replacePlaceholder(std::string& out, std::string& text, const std::string& value,
                        const std::string& name);
bool getMainScreenResolution(int& x, int& y);
// The machine-wide autostart folder (the LaunchAgents folder's place here), with a trailing "/".
bool getLaunchAgentsFolderPath(std::string& path);

// The desktop app's autostart entry: "com.tovin.TovinNimbrel.desktop" in the machine-wide
// autostart folder. Loading it removes, as the console user, that user's own override that
// disables it.
struct LaunchAgentSeams {
  // The console user; null: platform::consoleUser.
  std::function<bool(platform::ConsoleUser&)> consoleUser;
};
constexpr const char* kLaunchAgentStem = "com.tovin.TovinNimbrel";
void loadHxaLaunchAgent();
void loadHxaLaunchAgent(const LaunchAgentSeams& seams);

// Administrator rights for the relaunch. The platform's form spawns directly as root and goes
// through pkexec otherwise.
class Elevator {
 public:
  virtual ~Elevator() = default;
  // 0 when the rights are (or will be) granted; -60006 when the user cancelled; else a status.
  virtual int authorize() = 0;
  // Starts `executable` with `args` (argv[1..]) with administrator rights; false with errno.
  virtual bool execute(const std::string& executable, const std::vector<std::string>& args,
                       pid_t& pid, int& error) = 0;
  // The relaunch's result from the child's exit status: pkexec reports a cancelled or refused
  // prompt through its own exit codes 126 and 127, which become -60006.
  virtual int childResult(int exitStatus) { return exitStatus; }
};
Elevator& platformElevator();
constexpr int kAuthorizationCanceled = -60006;

struct RelaunchSeams {
  Elevator* elevator = nullptr;         // null: platformElevator()
  std::string executablePath;           // empty: this program's executable
  QarSessionProxy* session = nullptr;   // null: the process-wide session
  WorkflowManager* workflow = nullptr;  // null: the facade's workflow manager
  // Product-information resource; null: getProductInfoXmlPath.
  std::function<bool(std::string&)> productInfoPath;
};
int relaunchElevated(int argc, const char** argv);
int relaunchElevated(int argc, const char** argv, const RelaunchSeams& seams);

// pkexec clears the environment and its prompt names the program it runs: the installer itself
// is run, and the settings the elevated child needs (root prefix, locale, display) go ahead of
// its arguments as "--elevatedEnvironment=NAME=value".
constexpr const char* kElevatedEnvironmentFlag = "--elevatedEnvironment=";
// pkexec's arguments: `executable`, this process's settings to hand over, then `args`.
std::vector<std::string> pkexecArguments(const std::string& executable,
                                         const std::vector<std::string>& args);
// At start: takes the leading "--elevatedEnvironment=" arguments out of argv (argv[argc] stays
// null) and answers the new argc. Only an elevated run sets them, and only the handed-over names;
// the root prefix is then checked as when it comes from the environment.
int takeElevatedEnvironment(int argc, char** argv, bool elevated);

// The semaphore through which the elevated instance tells the launcher instance to start the
// desktop app: exactly "/F14F3523" without a root prefix, a name derived from the prefix with one.
std::string qarLauncherSemaphoreName();
struct LauncherWaitSeams {
  std::string name;                            // empty: qarLauncherSemaphoreName()
  long long timeoutMs = -1;                    // negative: wait until the post, however long
  long long sliceMs = 1000;                    // how often the clock is read while waiting
  std::function<long long()> nowMs = nullptr;  // null: the steady clock, in milliseconds
};
int waitForTheEventFromQarToLaunchHxa();
int waitForTheEventFromQarToLaunchHxa(const LauncherWaitSeams& seams);
// The poster's side (the elevated instance in update mode): opens or creates the semaphore,
// posts it, closes it and removes the name, so that a post no launcher took is not left for
// the next one. 0, or the errno of the failed step.
int signalQarAsHxaLauncher(const std::string& name = std::string());

// The relaunch of the installer with administrator rights, and what the elevated child takes
// over from the user-level instance at start.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class QarSessionProxy;
class WorkflowManager;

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
// null) and answers the new argc. Only an elevated run takes them, and only the handed-over
// names; the root prefix is then checked as when it comes from the environment. A locale value
// that is not usable is not set; its name goes to `droppedLocale` for the run's log. The display
// values (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY) never enter root's environment: they go to
// `display` (NAME=value), for the console user's programs (the session's handedOverDisplay).
int takeElevatedEnvironment(int argc, char** argv, bool elevated,
                            std::vector<std::string>* droppedLocale = nullptr,
                            std::vector<std::string>* display = nullptr);
// Where the same settings go instead of the process's: root's own to `set`, the display's to
// `display` (NAME=value), the names of refused locale values to `droppedLocale`.
struct ElevatedEnvironmentSink {
  std::function<void(const char* name, const char* value)> set;
  std::vector<std::string>* display = nullptr;
  std::vector<std::string>* droppedLocale = nullptr;
};
int takeElevatedEnvironment(int argc, char** argv, bool elevated,
                            const ElevatedEnvironmentSink& sink);

#include "app/elevated_relaunch.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/application_facade.h"
#include "app/desktop_app_launch.h"
#include "app/qar_session_proxy.h"
#include "app/startup_folders.h"
#include "app/workflow_manager.h"
#include "platform/locale_prefs.h"
#include "platform/process.h"
#include "platform/root_prefix.h"
#include "telemetry/evs_event_manager.h"

namespace {

// The elevation tool, resolved like every system path under a root prefix when one is set and
// the tool is there (the tests' stand-in), else the system's.
std::string elevationToolPath() {
  if (!platform::rootPrefix().empty()) {
    const std::string prefixed = platform::underRoot("/usr/bin/pkexec");
    struct stat st;
    if (stat(prefixed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
        access(prefixed.c_str(), X_OK) == 0)
      return prefixed;
  }
  return platform::findProgram("pkexec", platform::kSystemProgramFolders);
}

class PlatformElevator : public Elevator {
 public:
  int authorize() override { return 0; }

  bool execute(const std::string& executable, const std::vector<std::string>& args, pid_t& pid,
               int& error) override {
    viaPkexec = geteuid() != 0;
    if (!viaPkexec) return platform::spawnProcess(executable, args, pid, error);
    std::string pkexecPath = elevationToolPath();
    if (pkexecPath.empty()) {
      // The user-level instance has no window yet: standard error is its only word.
      std::fprintf(stderr,
                   "The installer cannot start itself as root: no pkexec in %s. Run it as root, "
                   "or install pkexec.\n",
                   platform::kSystemProgramFolders);
      error = ENOENT;
      return false;
    }
    return platform::spawnProcess(pkexecPath, pkexecArguments(executable, args), pid, error);
  }

  int childResult(int exitStatus) override {
    if (viaPkexec && (exitStatus == 126 || exitStatus == 127)) return kAuthorizationCanceled;
    return exitStatus;
  }

 private:
  bool viaPkexec = false;
};

// What the elevated child needs of this process's environment: its own settings, then the
// display, which only the child's window process (ours, the console user's) takes.
constexpr const char* kAppliedToRoot[] = {"TRELL_ROOT", "LANG", "LC_ALL", "LC_MESSAGES",
                                          "LANGUAGE"};
constexpr const char* kForTheWindow[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"};

}  // namespace

Elevator& platformElevator() {
  static PlatformElevator elevator;
  return elevator;
}

std::vector<std::string> pkexecArguments(const std::string& executable,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> list{executable};
  auto handOver = [&list](const char* name) {
    const char* value = std::getenv(name);
    if (value) list.push_back(std::string(kElevatedEnvironmentFlag) + name + "=" + value);
  };
  for (const char* name : kAppliedToRoot) handOver(name);
  for (const char* name : kForTheWindow) handOver(name);
  list.insert(list.end(), args.begin(), args.end());
  return list;
}

int takeElevatedEnvironment(int argc, char** argv, bool elevated,
                            std::vector<std::string>* droppedLocale,
                            std::vector<std::string>* display) {
  ElevatedEnvironmentSink sink;
  sink.set = [](const char* name, const char* value) { setenv(name, value, 1); };
  sink.display = display;
  sink.droppedLocale = droppedLocale;
  return takeElevatedEnvironment(argc, argv, elevated, sink);
}

int takeElevatedEnvironment(int argc, char** argv, bool elevated,
                            const ElevatedEnvironmentSink& sink) {
  const size_t flagLength = std::strlen(kElevatedEnvironmentFlag);
  int first = 1;
  for (; first < argc && argv[first] &&
         std::strncmp(argv[first], kElevatedEnvironmentFlag, flagLength) == 0;
       ++first) {
    if (!elevated) continue;
    const std::string setting = argv[first] + flagLength;
    const size_t equals = setting.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = setting.substr(0, equals);
    const char* value = setting.c_str() + equals + 1;
    if (platform::isLocaleVariable(name) && !platform::localeValueUsable(value)) {
      if (sink.droppedLocale) sink.droppedLocale->push_back(name);
      continue;
    }
    for (const char* known : kAppliedToRoot)
      if (name == known && sink.set) sink.set(known, value);
    // Root never takes a display for itself: the value is kept for the window process only.
    for (const char* known : kForTheWindow)
      if (name == known && sink.display) sink.display->push_back(setting);
  }
  if (first == 1) return argc;
  // Nothing after the start sees the handed-over settings as arguments of the run.
  int out = 1;
  for (int i = first; i < argc; ++i) argv[out++] = argv[i];
  argv[out] = nullptr;
  return out;
}

int relaunchElevated(int argc, const char** argv) {
  return relaunchElevated(argc, argv, RelaunchSeams{});
}

namespace {

// The child's arguments: ours but the "-psn_" ones. A user GUID goes to the session; a given
// applications XML is parsed here, so that its follow-up runs before the child starts.
std::vector<std::string> childArguments(int argc, const char** argv, QarSessionProxy* session,
                                        WorkflowManager* workflow, bool& xmlGiven) {
  trell::Logger* log = qarUtilsLogger();
  static const std::string kUserGuid = "--userGuid=";
  static const std::string kAppXml = "--applicationXmlPath=";
  std::vector<std::string> args;
  xmlGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    const std::string arg = argv[i];
    log->info("argv %d %s", i, arg.c_str());
    if (arg.compare(0, kUserGuid.size(), kUserGuid) == 0 && arg.size() > kUserGuid.size()) {
      if (session) session->userGuid = arg.substr(kUserGuid.size());
      log->info("Launching Qar in elevated mode userGuid %s", arg.c_str() + kUserGuid.size());
    }
    if (arg.compare(0, kAppXml.size(), kAppXml) == 0) {
      xmlGiven = true;
      if (arg.size() > kAppXml.size() && session && workflow) {
        session->applicationXmlPath = arg.substr(kAppXml.size());
        workflow->parseApplicationsXml(session->applicationXmlPath);
      }
    }
    if (arg.compare(0, 5, "-psn_") != 0) args.push_back(arg);
  }
  return args;
}

// Without a given applications XML: downloads and parses it and names it to the child. False
// when the bundle has no product information.
bool addApplicationsXml(const RelaunchSeams& seams, QarSessionProxy* session,
                        WorkflowManager* workflow, std::vector<std::string>& args) {
  std::string productInfo;
  const bool found = seams.productInfoPath ? seams.productInfoPath(productInfo)
                                           : getProductInfoXmlPath(productInfo);
  if (!found) {
    // Without product information nothing can be installed: a failure, never a success
    // that would let the caller launch the desktop app.
    qarUtilsLogger()->error("",
                            "Product info xml is not present in the installer. The installer is "
                            "corrupted.");
    return false;
  }
  if (session) {
    session->productInfoXmlPath = productInfo;
    if (workflow) {
      workflow->loadProductInfo();
      if (workflow->downloadApplicationsXml())
        workflow->parseApplicationsXml(session->applicationXmlPath);
    }
    args.push_back("--applicationXmlPath=" + session->applicationXmlPath);
  }
  return true;
}

// The elevated child's result from its wait status: only our own child is waited for.
int waitForElevatedChild(pid_t child, Elevator& elevator) {
  trell::Logger* log = qarUtilsLogger();
  int waitStatus = 0;
  pid_t r;
  do {
    r = waitpid(child, &waitStatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r != child) {
    log->debug("wait failed with error: %d", errno);
    return 24;
  }
  if (WIFSIGNALED(waitStatus)) {
    // A child ended by a signal reported nothing: never a success.
    log->error("", "Elevated instance ended by signal %d", WTERMSIG(waitStatus));
    return 128 + WTERMSIG(waitStatus);
  }
  const int result = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 24;
  log->debug("wait result: %d", result);
  return elevator.childResult(result);
}

}  // namespace

int relaunchElevated(int argc, const char** argv, const RelaunchSeams& seams) {
  trell::Logger* log = qarUtilsLogger();
  Elevator& elevator = seams.elevator ? *seams.elevator : platformElevator();
  QarSessionProxy* session = seams.session ? seams.session : WorkflowManager::session();
  WorkflowManager* workflow = seams.workflow;
  if (!workflow && ApplicationFacade::exists())
    workflow = ApplicationFacade::getInstance()->getWorkflowManager();
  EvsEventManager* events = EvsEventManager::getInstance();

  log->info("Launching Qar in elevated mode");
  int status = elevator.authorize();
  if (status == kAuthorizationCanceled) {
    if (events && session) events->sendAdminPrivilegesFailure(session);
    log->error("", "Authorization cancelled by user");
    return kAuthorizationCanceled;
  }
  if (status != 0) {
    log->error("", "Unable to copy authorization rights (%d)", status);
    return status;
  }

  bool xmlGiven = false;
  std::vector<std::string> args = childArguments(argc, argv, session, workflow, xmlGiven);
  if (!xmlGiven && !addApplicationsXml(seams, session, workflow, args)) return -1;

  if (events && session) events->sendAdminPrivilegesSuccess(session);
  const std::string executable =
      seams.executablePath.empty() ? platform::ownExecutable() : seams.executablePath;
  pid_t child = -1;
  int error = 0;
  if (executable.empty() || !elevator.execute(executable, args, child, error)) {
    log->error("", "AuthorizationExecuteWithPrivileges failed with status: %d", error);
    return 24;
  }
  const int result = waitForElevatedChild(child, elevator);
  if (result == kAuthorizationCanceled) {
    if (events && session) events->sendAdminPrivilegesFailure(session);
    log->error("", "Authorization cancelled by user");
  }
  return result;
}

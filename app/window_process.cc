#include "app/window_process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/application_facade.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/remote_window.h"
#include "app/stop_signal_thread.h"
#include "app/window_user.h"
#include "app/workflow_manager.h"
#include "platform/child_output.h"
#include "platform/process.h"
#include "platform/special_folders.h"
#include "trellutils/logger.h"
#include "window/texts.h"
#include "window/window_protocol.h"

namespace {

std::vector<std::pair<std::string, std::string>> lookedUpTexts(QarSessionProxy* session) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* key : window::kWindowTextKeys) {
    std::string text;
    if (session) {
      session->utils.getLocalizedString(key, text);
    } else {
      text = window::defaultText(key);
    }
    texts.emplace_back(key, text);
  }
  return texts;
}

trell::Logger& windowLogger() {
  static trell::Logger logger{"Qar", "", "Hxa", "Qar", "WindowProcess"};
  return logger;
}

// The window's standard output and error (the toolkit's and Xlib's own lines among them), each
// line into the run's log with the window's prefix.
std::unique_ptr<platform::ChildOutput> windowOutput() {
  auto logLine = [](const std::string& text) {
    static const std::string kPrefix = "TrellWindow: ";
    const bool prefixed = text.compare(0, kPrefix.size(), kPrefix) == 0;
    windowLogger().info("TrellWindow: %s", text.c_str() + (prefixed ? kPrefix.size() : 0));
  };
  auto dropped = [] {
    windowLogger().warn("", "TrellWindow: more output than the log takes; the rest is dropped");
  };
  return std::make_unique<platform::ChildOutput>(logLine, dropped);
}

int cannotShow(const std::string& reason, const std::function<void()>& destroyFacade) {
  std::fprintf(stderr, "Cannot show the installer window: %s\n", reason.c_str());
  windowLogger().error("", "Cannot show the installer window: %s", reason.c_str());
  if (destroyFacade) destroyFacade();
  return -1;
}

}  // namespace

int runWindowProcess(const WindowProcessRun& run) {
  trell::Logger& log = windowLogger();
  const std::string programName = std::filesystem::path(run.program).filename().string();
  // It runs as another user, from root's bundle: only root may have put it there or may put
  // another in its place, at every folder above it too.
  std::string unsafe;
  if (!platform::trustedProgram(run.program, unsafe))
    return cannotShow("cannot start " + programName + ": " + unsafe, run.destroyFacade);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return cannotShow(std::string("no socket for it: ") + std::strerror(errno), run.destroyFacade);
  std::unique_ptr<platform::ChildOutput> output = windowOutput();
  if (!output->open()) {
    const int error = errno;
    close(pair[0]);
    close(pair[1]);
    return cannotShow(std::string("no pipe for its output: ") + std::strerror(error),
                      run.destroyFacade);
  }
  platform::UserChild child;
  child.uid = run.user.uid;
  child.gid = run.user.gid;
  child.groups = run.groups;
  child.environment = run.environment;
  child.workingDirectory = run.user.home;
  child.passFd = pair[1];
  child.passAs = window::kWindowSocketFd;
  child.outputTo = output->writeEnd();
  pid_t pid = -1;
  int error = 0;
  std::vector<std::string> args;
  if (run.displayServer)
    args.push_back(window::kDisplayServerOption + std::to_string(*run.displayServer));
  const bool started = platform::spawnAsUser(run.program, args, child, pid, error);
  close(pair[1]);
  if (!started) {
    close(pair[0]);
    return cannotShow("cannot start " + programName + ": " + std::strerror(error),
                      run.destroyFacade);
  }
  output->start();
  log.info("Started the installer window (pid %d) as uid %d", static_cast<int>(pid),
           static_cast<int>(run.user.uid));

  RemoteWindow::Seams seams;
  seams.mediator = run.mediator;
  seams.session = run.session;
  seams.onLost = run.cancelOnWindowLoss;
  auto remote = std::make_unique<RemoteWindow>(pair[0], seams);
  remote->startReading();
  // The window's whole process group goes with it: nothing it started outlives the run. One
  // that never came up has nothing to show and is not waited for.
  auto endWindow = [&] {
    int status = 0;
    if (platform::endChildGroup(pid, remote->wasUp() ? run.exitGraceMs : 0, status))
      log.info("The installer window ended with status %d", status);
    output->stop(1000);
  };
  // From before the window is up until the facade is gone: a first signal cancels the run as a
  // confirmed Quit (which ends every wait on the window) and ends the window's dialogs; a second
  // one ends the process at once.
  StopSignalThread signals([&run, &remote](int signalNumber) {
    if (run.cancelOnSignal) run.cancelOnSignal(signalNumber);
    remote->closeDialogs();
  });
  std::string reason = "the window program did not start";
  const bool textsSent = remote->sendTexts(lookedUpTexts(run.session));
  // The workflow's first steps run while the window comes up; what they show waits for it.
  if (textsSent) {
    if (run.session) run.session->viewHandles.controller = remote.get();
    if (!run.startWorkflow || !run.startWorkflow()) {
      log.error("", "The workflow did not start");
      remote->closeUI();
    }
  }
  // A window that does not come up is lost, and the loss cancels what the workflow began.
  if (!textsSent || !remote->waitUntilUp(run.startTimeoutMs, reason)) {
    signals.stopWatching();
    remote->finish();
    endWindow();
    return cannotShow(reason, run.destroyFacade);
  }
  remote->waitUntilClosed();
  signals.stopWatching();

  const int code = run.exitCode ? run.exitCode() : 0;
  // An install still waiting for an answer gets Cancel, so the library returns; from here on
  // no call waits on the window, or the joins below would never end.
  if (run.session) run.session->jexCallbackAction = kJexActionCancel;
  remote->finish();
  endWindow();
  // The threads joined below find no window: their calls do nothing.
  if (run.session) run.session->viewHandles.controller = nullptr;
  if (run.destroyFacade) run.destroyFacade();
  return code;
}

int runFacadeWindowProcess(int, const char**) {
  ApplicationFacade* facade = ApplicationFacade::getInstance();
  WindowProcessRun run;
  run.session = facade->getSessionProxy();
  run.mediator = facade->getViewMediator();
  run.startWorkflow = [] { return ApplicationFacade::getInstance()->startWorkflow(); };
  QarSessionProxy* session = run.session;
  run.exitCode = [session] { return session->lastInstallStatus.load(); };
  run.destroyFacade = [] { ApplicationFacade::destroyInstance(); };
  WorkflowManager* workflow = facade->getWorkflowManager();
  run.cancelOnSignal = [workflow](int signalNumber) { workflow->cancelOnSignal(signalNumber); };
  run.cancelOnWindowLoss = [workflow] { workflow->cancelOnWindowLoss(); };
  run.program =
      std::filesystem::path(platform::ownExecutable()).parent_path().string() + "/TrellWindow";
  // Whose display it is decides who runs the window: never root on another user's.
  WindowUser user;
  std::string why;
  if (!windowUser(session->handedOverDisplay, user, why)) return cannotShow(why, run.destroyFacade);
  run.user = user.user;
  run.groups = user.groups;
  run.environment = user.environment;
  run.displayServer = user.displayServer;
  return runWindowProcess(run);
}

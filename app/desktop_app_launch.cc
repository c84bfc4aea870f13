/*
 * Prepares the argument list an elevated child gets and starts the desktop app, or the manager
 * application where the desktop app is not supported. buildChildArguments makes the list once per
 * run. The relaunch passes it to the child, and launchHxa parses the same list again, so both
 * programs learn the same pipe name and workflow ids. Launcher mode waits for a signal first, then
 * builds the list and launches in one go. Each outside step goes through a DesktopAppSeams member
 * when that is set and through the real function otherwise.
 */
#include "app/desktop_app_launch.h"

#include "app/launcher_semaphore.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/startup_folders.h"
#include "app/system_check.h"
#include "app/workflow_manager.h"
#include "telemetry/evs_event_manager.h"
#include "trellutils/command_line_parser.h"
#include "trellutils/file_utils.h"
#include "trellutils/process_utils.h"
#include "trellutils/string_utils.h"

namespace {

// May answer null when neither a seam nor a workflow session exists, so callers test the pointer
// before each use.
QarSessionProxy* sessionOf(const DesktopAppSeams& seams) {
  return seams.session ? seams.session : WorkflowManager::session();
}

bool readBundleProductInfo(ProductInfo& info) {
  std::string path;
  return getProductInfoXmlPath(path) && info.parse(path, true);
}

// The key of a "--key=value" argument, for log lines that must not carry values.
const char* key(const std::string& arg) {
  // One buffer per thread holds the result, so the pointer is good until the next call on that
  // thread: use key() at most once in a log call. "--workflowId=7" gives "--workflowId"; an
  // argument without "=" comes back whole.
  static thread_local std::string k;
  k = arg.substr(0, arg.find('='));
  return k.c_str();
}

std::string currentWorkflowId(int kind) {
  std::string id;
  getWorkflowId(id, qarUtilsLogger(), kind);
  return id;
}

}  // namespace

// The closing null stands for argv[argc] and is not counted: callers pass list.size(), not the
// size of the returned vector, as argc.
std::vector<const char*> toArgv(const std::vector<std::string>& list) {
  std::vector<const char*> out;
  out.reserve(list.size() + 1);
  for (const auto& s : list) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

// `path` is written on success alone; on false the caller's string keeps its old value.
bool getProductInfoXmlPath(std::string& path) {
  std::string bundle;
  trell::FileUtils::GetApplicationBundlePath(bundle);
  if (bundle.empty()) return false;
  std::string candidate = bundle + "/Contents/Resources/productInfo.xml";
  if (!fileExistsAtPath(candidate.c_str())) return false;
  path = candidate;
  return true;
}

bool buildChildArguments(int argc, const char** argv, std::vector<std::string>& out) {
  return buildChildArguments(argc, argv, out, DesktopAppSeams{});
}

// `out` is appended to, not cleared. argv[0] stays its first entry, because the relaunch and the
// launch read the list like a real argv, with the program name in front.
bool buildChildArguments(int argc, const char** argv, std::vector<std::string>& out,
                         const DesktopAppSeams& seams) {
  trell::Logger* log = qarUtilsLogger();
  QarSessionProxy* session = sessionOf(seams);
  // The options appended below are the child's orders. Its parser keeps the first copy of a
  // key, so a copy given to this program would override them ("--shouldLaunchHxa=true" would
  // make the root instance launch the desktop app): the program's own copies are dropped.
  static const char* const kForced[] = {
      "--shouldLaunchHxa=", "--kivHelperPipeName=", "--workflowId=", "--qarInstallerWorkflowID=",
      "--qsmInputXmlPath="};
  for (int i = 0; i < argc; ++i) {
    if (!argv[i]) continue;
    const std::string arg = argv[i];
    bool forced = false;
    // A match must start at position 0 and include the "=": "--workflowId=7" is dropped,
    // "--workflowIdx=7" is kept. The loop variable hides the function key() inside this loop; the
    // log line below calls the function again.
    for (const char* key : kForced) forced = forced || (i > 0 && arg.rfind(key, 0) == 0);
    if (forced) {
      log->info("Dropping argument %s: the elevated instance's own value is passed", key(arg));
      continue;
    }
    out.push_back(arg);
    // The update argument still travels to the child; the session of this process is told as well.
    if (out.back() == "--mode=update" && session) session->installMode = InstallMode::Update;
  }
  out.push_back(std::string("--shouldLaunchHxa=") + "false");
  std::string uuid;
  trell::StringUtils::CreateUUIDString(uuid);
  // A new UUID for each list. launchHxa finds it again under this key and passes it on as
  // "--helperBridgeName=", which is how the child and the desktop app come to share one pipe name.
  out.push_back("--kivHelperPipeName=" + uuid);
  auto workflowId = seams.workflowId ? seams.workflowId : currentWorkflowId;
  out.push_back("--workflowId=" + workflowId(1));
  std::string installerId = workflowId(2);
  log->info("installerWorkflowId %s", installerId.c_str());
  out.push_back("--qarInstallerWorkflowID=" + installerId);
  log->info("installerWorkflowIdArg %s", out.back().c_str());
  ProductInfo info;
  bool read = seams.readProductInfo ? seams.readProductInfo(info) : readBundleProductInfo(info);
  // One non-empty field of the three is enough. Without product information no
  // "--qsmInputXmlPath=" is added, and a copy given to this program has already been dropped
  // above, so the child then gets none.
  if (read && (!info.getProdCode().empty() || !info.getAppletID().empty() ||
               !info.getAppletVersion().empty())) {
    std::string path;
    trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::Temp, path);
    std::string second;
    // Names a path below the temporary folder, with a UUID of its own, not the pipe's. Nothing is
    // created there at this point.
    trell::StringUtils::CreateUUIDString(second);
    trell::FileUtils::AppendPathComponent(path, second);
    out.push_back("--qsmInputXmlPath=" + path);
  }
  return true;
}

// Clears both outputs first, so launchHxa must call it before it adds arguments of its own.
void desktopAppTarget(bool supported, std::string& executable, std::vector<std::string>& args) {
  args.clear();
  executable.clear();
  if (supported) {
    trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::NimbrelUtilities, executable);
    trell::FileUtils::AppendPathComponent(executable, "Hxa");
    trell::FileUtils::AppendPathComponent(executable, "Nimbrel.app/Contents/MacOS/Nimbrel");
  } else {
    trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::LocalMarlo, executable);
    trell::FileUtils::AppendPathComponent(executable, "core");
    trell::FileUtils::AppendPathComponent(executable, "Tovin Larkspan.app/Contents/MacOS/Marlo");
    args.push_back("--appletID=Qsm_UI");
    args.push_back("--workflow=Qsm_workflow_launch");
  }
}

bool launchHxa(int argc, char** argv) {
  return launchHxa(argc, const_cast<const char* const*>(argv), DesktopAppSeams{});
}

// Expects argv as buildChildArguments made it: the pipe name, workflow id and input path are
// looked up there under the keys that function wrote.
bool launchHxa(int argc, const char* const* argv, const DesktopAppSeams& seams) {
  trell::Logger* log = qarUtilsLogger();
  QarSessionProxy* session = sessionOf(seams);
  const bool supported = seams.isHxaqSupported ? seams.isHxaqSupported() : isDesktopAppSupported();
  std::string executable;
  std::vector<std::string> list;
  desktopAppTarget(supported, executable, list);
  list.push_back("--appletVersion=1.0");
  list.push_back("--mode=Qar");

  trell::CommandLineParser parser;
  parser.parse(argc, argv);
  std::string pipeName, workflowId, inputXml;
  parser.getArgumentValue("kivHelperPipeName", pipeName);
  parser.getArgumentValue("workflowId", workflowId);
  parser.getArgumentValue("qsmInputXmlPath", inputXml);
  // Replaces the first entry, which for a supported desktop app is "--appletVersion=1.0", since
  // desktopAppTarget adds no arguments then. A second call swaps "--appletID=Shelfpane_BL" for
  // itself, so both call sites below may run without doubling it.
  auto firstBecomesShelfpane = [&] {
    if (!supported || list.empty()) return;
    list.erase(list.begin());
    list.insert(list.begin(), "--appletID=Shelfpane_BL");
  };
  if (!pipeName.empty()) list.push_back("--helperBridgeName=" + pipeName);
  if (session && !session->productInfo.getProdCode().empty())
    list.push_back("--prodCodeQar=" + session->productInfo.getProdCode());
  if (!workflowId.empty()) list.push_back("--qarWorkflowID=" + workflowId);
  if (!inputXml.empty()) {
    firstBecomesShelfpane();
    list.push_back("--inputXmlPath=" + inputXml);
  }
  // The parsed arguments follow under their own names too, so some values arrive twice:
  // "--workflowId=7" yields "--qarWorkflowID=7" above and "--workflowId=7" here.
  for (const auto& [key, value] : parser.getArguments()) {
    if (key == "inputXmlPath") firstBecomesShelfpane();
    list.push_back("--" + key + "=" + value);
  }

  bool ok = seams.launch
                ? seams.launch(executable, list)
                : trell::ProcessUtils::LaunchProcess(executable, list, true, nullptr, true, log);
  if (!ok) log->error("", "Failed to launch HXA");
  return ok;
}

int launchHxaWithQarAsHxaLauncher(int argc, const char** argv) {
  return launchHxaWithQarAsHxaLauncher(argc, argv, DesktopAppSeams{});
}

// Answers 1 after a failed wait and after a launch alike, so the result does not tell whether the
// application started; the log does.
int launchHxaWithQarAsHxaLauncher(int argc, const char** argv, const DesktopAppSeams& seams) {
  trell::Logger* log = qarUtilsLogger();
  log->info("Inside launchHxaWithQarAsHxaLauncher");
  log->info("Going to wait for the event from Qar in auto update mode");
  int waited = seams.waitForSignal ? seams.waitForSignal() : waitForTheEventFromQarToLaunchHxa();
  if (waited != 0) {
    log->error("", "Returing without laucnching either due to timeout or wait in event");
    return 1;
  }
  log->info("Signal received from Qar in auto update mode. Going to launch HXA");
  std::vector<std::string> list;
  buildChildArguments(argc, argv, list, seams);
  // The pointers lead into `list`, which must stay alive and unchanged until launchHxa returns.
  std::vector<const char*> childArgv = toArgv(list);
  launchHxa(static_cast<int>(list.size()), childArgv.data(), seams);
  log->info("Returning from the launch");
  return 1;
}

/*
 * Builds the command line for the installed application and can start a program as the console
 * user. buildLaunchCommand settles the session's launch kind from the product information and
 * options; for a customized run it then has an XML file written to the temp folder and passes its
 * path as an argument. launchInstalledApplication hands the finished command to the launch
 * callback in LaunchEnv, while launchAsConsoleUser starts a given program under that user's
 * identity and environment. A failed XML write drops only its argument, and the launch still goes
 * ahead.
 */
#include "app/app_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "platform/console_user.h"
#include "platform/process.h"
#include "platform/user_environment.h"
#include "telemetry/evs_event_manager.h"
#include "trellutils/file_utils.h"
#include "trellutils/string_utils.h"
#include "trellutils/xml_parser.h"

// The logger is built on the first call and kept until the process ends; the language guarantees a
// single construction even when threads race to it.
trell::Logger& launchLogger() {
  static trell::Logger logger("Qar", "", "Hxa", "Qar", "WorkflowManager");
  return logger;
}

namespace {

constexpr const char* kShelfpaneApplet = "--appletID=Shelfpane_BL";

// Creates the file new inside `folder`: an existing file or a planted link at the name is an
// error, never something we write through. Others may read it; the console user gets it only
// in a folder of that user's: anywhere else it would hold a file root made where it could not.
bool writeNewFile(const std::string& folder, const std::string& name, const std::string& text) {
  // The folder stays open so that the create, the owner check and the removal on failure all act
  // on the same directory, even if its path is renamed or replaced meanwhile.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const int fd =
      openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    close(dir);
    return false;
  }
  bool ok = true;
  size_t done = 0;
  // A write may take fewer bytes than offered: if 600 of 1000 go out, the next pass offers 400
  // from offset 600. An interrupted call is repeated, and a return of zero counts as failure so
  // the loop cannot spin. Empty text leaves an empty file.
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  const std::string path = folder + "/" + name;
  // The umask may have taken bits away; the launched application must be able to read it.
  if (ok && fchmod(fd, 0644) != 0) {
    launchLogger().warn("", "Could not write set default permissions to file %s", path.c_str());
  }
  platform::ConsoleUser user;
  struct stat folderInfo;
  // The tests run left to right, so fchown is reached only as root, with a console user other than
  // root who owns the folder. Its failure is only logged, because the file's content is already
  // complete.
  if (ok && geteuid() == 0 && platform::consoleUser(user) && user.uid != 0 &&
      fstat(dir, &folderInfo) == 0 && folderInfo.st_uid == user.uid &&
      fchown(fd, user.uid, user.gid) != 0) {
    launchLogger().warn("", "Could not give %s to the console user", path.c_str());
  }
  // close can report a late write error, so its result counts too. A failed file is removed, since
  // a leftover would make O_EXCL refuse the same name next time.
  if (close(fd) != 0) ok = false;
  if (!ok) unlinkat(dir, name.c_str(), 0);
  close(dir);
  return ok;
}

// Accepts the 8-4-4-4-12 layout, which puts dashes at indexes 8, 13, 18 and 23, with hex digits of
// either case elsewhere.
bool isUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    // isxdigit is undefined for negative values, which a plain char may hold, hence the cast.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

bool isRelaunchInputXmlPath(const std::string& path, const std::string& tempFolder) {
  // The length test comes first so that the index after the folder exists. With /tmp as the
  // folder, /tmp/ plus a UUID passes, while /tmpx/ or /tmp/a/ plus the same UUID fails. UUID text
  // holds no slash or dot, so the name cannot lead out of the folder.
  return !tempFolder.empty() && path.size() > tempFolder.size() &&
         path.compare(0, tempFolder.size(), tempFolder) == 0 && path[tempFolder.size()] == '/' &&
         isUuidText(path.substr(tempFolder.size() + 1));
}

void decideLaunchKind(QarSessionProxy& session) {
  trell::Logger& logger = launchLogger();
  logger.info("Checking whether Qar lauched in Customized Mode");
  const ProductInfo& info = session.productInfo;
  // Product information outranks the command line: one non-empty value of the three is enough,
  // even when inputXmlPath was given as well.
  if (!info.getProdCode().empty() || !info.getAppletID().empty() ||
      !info.getAppletVersion().empty()) {
    session.launchKind.store(Customized);
    logger.info("Qar launched in Customized Mode as productinfo.xml contains ProdCode");
  } else if (session.commandLine.hasArgument("inputXmlPath")) {
    session.launchKind.store(CustomUrlHandler);
    logger.info("Qar is run by custom URL handler to launch kiv");
  } else {
    session.launchKind.store(DoubleClick);
    logger.info("Qar Launched in Double Click Mode");
  }
}

// outPath is assigned only after the file is written, so a false return leaves the caller's string
// as it was.
bool createQsmInputXml(QarSessionProxy& session, std::string& outPath) {
  trell::Logger& logger = launchLogger();
  logger.debug("Method Entry: createQsmInputXmlFromProductXml");
  trell::XMLParser parser;
  if (!parser.initWithXMLString("<product_info></product_info>")) {
    logger.warn("", "Could not make root node with initWithString");
    return false;
  }
  void* root = nullptr;
  if (!parser.getRootNode(root) || !root) {
    logger.warn("", "Not able to retrieve rootnode of uriInfoXml");
    return false;
  }
  const ProductInfo& info = session.productInfo;
  bool added = true;
  // hasProdCode picks which set of children is written, and locale follows either set. The first
  // child that cannot be added stops the chain and fails the whole document.
  if (info.hasProdCode) {
    added = parser.addChildToNode("ProdCode", info.getProdCode(), root) &&
            parser.addChildToNode("productVersion", info.getProductVersion(), root) &&
            parser.addChildToNode("actionList", info.getActionList(), root);
  } else {
    added = parser.addChildToNode("appletID", info.getAppletID(), root) &&
            parser.addChildToNode("appletVersion", info.getAppletVersion(), root);
  }
  added = added && parser.addChildToNode("locale", info.getLocale(), root);
  std::string text;
  if (!added || !parser.getXMLString(text)) {
    logger.warn("", "Could not make root node with initWithString");
    return false;
  }

  std::string temp;
  if (!trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::Temp, temp)) {
    logger.fatal("", "Not able to get temp folder path on the system");
    return false;
  }
  std::string path = session.qsmInputXmlPath;
  if (!path.empty() && !isRelaunchInputXmlPath(path, temp)) {
    logger.warn("", "Input XML path %s refused: not a new UUID name in %s", path.c_str(),
                temp.c_str());
    return false;
  }
  if (path.empty()) {
    std::string uuid;
    if (!trell::StringUtils::CreateUUIDString(uuid) || uuid.empty()) {
      logger.fatal("", "Not able to get guid for launch XML Name");
      return false;
    }
    path = temp + "/" + uuid;
  }
  // Skipping the folder and its slash leaves the bare name: with /tmp, substr(5). A path supplied
  // by the session must name a file that does not exist yet, because writeNewFile refuses to
  // replace one.
  if (!writeNewFile(temp, path.substr(temp.size() + 1), text)) {
    logger.warn("", "Could not write xml at path=\"%s\"", path.c_str());
    return false;
  }
  logger.info("successfully written input xml at path=\"%s\"", path.c_str());
  outPath = path;
  return true;
}

bool createQsmInputXmlFromProductXml(WorkflowManager* /*manager*/, std::string& path) {
  QarSessionProxy* session = runningSession().load();
  return session && createQsmInputXml(*session, path);
}

void buildLaunchCommand(const LaunchEnv& env, std::string& path, std::vector<std::string>& args) {
  QarSessionProxy& session = *env.session;
  path = env.desktopAppSupported
             ? env.utilitiesFolder + "/Tovin Nimbrel/Hxa/Nimbrel.app/Contents/MacOS/Nimbrel"
             : env.utilitiesFolder + "/Tovin Larkspan/core/Tovin Larkspan.app/Contents/MacOS/Marlo";
  args.clear();
  if (!env.queryInstalledPackages || !env.queryInstalledPackages()) {
    args.push_back("--appletID=Qsm_UI");
    args.push_back("--workflow=Qsm_workflow_launch");
  }
  args.push_back("--appletVersion=1.0");
  args.push_back("--mode=Qar");
  if (!session.helperBridgeName.empty()) {
    args.push_back("--helperBridgeName=" + session.helperBridgeName);
  }
  std::string id = session.workflowId;
  // An ID missing from the session is fetched for this command only; it is not stored back.
  if (id.empty()) getWorkflowId(id, &launchLogger(), 1);
  args.push_back("--qarWorkflowID=" + id);
  id = session.qarInstallerWorkflowID;
  if (id.empty()) getWorkflowId(id, &launchLogger(), 2);
  args.push_back("--qarInstallerWorkflowID=" + id);
  args.push_back("--userGuid=" + session.userGuid);

  // Replaces the first argument instead of adding one. When the package query failed, that is the
  // Qsm_UI applet ID; on a second call it is the Shelfpane argument itself, so repeating the call
  // changes nothing.
  auto putShelfpaneFirst = [&] {
    if (!env.desktopAppSupported) return;
    if (!args.empty()) args.erase(args.begin());
    args.insert(args.begin(), kShelfpaneApplet);
  };
  // This must precede the test below, which reads the launch kind it stores.
  decideLaunchKind(session);
  std::string xmlPath;
  if (session.launchKind.load() == Customized && createQsmInputXml(session, xmlPath)) {
    putShelfpaneFirst();
    args.push_back("--inputXmlPath=" + xmlPath);
  }
  for (const auto& [key, value] : session.commandLine.getArguments()) {
    if (key == "inputXmlPath") putShelfpaneFirst();
    args.push_back("--" + key + "=" + value);
  }
}

bool launchInstalledApplication(const LaunchEnv& env) {
  std::string path;
  std::vector<std::string> args;
  buildLaunchCommand(env, path, args);
  return env.launch && env.launch(path, args);
}

bool launchAsConsoleUser(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& handedOverDisplay) {
  platform::ConsoleUser user;
  if (!platform::consoleUser(user)) {
    launchLogger().error("", "No console user to launch %s for", path.c_str());
    return false;
  }
  pid_t pid = -1;
  int error = 0;
  // What a program of that user's expects, as the window gets it: nothing of root's.
  platform::UserChild app = platform::userChild(user, handedOverDisplay);
  app.detached = true;
  if (!platform::spawnAsUser(path, args, app, pid, error)) {
    launchLogger().error("", "Failed to launch %s: %s", path.c_str(), strerror(error));
    return false;
  }
  launchLogger().info("Launched %s (pid %d) as uid %d", path.c_str(), static_cast<int>(pid),
                      static_cast<int>(user.uid));
  return true;
}

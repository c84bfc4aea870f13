/*
 * Turns the command-line options into session fields, then picks the install mode and the first
 * workflow state. Options come first because the mode depends on them: repair wins over update,
 * and only without either do the folders beside the bundle decide.
 * WorkflowManager::parseLaunchOptions finds the bundle's parent folder and passes it in.
 */
#include "app/launch_options.h"

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/workflow_manager.h"
#include "trellutils/file_utils.h"

bool applyLaunchOptions(QarSessionProxy& session, const std::string* bundleHolder,
                        trell::AbstractLogger* logger) {
  // Kept apart from session.silent, which "silent" sets as well: only "update" may select the
  // update mode below.
  bool updateRequested = false;
  // Unknown keys and unknown "mode" values are passed over without an error or a log line.
  for (const auto& [key, value] : session.commandLine.getArguments()) {
    if (key == "mode") {
      if (value == "update") {
        session.silent = true;
        updateRequested = true;
      } else if (value == "silent") {
        session.silent = true;
      } else if (value == "repair") {
        session.repair = true;
      }
    } else if (key == "ignoreQarLock") {
      if (value == "1") {
        if (logger) logger->trace("Argument ignoreQarLock is passed with value 1");
        session.ignoreLock = true;
      }
    } else if (key == "shouldLaunchHxa") {
      // Anything but "false" turns this on, even an empty value, whereas autoUpdate below needs
      // exactly "true".
      session.shouldLaunchHxa = value != "false";
    } else if (key == "kivHelperPipeName") {
      session.kivHelperPipeName = value;
    } else if (key == "workflowId") {
      session.workflowId = value;
    } else if (key == "qarInstallerWorkflowID") {
      session.qarInstallerWorkflowID = value;
    } else if (key == "userGuid") {
      session.userGuid = value;
    } else if (key == "qsmInputXmlPath") {
      session.qsmInputXmlPath = value;
    } else if (key == "applicationXmlPath") {
      session.applicationXmlPath = value;
    } else if (key == "autoUpdate") {
      session.autoUpdate = value == "true";
    }
  }

  bool built = false;
  std::string packages, payloads;
  if (bundleHolder && !bundleHolder->empty()) {
    packages = payloads = *bundleHolder;
    // Each path starts as the bundle's folder and gains one component, so "/a" gives "/a/packages"
    // and "/a/payloads". If either append fails, the install mode is not touched.
    built = trell::FileUtils::AppendPathComponent(packages, "packages") &&
            trell::FileUtils::AppendPathComponent(payloads, "payloads");
  }
  if (built) {
    bool packagesIsFolder = false, payloadsIsFolder = false;
    // A plain file named "packages" counts as missing; the same goes for "payloads".
    const bool packagesExist =
        trell::FileUtils::FileExistsIsFolder(packages, packagesIsFolder) && packagesIsFolder;
    const bool payloadsExist =
        trell::FileUtils::FileExistsIsFolder(payloads, payloadsIsFolder) && payloadsIsFolder;
    auto line = [logger](const char* text) {
      if (logger) logger->info("%s", text);
    };
    if (session.repair) {
      session.installMode = InstallMode::Repair;
      line("Qar launched in REPAIR mode");
    } else if (updateRequested) {
      session.installMode = InstallMode::Update;
      line(session.autoUpdate ? "Qar launched in AUTO-UPDATE mode"
                              : "Qar launched in SELF-UPDATE mode");
    } else if (packagesExist && payloadsExist) {
      session.installMode = InstallMode::ProductMedia;
      line("Qar launched in PRODUCT-MEDIA mode");
    } else if (!packagesExist) {
      // Without "packages" the mode is Legacy, whether or not "payloads" exists; the last branch
      // is therefore "packages" alone.
      session.installMode = InstallMode::Legacy;
      line("Qar launched in LEGACY mode");
    } else {
      session.installMode = InstallMode::Esd;
      std::string xml = packages;
      trell::FileUtils::AppendPathComponent(xml, "ApplicationInfo.xml");
      // Replaces a path given by the applicationXmlPath option, since the options were read
      // earlier.
      session.applicationXmlPath = xml;
      line("Qar launched in ESD mode");
    }
  }
  // Set even when no paths were built: a silent run skips the initial screen and starts at the
  // system check.
  session.workflowState = session.silent ? SystemCheckState : InitScreen;
  return built;
}

bool WorkflowManager::parseLaunchOptions() {
  QarSessionProxy* s = session();
  if (!s) return false;
  std::string holder;
  const bool resolved =
      trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::AppBundleParent, holder);
  // With an unresolved folder the options still reach the session, so false here does not mean
  // that they were ignored.
  return applyLaunchOptions(*s, resolved ? &holder : nullptr, logger);
}

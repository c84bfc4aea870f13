// The user-level side of a run: the elevated child's argument list, the launch of the desktop
// app (or of the manager application where the desktop app is not supported) and launcher mode.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/product_info.h"

class QarSessionProxy;

struct DesktopAppSeams {
  // Whether the desktop app runs on this system; null: SystemCheck's answer.
  std::function<bool()> isHxaqSupported;
  // The bundle's product information; null: getProductInfoXmlPath and ProductInfo::parse.
  std::function<bool(ProductInfo&)> readProductInfo;
  // The current workflow id of kind 1 (bootstrapper) or 2 (installer); null: getWorkflowId.
  std::function<std::string(int kind)> workflowId;
  // Starts the application; null: ProcessUtils::LaunchProcess, brought to the front.
  std::function<bool(const std::string& executable, const std::vector<std::string>& args)> launch;
  // The launcher's wait; null: waitForTheEventFromQarToLaunchHxa.
  std::function<int()> waitForSignal;
  // The session whose install mode and product information are used; null: the workflow's
  // process-wide session, when there is one.
  QarSessionProxy* session = nullptr;
};

bool buildChildArguments(int argc, const char** argv, std::vector<std::string>& out);
bool buildChildArguments(int argc, const char** argv, std::vector<std::string>& out,
                         const DesktopAppSeams& seams);
bool launchHxa(int argc, char** argv);
bool launchHxa(int argc, const char* const* argv, const DesktopAppSeams& seams);
int launchHxaWithQarAsHxaLauncher(int argc, const char** argv);
int launchHxaWithQarAsHxaLauncher(int argc, const char** argv, const DesktopAppSeams& seams);
bool getProductInfoXmlPath(std::string& path);

// The executable and the leading arguments of the launch target.
void desktopAppTarget(bool supported, std::string& executable, std::vector<std::string>& args);

// C strings over a list of strings, valid while the list lives and is not changed.
std::vector<const char*> toArgv(const std::vector<std::string>& list);

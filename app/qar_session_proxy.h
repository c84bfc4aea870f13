// The one record of an installer run, shared by every thread of the run.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/product_info.h"
#include "app/qar_types.h"
#include "app/qar_utils.h"
#include "app/qar_view_handles.h"
#include "app/run_cancel.h"
#include "trellutils/command_line_parser.h"

namespace trell {
class CommunicationBridge;
}
class JexHelperInterface;

class QarSessionProxy {
 public:
  QarSessionProxy();
  ~QarSessionProxy();
  QarSessionProxy(const QarSessionProxy&) = delete;
  QarSessionProxy& operator=(const QarSessionProxy&) = delete;

  bool init();
  void setArguments(int argc, const char* const* argv);

  // The proxy strings are written and read on different threads: whole copies under a lock.
  void setProxyCredentials(const std::string& user, const std::string& password);
  std::pair<std::string, std::string> getProxyCredentials() const;
  std::string getProxyUserName() const;
  std::string getProxyPassword() const;

  std::atomic<bool> rememberCredentials{false};
  std::string tempPath;
  std::string systemCheckXmlPath;
  std::string applicationXmlPath;
  std::string productInfoXmlPath;
  std::atomic<int> workflowState{0};
  std::atomic<int> userEvent{0};
  std::atomic<int> launchKind{0};
  std::atomic<int> jexCallbackAction{0};
  QarViewHandles viewHandles;
  QarUtils utils;
  ProductInfo productInfo;
  trell::CommandLineParser commandLine;
  std::string kivHelperPath;
  std::string helperBridgeName;
  std::string kivHelperPipeName;
  std::string qsmInputXmlPath;
  std::string workflowId;
  std::string qarInstallerWorkflowID;
  bool autoUpdate = false;
  bool repair = false;
  std::string userGuid;
  std::atomic<int> installMode{0};
  bool silent = false;
  bool ignoreLock = false;
  std::atomic<bool> shouldLaunchHxa{true};
  std::atomic<bool> quitConfirmed{false};
  JexHelperInterface* jexHelper = nullptr;
  std::atomic<int> lastInstallStatus{0};
  // The run's cancel, final once taken, and the marks of the work its steps started.
  RunCancel cancel{lastInstallStatus};
  // What every cancel of the run does (a signal, the window's quit answer or its loss): the quit
  // is confirmed, an install under way reads Cancel at the library's next callback, and the run's
  // cancel is taken. False when it was taken before.
  bool takeCancel();
  // Whether the run was cancelled before its install completed: a failure that follows is a
  // consequence of the cancel, not a cause of its own.
  bool cancelling() const { return cancel.taken() && !cancel.installCompleted(); }
  std::atomic<bool> confirmOnClose{true};
  trell::CommunicationBridge* helperBridge = nullptr;
  std::atomic<bool> kivHelperConnected{false};
  std::atomic<float> progressPercent{0.0f};
  std::atomic<float> lastSentPercent{0.0f};
  int startTime = static_cast<int>(std::time(nullptr));
  std::atomic<bool> restoreDownloadScreen{false};
  std::atomic<const char*> closeReason{nullptr};
  // The installed-packages answer written before the installed application is launched.
  std::string installedPackagesXml;
  // The display values (NAME=value) the elevated start was handed: for the console user's
  // programs (the window, the desktop app) only, never root's own. Set before the run starts.
  std::vector<std::string> handedOverDisplay;

 private:
  mutable std::mutex proxyMutex;
  std::string proxyUserName;
  std::string proxyPassword;
};

// The session of the run in progress, for every thread of the run and for the code below the
// workflow: the workflow manager puts its session here when it starts and takes it back when it
// goes. Null otherwise.
std::atomic<QarSessionProxy*>& runningSession();

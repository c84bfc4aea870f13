// The installer's state machine and the threads that drive it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packagedownload/package_download.h"
#include "trellutils/logger.h"

class QarSessionProxy;
class ViewMediator;

class WorkflowManager : public tovin::PackageDownloadManager::IPdmIntercept {
 public:
  WorkflowManager();
  ~WorkflowManager() override;
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  // The process-wide session and mediator that every thread of the run reaches.
  static QarSessionProxy* session();
  static ViewMediator* viewMediator();

  bool init(QarSessionProxy* session, ViewMediator* viewMediator);

  // Threads and user events.
  bool startWorkflowThread();
  bool createWorkflowThread();
  bool startIpcThread();
  bool stopThreads();
  bool runSilent();
  void handleUserEvent(bool& stepAllowed);
  void handleRetryEvent();
  int notify(const int& eventType, const void* data, int size) override;

  // State machine.
  void runWorkflowStep();
  void raiseError(int code, bool retryable, bool ask);
  void updateProgress(float percent);
  void showInitializingScreen();
  bool acquireQarLock();
  bool acquireBootstrapperLock();
  void releaseLocks();
  bool checkSystemRequirements();
  bool findSystemCheckResource(std::string& path);
  bool findProductInfoResource(std::string& path);
  bool loadProductInfo();
  bool readProductInfo();
  bool readStoredProxyCredentials();
  std::string buildPackageServiceUrl(const std::vector<std::pair<std::string, std::string>>& query);
  bool parseLaunchOptions();

  // Applications list and the install-manager library.
  int downloadApplicationsXml();
  int parseApplicationsXml();
  void reportDesktopAppVersions();
  bool compareAndDownloadJex(int& status);
  int loadJexLibrary();
  bool queryInstalledPackages();

  // Install thread, error screens and the launch of the installed application.
  bool startInstallThread();
  void showErrorScreen(int code, bool retryable);
  int determineLaunchKind();
  bool launchInstalledApplication();

  std::string hxaApplicationXml;
  std::string jexLibraryPath;
  std::atomic<bool> running{false};
  std::atomic<bool> initialised{false};

 private:
  trell::Logger* logger = nullptr;
  trell::Logger* pdmLogger = nullptr;
};

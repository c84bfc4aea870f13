// The operations the state machine hands to other components: the applications list, the
// install-manager library, the privileged helper, the install thread, the launch of the
// installed application, the stored credentials, the error screens, the desktop-app channel and
// telemetry. The production implementation forwards to them; tests script this interface.
#pragma once

#include <memory>
#include <string>

class KivHelper;
class WorkflowManager;

class WorkflowCollaborator {
 public:
  virtual ~WorkflowCollaborator() = default;

  // Applications list. The download sets the next state itself and raises its own error.
  virtual bool downloadApplicationsXml() = 0;
  virtual bool parseApplicationsXml() = 0;
  virtual void reportDesktopAppVersions() = 0;

  // Install-manager library. The download sets the next state itself; `status` is written
  // only when it ends on an error.
  virtual bool compareAndDownloadJex(int& status) = 0;
  virtual std::string jexStatusName(int status) = 0;
  virtual bool loadJexLibrary() = 0;

  // Privileged helper: 0 when it runs and accepted us.
  virtual int launchKivHelper() = 0;
  virtual void sendReinitToKivHelper() = 0;
  virtual void closeKivHelperChannel() = 0;

  virtual bool startInstallThread() = 0;

  // The end of the run.
  // Whether the user the installed application would be started for is root: it never is.
  virtual bool consoleUserIsRoot() = 0;
  virtual bool launchInstalledApplication() = 0;
  virtual void determineLaunchKind() = 0;
  virtual bool createQsmInputXmlFromProductXml(std::string& path) = 0;
  virtual void loadHxaLaunchAgent() = 0;
  // The name of the semaphore through which the launcher instance is told to start the
  // desktop app; empty when it cannot be formed.
  virtual std::string launcherEventName() = 0;
  virtual void releaseLocks() = 0;
  // Removes what killed runs left in the temporary folder (work folders, pipe pairs); run only
  // while the bootstrapper lock is held.
  virtual void removeStaleRunLeftovers() {}

  // The remembered proxy credentials; false (outs untouched) when none could be read.
  virtual bool readStoredProxyCredentials(std::string& user, std::string& password) = 0;

  virtual void showErrorScreen(int code, bool retryable, bool enableRetry) = 0;

  // The desktop app's channel in an update run.
  virtual bool initIpcChannel(const std::string& pipeName) = 0;
  virtual int runIpcReadLoop() = 0;
  virtual void stopIpcChannel() = 0;
  // Gives up an open of the channel that still waits for the desktop app; an open channel
  // stays as it is.
  virtual void cancelIpcOpen() {}
  virtual bool isIpcChannelRunning() = 0;
  virtual bool sendIpcError(int code, bool recoverable) = 0;
  virtual bool sendIpcProgress(float percent, bool isComplete, bool cancelEnabled) = 0;

  // Telemetry.
  virtual void setTelemetryProxyCredentials(const std::string& user,
                                            const std::string& password) = 0;
  virtual void markRunningFromMedia() = 0;
  virtual void sendDownloadRetry(const std::string& statusName) = 0;
  virtual void sendJexDownloadError(const std::string& statusName) = 0;
};

// Forwards to the real components on behalf of `owner`.
class ProductionCollaborator : public WorkflowCollaborator {
 public:
  explicit ProductionCollaborator(WorkflowManager* owner);
  ~ProductionCollaborator() override;

  bool downloadApplicationsXml() override;
  bool parseApplicationsXml() override;
  void reportDesktopAppVersions() override;
  bool compareAndDownloadJex(int& status) override;
  std::string jexStatusName(int status) override;
  bool loadJexLibrary() override;
  int launchKivHelper() override;
  void sendReinitToKivHelper() override;
  void closeKivHelperChannel() override;
  bool startInstallThread() override;
  bool consoleUserIsRoot() override;
  bool launchInstalledApplication() override;
  void determineLaunchKind() override;
  bool createQsmInputXmlFromProductXml(std::string& path) override;
  void loadHxaLaunchAgent() override;
  std::string launcherEventName() override;
  void releaseLocks() override;
  void removeStaleRunLeftovers() override;
  bool readStoredProxyCredentials(std::string& user, std::string& password) override;
  void showErrorScreen(int code, bool retryable, bool enableRetry) override;
  bool initIpcChannel(const std::string& pipeName) override;
  int runIpcReadLoop() override;
  void stopIpcChannel() override;
  void cancelIpcOpen() override;
  bool isIpcChannelRunning() override;
  bool sendIpcError(int code, bool recoverable) override;
  bool sendIpcProgress(float percent, bool isComplete, bool cancelEnabled) override;
  void setTelemetryProxyCredentials(const std::string& user, const std::string& password) override;
  void markRunningFromMedia() override;
  void sendDownloadRetry(const std::string& statusName) override;
  void sendJexDownloadError(const std::string& statusName) override;

 private:
  WorkflowManager* owner;
  // One handshake per run: the REINIT and the close follow the launch on the same pipe.
  std::unique_ptr<KivHelper> kivHelper;
};

// Turns each workflow milestone into a telemetry event with the run's standard parameters.
//
// The telemetry library does not depend on the installer's workflow library: the manager works
// on EvsRunFacts, the few session values an event carries. The senders that take the session
// record itself are defined in the workflow library (app/evs_session_senders.cc), which reads
// those values from the record and calls the forms below.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "telemetry/evs_api.h"
#include "trellutils/logger.h"

class QarSessionProxy;
struct JexStatusRecord;

// What an event needs to know of the installer run.
struct EvsRunFacts {
  std::string userGuid;
  std::string prodCode;
  bool hxaqUpdated = false;  // option "hxaqUpdated" present
  bool wskWorkFlow = false;  // option "wskWorkFlow" present
  int installMode = 0;
  bool autoUpdate = false;
  bool repair = false;
  std::string workflowId;              // option value; empty: the kind-1 id file
  std::string qarInstallerWorkflowID;  // option value; empty: the kind-2 id file
  bool hasCloseReason = false;
  std::string closeReason;
};

// What a download's end or failure reports of the install-manager library's status record.
struct EvsDownloadFigures {
  float completeBeforeCancel = 0;
  int buttonClickTime = 0;
  float downloadRate = 0;
  const char* errorSubcodeText = nullptr;  // null: no detail
};
// The figures of a library status record; defined beside the record's own header.
EvsDownloadFigures evsDownloadFigures(const JexStatusRecord& record);

// The session values of a run; empty facts for a null session.
EvsRunFacts evsRunFacts(const QarSessionProxy* session);

class EvsEventManager {
 public:
  static EvsEventManager* getInstance();
  // Posts what is queued and destroys the singleton; the next getInstance makes a new one.
  static void destroyInstance();

  bool sendDownloadRetry(QarSessionProxy* session, const std::string& errorCode);
  bool sendDownloadStart(QarSessionProxy* session);
  bool sendDownloadEnd(QarSessionProxy* session, const JexStatusRecord* record);
  bool sendDownloadFatalError(QarSessionProxy* session, const std::string& errorCode,
                              const std::string& errorSubCode, bool cancelled,
                              const JexStatusRecord* record);
  bool sendInstallStart(QarSessionProxy* session);
  bool sendInstallEnd(QarSessionProxy* session);
  bool sendInstallFatalError(QarSessionProxy* session, const std::string& errorCode);
  bool sendAdminPrivilegesSuccess(QarSessionProxy* session);
  bool sendAdminPrivilegesFailure(QarSessionProxy* session);
  bool sendJexDownloadError(QarSessionProxy* session, const std::string& errorCode);

  bool sendEvent(const std::string& eventCode, QarSessionProxy* session,
                 const std::string& errorCode, const std::string& errorSeverity, bool cancelled,
                 const std::string& elevationTime, const std::string& elevationAction,
                 const JexStatusRecord* record, const std::string& adminValue,
                 const std::string& errorSubCode);

  // The same senders over the run's facts.
  bool sendDownloadRetry(const EvsRunFacts& facts, const std::string& errorCode);
  bool sendDownloadStart(const EvsRunFacts& facts);
  bool sendDownloadEnd(const EvsRunFacts& facts, const EvsDownloadFigures* figures);
  bool sendDownloadFatalError(const EvsRunFacts& facts, const std::string& errorCode,
                              const std::string& errorSubCode, bool cancelled,
                              const EvsDownloadFigures* figures);
  bool sendInstallStart(const EvsRunFacts& facts);
  bool sendInstallEnd(const EvsRunFacts& facts);
  bool sendInstallFatalError(const EvsRunFacts& facts, const std::string& errorCode);
  bool sendAdminPrivilegesSuccess(const EvsRunFacts& facts);
  bool sendAdminPrivilegesFailure(const EvsRunFacts& facts);
  bool sendJexDownloadError(const EvsRunFacts& facts, const std::string& errorCode);

  bool sendEvent(const std::string& eventCode, const EvsRunFacts& facts,
                 const std::string& errorCode, const std::string& errorSeverity, bool cancelled,
                 const std::string& elevationTime, const std::string& elevationAction,
                 const EvsDownloadFigures* figures, const std::string& adminValue,
                 const std::string& errorSubCode);

  void setVersions(const std::string& versionOnMachine, const std::string& versionDownloading);
  // The password goes to the telemetry client only, never to a log line.
  void setProxyCredentials(const std::string& user, const std::string& password);

  // Adds the "//install_result/evs_params/param" pairs of installResultXml to the event.
  bool addInstallResultParams(const char* event);

  // The run's session id, "{GUID}", made once per process.
  static const std::string& sessionId();

  std::map<int, std::string> JexStatusNames;
  std::map<int, std::string> EngineErrorNames;
  std::atomic<bool> useKivCodes{false};
  // Set once the privileged helper has been launched; fatal download errors report "YES".
  std::atomic<bool> elevatedHelperLaunched{false};
  // Written by the install thread before it sends the install fatal error, on that thread.
  std::string installResultXml;

  bool downloadStarted() const { return downloadStartedFlag.load(); }
  bool installStarted() const { return installStartedFlag.load(); }
  const std::string& osBitness() const { return osBitnessText; }

 private:
  EvsEventManager();
  ~EvsEventManager();
  EvsEventManager(const EvsEventManager&) = delete;
  EvsEventManager& operator=(const EvsEventManager&) = delete;

  // Fixed by the first event of the process.
  std::string installModeFor(const EvsRunFacts& facts, const std::string& adminValue);

  std::string osBitnessText;
  mutable std::mutex versionsLock;
  std::string versionOnMachine;
  std::string versionDownloading;
  std::atomic<bool> downloadStartedFlag{false};
  std::atomic<bool> installStartedFlag{false};
  std::once_flag installModeOnce;
  std::string installModeText;
  trell::Logger logger{"QAR", "", "Download", "QAR", "EVS"};
  const char* clientHandle = nullptr;
};

// The current workflow id of kind 1 (bootstrapper) or 2 (installer), read from or created in its
// file in the console user's folder.
void getWorkflowId(std::string& id, trell::Logger* logger, int kind);

// The id file of a kind ("temp_qar_wid", "temp_ins_qar_wid") in the console user's Trell
// folder, made when missing; the folder itself for any other kind; empty when unresolvable.
std::string workflowIdFilePath(int kind);

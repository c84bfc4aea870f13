// Turns each workflow milestone into a telemetry event with the run's standard parameters.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "telemetry/evs_api.h"
#include "trellutils/logger.h"

class QarSessionProxy;
struct JexStatusRecord;

class EvsEventManager {
 public:
  static EvsEventManager* getInstance();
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

  void setVersions(const std::string& versionOnMachine, const std::string& versionDownloading);
  void setProxyCredentials(const std::string& user, const std::string& password);

  std::map<int, std::string> JexStatusNames;
  std::map<int, std::string> EngineErrorNames;
  std::atomic<bool> useKivCodes{false};
  std::string installResultXml;
};

// The current workflow id of kind 1 (bootstrapper) or 2 (installer), read from or created in its
// file in the console user's folder.
void getWorkflowId(std::string& id, trell::Logger* logger, int kind);

// The event manager's senders over the session record: they read the few values an event
// carries and hand them to the telemetry library, which knows nothing of the session.
#include "app/jex_api.h"
#include "app/qar_session_proxy.h"
#include "telemetry/evs_event_manager.h"

// Takes a snapshot of the session for one event. A null session gives default-constructed facts
// rather than a failure, so the senders below still make their call.
EvsRunFacts evsRunFacts(const QarSessionProxy* session) {
  EvsRunFacts facts;
  if (!session) return facts;
  facts.userGuid = session->userGuid;
  facts.prodCode = session->productInfo.getProdCode();
  facts.hxaqUpdated = session->commandLine.hasArgument("hxaqUpdated");
  facts.wskWorkFlow = session->commandLine.hasArgument("wskWorkFlow");
  facts.installMode = session->installMode.load();
  facts.autoUpdate = session->autoUpdate;
  facts.repair = session->repair;
  facts.workflowId = session->workflowId;
  facts.qarInstallerWorkflowID = session->qarInstallerWorkflowID;
  // The pointer is loaded once, so the test and the assignment see the same reason even if another
  // thread changes it in between. hasCloseReason keeps "no reason set" distinct from a reason that
  // is an empty text.
  if (const char* reason = session->closeReason.load()) {
    facts.hasCloseReason = true;
    facts.closeReason = reason;
  }
  return facts;
}

// Takes a reference, so the caller must have a record; FiguresOf below deals with the null case.
EvsDownloadFigures evsDownloadFigures(const JexStatusRecord& record) {
  EvsDownloadFigures figures;
  figures.completeBeforeCancel = record.completeBeforeCancel;
  figures.buttonClickTime = record.buttonClickTime;
  figures.downloadRate = record.downloadRate;
  figures.errorSubcodeText = record.errorSubcodeText;
  return figures;
}

namespace {

// Valid for the call it is made for: the text stays the record's.
struct FiguresOf {
  // Turns a record that may be null into a pointer that may be null, so the telemetry side can
  // tell "no record" from a record whose figures are zero.
  explicit FiguresOf(const JexStatusRecord* record) {
    if (record) figures = evsDownloadFigures(*record);
    pointer = record ? &figures : nullptr;
  }
  EvsDownloadFigures figures;
  // Points into this same object. A copy would still point at the original's figures, so use it
  // only as a temporary, which lives until the call it is passed to has returned.
  const EvsDownloadFigures* pointer;
};

}  // namespace

// Not a recursion: the EvsRunFacts argument selects the overload that takes facts instead of a
// session. The other senders here work the same way, and each call takes a fresh snapshot.
bool EvsEventManager::sendDownloadRetry(QarSessionProxy* session, const std::string& errorCode) {
  return sendDownloadRetry(evsRunFacts(session), errorCode);
}

bool EvsEventManager::sendDownloadStart(QarSessionProxy* session) {
  return sendDownloadStart(evsRunFacts(session));
}

bool EvsEventManager::sendDownloadEnd(QarSessionProxy* session, const JexStatusRecord* record) {
  return sendDownloadEnd(evsRunFacts(session), FiguresOf(record).pointer);
}

// The error codes and the cancelled flag come from the caller; only the run facts and the download
// figures are derived here.
bool EvsEventManager::sendDownloadFatalError(QarSessionProxy* session, const std::string& errorCode,
                                             const std::string& errorSubCode, bool cancelled,
                                             const JexStatusRecord* record) {
  return sendDownloadFatalError(evsRunFacts(session), errorCode, errorSubCode, cancelled,
                                FiguresOf(record).pointer);
}

bool EvsEventManager::sendInstallStart(QarSessionProxy* session) {
  return sendInstallStart(evsRunFacts(session));
}

bool EvsEventManager::sendInstallEnd(QarSessionProxy* session) {
  return sendInstallEnd(evsRunFacts(session));
}

bool EvsEventManager::sendInstallFatalError(QarSessionProxy* session,
                                            const std::string& errorCode) {
  return sendInstallFatalError(evsRunFacts(session), errorCode);
}

bool EvsEventManager::sendAdminPrivilegesSuccess(QarSessionProxy* session) {
  return sendAdminPrivilegesSuccess(evsRunFacts(session));
}

bool EvsEventManager::sendAdminPrivilegesFailure(QarSessionProxy* session) {
  return sendAdminPrivilegesFailure(evsRunFacts(session));
}

bool EvsEventManager::sendJexDownloadError(QarSessionProxy* session, const std::string& errorCode) {
  return sendJexDownloadError(evsRunFacts(session), errorCode);
}

// The general form, with the event code chosen by the caller. Several neighbouring parameters are
// strings, so a swapped pair would still compile; keep the order equal to that of the facts
// overload.
bool EvsEventManager::sendEvent(const std::string& eventCode, QarSessionProxy* session,
                                const std::string& errorCode, const std::string& errorSeverity,
                                bool cancelled, const std::string& elevationTime,
                                const std::string& elevationAction, const JexStatusRecord* record,
                                const std::string& adminValue, const std::string& errorSubCode) {
  return sendEvent(eventCode, evsRunFacts(session), errorCode, errorSeverity, cancelled,
                   elevationTime, elevationAction, FiguresOf(record).pointer, adminValue,
                   errorSubCode);
}

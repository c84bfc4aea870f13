/*
 * Turns the session's last status code into what the user sees. WorkflowManager::showErrorScreen
 * wraps the mediator in a MediatorView and passes it to showErrorScreenOn, which reads the code
 * and picks a progress title, the proxy sheet, a warning or a fatal screen. The text comes from a
 * table of dictionary keys, is localised through the session's QarUtils and gets the code
 * appended. Two of the paths also store a value in the session, and they do so even when there is
 * no mediator to show anything.
 */
#include "app/error_screens.h"

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/qar_utils.h"
#include "app/view_mediator.h"
#include "app/workflow_manager.h"
#include "trellutils/logger.h"

namespace {

// Each key stays one literal, so that the dictionary check finds it with its default text.
// clang-format off
constexpr const char* kDvxFailed = "$$$/QAR/DvxFailed=There seems to be a problem with the downloaded file(s). For troubleshooting tips, please visit our customer support page.";
// The marked span is replaced by the required OS version in errorScreenText. A translation has to
// keep both "@#" marks, or the version is not filled in.
constexpr const char* kOsReqNotMet = "$$$/QAR/OSReqNotMet=OS does not meet the minimum system requirements for this installer. @#<version string>@# is the minimum required for installation.";
constexpr const char* kVolumeCaseSensitive = "$$$/QAR/VolumeCaseSensitive=Installation on case-sensitive volumes is not supported. Please choose a different volume for installation.";
constexpr const char* kErrorDiskSpace = "$$$/QAR/ErrorDiskSpace=Insufficient hard disk space. Please free up some more space and try again.";
constexpr const char* kAdminError = "$$$/QAR/AdminError=Administrator privileges are required to continue with the installation.";
constexpr const char* kFileAccessErrorInstall = "$$$/QAR/FileAccessErrorInstall=Installer was unable to access a critical file/directory. Please try installing again.";
constexpr const char* kFileCopyErrorInstall = "$$$/QAR/FileCopyErrorInstall=Installer was unable to copy a critical file/directory. Please try installing again.";
constexpr const char* kFileCreateErrorInstall = "$$$/QAR/FileCreateErrorInstall=Installer was unable to create a critical file/directory. Please try installing again.";
constexpr const char* kNetworkLocationError = "$$$/QAR/NetworkLocationError=This application cannot be run from a network drive. Please copy it to a local folder and re-launch it.";
constexpr const char* kAnotherMsiRunning = "$$$/QAR/AnotherMSIRunning=Another installer is currently running, which must be closed before installing this product. Please close other installers.";
constexpr const char* kWaitOrClose = "$$$/QAR/WaitOrCloseOtherInstances=Tovin Larkspan is currently running, which must be closed before installing this product. Please close or wait for it to complete.";
constexpr const char* kWaitOrCloseNotifier = "$$$/QAR/WaitOrCloseOtherInstancesNotifier=Tovin Larkspan Notifier is currently running, which must be closed before installing this product. Please close or wait for it to complete.";
constexpr const char* kWaitOrCloseHxaq = "$$$/QAR/WaitOrCloseOtherInstancesHxaq=Another version of Nimbrel desktop is currently running.To continue, please quit that instance and click retry.";
constexpr const char* kPluginLoaded = "$$$/QAR/TovinDetecPluginLoaded=Please close Internet Browsers and relaunch Nimbrel desktop installer to complete your update";
constexpr const char* kDownloadError = "$$$/QAR/ErrorDownloadError=There seems to be a problem with the download process. For troubleshooting tips, please visit our customer support page.";
constexpr const char* kExtractionError = "$$$/QAR/ZSJexExtractionError=There seems to be a problem in extracting files. It could be because there is no space on the disk. For additional troubleshooting tips, please visit our customer support page.";
constexpr const char* kFileAccessError = "$$$/QAR/FileAccessError=There seems to be a problem accessing a critical file/directory during download. For troubleshooting tips, please visit our customer support page.";
constexpr const char* kNetworkUnavailableText = "$$$/QAR/NetworkUnavailable=Please connect to internet, then try again.";
constexpr const char* kServerErr = "$$$/QAR/DownloadServerErr=The server is currently not responding. Please try after some time.";
constexpr const char* kDiskSpaceErr = "$$$/QAR/DownloadDiskSpaceErr=There seems to be a problem with the download due to limited disk space. For troubleshooting tips, please visit our customer support page.";
constexpr const char* kPermissionErr = "$$$/QAR/DownloadPermisionErr=You do not have permission to download a file on this system.";
// Reaches the user only when 212 is shown as not retryable; a retryable 212 opens the proxy sheet
// instead.
constexpr const char* kResumableErr = "$$$/QAR/DownloadResumableErr=Download cannot proceed without successful proxy authentication. Please provide valid proxy credentials  to continue.";
constexpr const char* kDefault = "$$$/QAR/KivInstallFailedHxaq=Nimbrel desktop failed to install.";
// The blank after "=" belongs to the text: it separates the code from the message, since the two
// are joined without a separator.
constexpr const char* kCodeSuffix = "$$$/QAR/ErrorMessage= (Error code: @#<error string>@#)";
constexpr const char* kProxyTitle = "$$$/QAR/AuthProxyErrorLabel=Please provide your proxy server username and password";
// clang-format on
constexpr const char* kProxyUser = "$$$/QAR/AuthProxyUsernameLabel=Username";
constexpr const char* kProxyPassword = "$$$/QAR/AuthProxyPasswordLabel=Password";

// Replaces the first "@#...@#" span with the value; a text without a closing mark stays as is.
void fillFirstPlaceholder(std::string& text, const std::string& value) {
  // With " (Error code: @#<error string>@#)" and the value 23, open is 14 and close is 30, so 18
  // characters go, both marks included, and " (Error code: 23)" remains.
  size_t open = text.find("@#");
  if (open == std::string::npos) return;
  // Starting one past the opening mark is enough: that position holds "#", so the opening mark
  // cannot be found again as its own closing mark.
  size_t close = text.find("@#", open + 1);
  if (close == std::string::npos) return;
  text.replace(open, close + 2 - open, value);
}

// Built on first use and then kept for the rest of the process, so no logger is constructed before
// an error screen needs one.
trell::Logger& screenLogger() {
  static trell::Logger logger("Qar", "", "Hxa", "Qar", "WorkflowManager");
  return logger;
}

}  // namespace

// The returned key points at a constant with static lifetime, so callers may keep it. The
// supportLink flag matters only for the fatal screen; the warning screen has no parameter for it.
ErrorScreenMessage errorScreenMessage(int code) {
  switch (code) {
    case 4:
    case 72:
    case 73:
    case 203:
    case 205:
    case 214: return {kDvxFailed, true};
    case 21: return {kOsReqNotMet, false};
    case 22: return {kVolumeCaseSensitive, false};
    case 23: return {kErrorDiskSpace, false};
    case 24: return {kAdminError, false};
    case 41:
    case 42:
    case 45:
    case 46:
    case 47:
    case 48:
    case 49: return {kFileAccessErrorInstall, false};
    case 43: return {kFileCopyErrorInstall, false};
    case 44: return {kFileCreateErrorInstall, false};
    case 71: return {kNetworkLocationError, false};
    case 81:
    case 87: return {kAnotherMsiRunning, false};
    case 82:
    case 83: return {kWaitOrClose, false};
    case 84:
    case 85: return {kWaitOrCloseNotifier, false};
    case 86: return {kWaitOrCloseHxaq, false};
    case 88: return {kPluginLoaded, false};
    case 201:
    case 210:
    case 211:
    case 213: return {kDownloadError, true};
    case 202: return {kExtractionError, true};
    case 204: return {kFileAccessError, true};
    // showErrorScreenOn handles 206 before it asks for this row and uses the same key itself; the
    // row serves direct calls of errorScreenText.
    case 206: return {kNetworkUnavailableText, false};
    case 207: return {kServerErr, false};
    case 208: return {kDiskSpaceErr, true};
    case 209: return {kPermissionErr, false};
    case 212: return {kResumableErr, false};
    // A code without a row, 74 for example, still gives a usable text: the general failure
    // message, with the number in the suffix telling such codes apart.
    default: return {kDefault, false};
  }
}

// Joins two separately localised texts, message first and code suffix second. With the English
// texts, code 24 gives "Administrator privileges are required to continue with the installation.
// (Error code: 24)".
std::string errorScreenText(const QarUtils& utils, int code, const std::string& requiredOsVersion) {
  std::string message;
  utils.getLocalizedString(errorScreenMessage(code).key, message);
  // Only the message of 21 carries a placeholder. An empty version removes the marked span and
  // puts nothing in its place.
  if (code == 21) fillFirstPlaceholder(message, requiredOsVersion);
  std::string suffix;
  utils.getLocalizedString(kCodeSuffix, suffix);
  fillFirstPlaceholder(suffix, std::to_string(code));
  return message + suffix;
}

// The order of the tests matters: 206 and the retryable 212 have their own presentation and must
// return before the general warning or fatal screen is chosen.
void showErrorScreenOn(QarSessionProxy& session, QarViewController& view,
                       const std::string& requiredOsVersion, bool retryable, bool enableRetry) {
  // Read once, so that the branch taken, the text and the support link all belong to the same
  // status even if the session's value changes meanwhile.
  const int code = session.lastInstallStatus.load();
  // Zero means there is no error to show; without this return it would fall to the default row and
  // be reported as a failed installation.
  if (code == 0) return;
  // A lost network replaces only the progress title, without a code suffix, whatever retryable
  // says. The flag stored afterwards records in the session that the download screen has to be
  // restored.
  if (code == 206) {
    std::string title;
    session.utils.getLocalizedString(kNetworkUnavailableText, title);
    view.updateProgressTitle(title);
    session.restoreDownloadScreen.store(true);
    return;
  }
  // Without retryable, 212 falls through to the fatal screen with its own message and no support
  // link.
  if (code == 212 && retryable) {
    // Stored before the sheet appears, so this value cannot overwrite one that is set in response
    // to the user's answer.
    session.jexCallbackAction.store(kJexActionWaitForUser);
    screenLogger().error("", "Prompting for proxy credentials");
    std::string title, user, password;
    session.utils.getLocalizedString(kProxyTitle, title);
    session.utils.getLocalizedString(kProxyUser, user);
    session.utils.getLocalizedString(kProxyPassword, password);
    view.showProxyDialog(title, user, password);
    return;
  }
  const std::string text = errorScreenText(session.utils, code, requiredOsVersion);
  // enableRetry counts only here: a warning can appear with Retry on or off, while the fatal
  // screen takes no such choice.
  if (retryable) {
    view.enableWarningErrorScreen(text, enableRetry);
  } else {
    view.enableFatalErrorScreen(text, errorScreenMessage(code).supportLink);
  }
}

// Does nothing without a session, since both the code and the localisation come from it. The view
// lives on the stack and is used only during this call.
void WorkflowManager::showErrorScreen(bool retryable, bool enableRetry) {
  QarSessionProxy* current = session();
  if (!current) return;
  MediatorView view(viewMediator());
  showErrorScreenOn(*current, view, requiredOsVersionText, retryable, enableRetry);
}

// The mediator is a plain pointer that this class neither owns nor deletes, so it has to outlive
// the view. Like the other forwarding methods here, this one tests it on each call, because the
// constructor accepts null.
void MediatorView::closeUI() {
  if (mediator) mediator->closeUI();
}
void MediatorView::enableQuitButton(bool enable) {
  if (mediator) mediator->enableQuitButton(enable);
}
void MediatorView::showConfirmatinoDialogForQuit() {
  if (mediator) mediator->showConfirmatinoDialogForQuit();
}
void MediatorView::updateProgressTitle(const std::string& text) {
  if (mediator) mediator->updateProgressTitle(text);
}
void MediatorView::enableFatalErrorScreen(const std::string& text, bool showSupportLink) {
  if (mediator) mediator->enableFatalErrorScreen(text, showSupportLink);
}
void MediatorView::enableWarningErrorScreen(const std::string& text, bool enableRetry) {
  if (mediator) mediator->enableWarningErrorScreen(text, enableRetry);
}
void MediatorView::enableProgressScreen(const std::string& title, bool quitEnabled) {
  if (mediator) mediator->enableProgressScreen(title, quitEnabled);
}
void MediatorView::updateProgressPercent(float percent) {
  if (mediator) mediator->updateProgressPercent(percent);
}
// Only the labels travel through this call. It returns nothing, so the credentials the user enters
// do not come back to showErrorScreenOn.
void MediatorView::showProxyDialog(const std::string& title, const std::string& userNameLabel,
                                   const std::string& passwordLabel) {
  if (mediator) mediator->showProxyDialog(title, userNameLabel, passwordLabel);
}

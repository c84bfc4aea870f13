// The integer words of the installer session, shared by every thread of a run.
#pragma once

// A plain int underneath, so a state can be stored directly in the session's std::atomic<int>
// workflowState.
enum WorkflowState : int {
  kStateNone = 0,
  InitScreen = 1,
  ReadProductInfo = 2,
  QarLock = 3,
  BootstrapperLock = 4,
  SystemCheckState = 5,
  DeploymentLock = 6,
  DownloadApplicationsXml = 7,
  ParseApplicationsXml = 8,
  DownloadJex = 9,
  LoadJex = 10,
  ValidateJex = 11,
  LaunchKivHelper = 12,
  StartInstall = 13,
  Installing = 14,
  InstallFailed = 15,
  LaunchKivOrHxa = 16,
  Terminate = 17,
  Fatal = 18,
};

enum UserEvent : int {
  kUserEventNone = 0,
  kUserEventClose = 1,
  kUserEventProxyCredentialsSubmitted = 2,
  kUserEventProxyDialogCancelled = 3,
  kUserEventRetry = 4,
  kUserEventQuitConfirmed = 5,
  kUserEventQuitDeclined = 6,
  kUserEventBlocked = 9,
};

enum JexCallbackAction : int {
  kJexActionNone = 0,
  kJexActionDownloadStarted = 1,
  kJexActionWaitForUser = 2,
  kJexActionContinue = 3,
  kJexActionCancel = 4,
  kJexActionRetry = 5,
  kJexActionInProgress = 6,
};

namespace InstallMode {
// The namespace keeps names as general as Update and Repair out of the global scope. The session
// starts at 0, Legacy, and its destructor deletes a downloaded applications list only in Legacy,
// Update and Repair.
enum : int { Legacy = 0, Esd = 1, ProductMedia = 2, Update = 3, Repair = 4 };
}

enum LaunchKind : int { CustomUrlHandler = 0, Customized = 1, DoubleClick = 2 };

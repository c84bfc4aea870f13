// The window's event sink: the user's answers go into the session's words, which the workflow
// thread polls. Nothing here locks on the workflow or waits for it.
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/view_mediator.h"

void ViewMediator::requestClose(bool fromTaskbar) {
  if (!session) return;
  if (fromTaskbar) session->closeReason = "CloseFromTaskbar";
  session->userEvent = kUserEventClose;
}

void ViewMediator::submitProxyCredentials(const std::string& user, const std::string& password) {
  if (!session) return;
  // The workflow reads the credentials once it sees the event, so they go first.
  session->setProxyCredentials(user, password);
  session->userEvent = kUserEventProxyCredentialsSubmitted;
}

void ViewMediator::cancelProxyDialog() {
  if (session) session->userEvent = kUserEventProxyDialogCancelled;
}

void ViewMediator::retry() {
  if (session) session->userEvent = kUserEventRetry;
}

void ViewMediator::confirmQuit() {
  if (!session) return;
  // Taken here, before the workflow sees the event: no step starts its work after the answer.
  session->takeCancel();
  session->userEvent = kUserEventQuitConfirmed;
}

void ViewMediator::declineQuit() {
  if (session) session->userEvent = kUserEventQuitDeclined;
}

void ViewMediator::updateNow() {
  if (session) session->workflowState = LaunchKivHelper;
}

void ViewMediator::updateLater() {
  if (session) session->workflowState = LaunchKivOrHxa;
}

void ViewMediator::setRememberCredentials(bool remember) {
  if (session) session->rememberCredentials = remember;
}

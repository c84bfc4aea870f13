/*
 * Passes the workflow's screen requests on to whichever window controller is set at the moment.
 * Each operation looks the controller up anew through the wired handles, and does nothing when
 * there is none. Requests that put something to the user are also logged. No answer is returned
 * here: it arrives later through the event methods, which write it into the session.
 */
#include "app/view_mediator.h"

#include "app/qar_session_proxy.h"
#include "trellutils/logger.h"

ViewMediator::ViewMediator() = default;

// Keeps plain pointers and takes no ownership, so the three objects must outlive their use here.
// Until this is called they are null and the operations do nothing.
void ViewMediator::wire(QarSessionProxy* session, QarUtils* utils, QarViewHandles* viewHandles) {
  this->session = session;
  this->utils = utils;
  this->viewHandles = viewHandles;
}

namespace {

// Loaded once per operation, and the caller tests and uses that one pointer: the window's owner
// may set the controller to null while other threads still call in.
QarViewController* controllerOf(const QarViewHandles* handles) {
  return handles ? handles->controller.load() : nullptr;
}

// Screen operations are skipped in a run without a window; closing and the two dialogs still
// go to the controller, which decides what they mean there.
QarViewController* screenController(const ViewMediator& m) {
  // Without a session the run counts as not silent.
  if (m.session && m.session->silent) return nullptr;
  return controllerOf(m.viewHandles);
}

// What the window puts to the user, said once in the log: whoever watches the run elsewhere (the
// demo's terminal) learns why it waits.
void logQuestion(const ViewMediator& m, const char* question, const std::string& text = "") {
  // The same conditions under which a screen operation reaches a controller, so the log does not
  // report a question that no screen shows.
  if (!controllerOf(m.viewHandles) || (m.session && m.session->silent)) return;
  static trell::Logger logger("Qar", "", "Hxa", "Qar", "WorkflowManager");
  logger.info("The window asks %s%s%s", question, text.empty() ? "" : ": ", text.c_str());
}

}  // namespace

void ViewMediator::closeUI() {
  if (QarViewController* c = controllerOf(viewHandles)) c->closeUI();
}

void ViewMediator::enableQuitButton(bool enable) {
  if (QarViewController* c = screenController(*this)) c->enableQuitButton(enable);
}

void ViewMediator::showConfirmatinoDialogForQuit() {
  // In a silent run this logs nothing, yet the call below still goes to the controller.
  logQuestion(*this, "whether to cancel the install");
  if (QarViewController* c = controllerOf(viewHandles)) c->showConfirmatinoDialogForQuit();
}

void ViewMediator::updateProgressTitle(const std::string& text) {
  if (QarViewController* c = screenController(*this)) c->updateProgressTitle(text);
}

void ViewMediator::enableFatalErrorScreen(const std::string& text, bool showSupportLink) {
  logQuestion(*this, "to be closed after an error", text);
  if (QarViewController* c = screenController(*this))
    c->enableFatalErrorScreen(text, showSupportLink);
}

void ViewMediator::enableWarningErrorScreen(const std::string& text, bool enableRetry) {
  // The wording follows the choice offered: with enableRetry the log reads "The window asks to
  // retry or cancel: " and then the text.
  logQuestion(*this, enableRetry ? "to retry or cancel" : "to cancel after an error", text);
  if (QarViewController* c = screenController(*this))
    c->enableWarningErrorScreen(text, enableRetry);
}

void ViewMediator::enableProgressScreen(const std::string& title, bool quitEnabled) {
  if (QarViewController* c = screenController(*this)) c->enableProgressScreen(title, quitEnabled);
}

void ViewMediator::updateProgressPercent(float percent) {
  if (QarViewController* c = screenController(*this)) c->updateProgressPercent(percent);
}

void ViewMediator::showProxyDialog(const std::string& title, const std::string& userNameLabel,
                                   const std::string& passwordLabel) {
  // Logs the question only; the user name and password come back through submitProxyCredentials.
  logQuestion(*this, "for the proxy's user name and password");
  if (QarViewController* c = controllerOf(viewHandles))
    c->showProxyDialog(title, userNameLabel, passwordLabel);
}

int ViewMediator::isUIUp() const { return viewHandles ? viewHandles->uiUp : 0; }

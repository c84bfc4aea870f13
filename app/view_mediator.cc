#include "app/view_mediator.h"

#include "app/qar_session_proxy.h"

ViewMediator::ViewMediator() = default;

void ViewMediator::wire(QarSessionProxy* session, QarUtils* utils, QarViewHandles* viewHandles) {
  this->session = session;
  this->utils = utils;
  this->viewHandles = viewHandles;
}

namespace {

QarViewController* controllerOf(const QarViewHandles* handles) {
  return handles ? handles->controller.load() : nullptr;
}

// Screen operations are skipped in a run without a window; closing and the two dialogs still
// go to the controller, which decides what they mean there.
QarViewController* screenController(const ViewMediator& m) {
  if (m.session && m.session->silent) return nullptr;
  return controllerOf(m.viewHandles);
}

}  // namespace

void ViewMediator::closeUI() {
  if (QarViewController* c = controllerOf(viewHandles)) c->closeUI();
}

void ViewMediator::enableQuitButton(bool enable) {
  if (QarViewController* c = screenController(*this)) c->enableQuitButton(enable);
}

void ViewMediator::showConfirmatinoDialogForQuit() {
  if (QarViewController* c = controllerOf(viewHandles)) c->showConfirmatinoDialogForQuit();
}

void ViewMediator::updateProgressTitle(const std::string& text) {
  if (QarViewController* c = screenController(*this)) c->updateProgressTitle(text);
}

void ViewMediator::enableFatalErrorScreen(const std::string& text, bool showSupportLink) {
  if (QarViewController* c = screenController(*this))
    c->enableFatalErrorScreen(text, showSupportLink);
}

void ViewMediator::enableWarningErrorScreen(const std::string& text, bool enableRetry) {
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
  if (QarViewController* c = controllerOf(viewHandles))
    c->showProxyDialog(title, userNameLabel, passwordLabel);
}

int ViewMediator::isUIUp() const { return viewHandles ? viewHandles->uiUp : 0; }

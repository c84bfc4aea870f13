// The window driven inside the test process over a session, with no window process between:
// the user's actions go straight to ViewMediator's event operations and the texts come from the
// session's dictionary. What the root run adds to an answer (the network hint on a Retry after a
// lost network) is done here as the run does it.
#pragma once

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/view_mediator.h"
#include "window/app_controller.h"

namespace wintest {

class MediatorEvents : public window::WindowEvents {
 public:
  MediatorEvents(QarSessionProxy& session, ViewMediator& mediator)
      : session_(session), mediator_(mediator) {}
  void requestClose(bool fromTaskbar) override { mediator_.requestClose(fromTaskbar); }
  void confirmQuit() override { mediator_.confirmQuit(); }
  void declineQuit() override { mediator_.declineQuit(); }
  void retry() override {
    if (session_.lastInstallStatus == 207 && controller) controller->showNetworkHint();
    mediator_.retry();
  }
  void submitProxyCredentials(const std::string& user, const std::string& password) override {
    mediator_.submitProxyCredentials(user, password);
  }
  void cancelProxyDialog() override { mediator_.cancelProxyDialog(); }
  void setRememberCredentials(bool remember) override {
    mediator_.setRememberCredentials(remember);
  }
  void updateNow() override { mediator_.updateNow(); }
  void updateLater() override { mediator_.updateLater(); }

  window::AppController* controller = nullptr;

 private:
  QarSessionProxy& session_;
  ViewMediator& mediator_;
};

// A run of the window over `session` and `mediator`; the caller adds the workflow's hooks.
inline window::WindowedRun sessionRun(QarSessionProxy& session, ViewMediator& mediator,
                                      MediatorEvents& events) {
  window::WindowedRun run;
  run.events = &events;
  run.localize = [&session](const std::string& key) {
    std::string text;
    session.utils.getLocalizedString(key, text);
    return text;
  };
  run.lastPercent = &mediator.lastPercent;
  run.registerController = [&session, &events](window::AppController& c) {
    events.controller = &c;
    session.viewHandles.controller = &c;
  };
  run.releaseWaiters = [&session] { session.jexCallbackAction = kJexActionCancel; };
  return run;
}

}  // namespace wintest

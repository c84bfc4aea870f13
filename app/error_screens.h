// The error screens: one localised message per status code, shown as a fatal error, as a warning
// with Retry, or, for two codes, as a retitled progress screen or the proxy-credentials sheet.
#pragma once

#include <string>

#include "app/qar_view_handles.h"

class QarSessionProxy;
class QarUtils;
class ViewMediator;

struct ErrorScreenMessage {
  const char* key;  // "$$$/QAR/<name>=<English text>"
  bool supportLink;
};

// The table row of a code (the default row for codes without one).
ErrorScreenMessage errorScreenMessage(int code);

// The localised message of a code followed by its code suffix; the OS requirement fills the
// placeholder of code 21.
std::string errorScreenText(const QarUtils& utils, int code, const std::string& requiredOsVersion);

// Shows the session's lastInstallStatus on the view.
void showErrorScreenOn(QarSessionProxy& session, QarViewController& view,
                       const std::string& requiredOsVersion, bool retryable, bool enableRetry);

// The window as the mediator offers it; nothing happens without a mediator.
class MediatorView : public QarViewController {
 public:
  explicit MediatorView(ViewMediator* mediator) : mediator(mediator) {}
  void closeUI() override;
  void enableQuitButton(bool enable) override;
  void showConfirmatinoDialogForQuit() override;
  void updateProgressTitle(const std::string& text) override;
  void enableFatalErrorScreen(const std::string& text, bool showSupportLink) override;
  void enableWarningErrorScreen(const std::string& text, bool enableRetry) override;
  void enableProgressScreen(const std::string& title, bool quitEnabled) override;
  void updateProgressPercent(float percent) override;
  void showProxyDialog(const std::string& title, const std::string& userNameLabel,
                       const std::string& passwordLabel) override;

 private:
  ViewMediator* mediator;
};

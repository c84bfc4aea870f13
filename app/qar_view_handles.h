// The session's handles on the progress window.
#pragma once

#include <atomic>
#include <string>

// What the workflow asks of the progress window; the window controller implements it and
// performs each call on the main thread (the mediator decides which calls wait).
class QarViewController {
 public:
  virtual ~QarViewController() = default;
  virtual void closeUI() = 0;
  virtual void enableQuitButton(bool enable) = 0;
  // Returns once the user has answered; the answer is already in the session.
  virtual void showConfirmatinoDialogForQuit() = 0;
  virtual void updateProgressTitle(const std::string& text) = 0;
  virtual void enableFatalErrorScreen(const std::string& text, bool showSupportLink) = 0;
  virtual void enableWarningErrorScreen(const std::string& text, bool enableRetry) = 0;
  virtual void enableProgressScreen(const std::string& title, bool quitEnabled) = 0;
  virtual void updateProgressPercent(float percent) = 0;
  // Returns once the sheet is closed.
  virtual void showProxyDialog(const std::string& title, const std::string& userNameLabel,
                               const std::string& passwordLabel) = 0;
};

struct QarViewHandles {
  std::string name;
  int uiUp = 0;
  // Stored by the window controller once its window has loaded, on the main thread, while the
  // workflow threads may already be reading it.
  std::atomic<QarViewController*> controller{nullptr};
};

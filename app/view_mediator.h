// The workflow's only handle on the progress window; in a silent run the screen operations do
// nothing. Also carries the operations through which the window reports the user's answers.
#pragma once

#include <string>

#include "app/qar_view_handles.h"
#include "dictionary/dictionary.h"

class QarSessionProxy;
class QarUtils;

class ViewMediator {
 public:
  ViewMediator();
  void wire(QarSessionProxy* session, QarUtils* utils, QarViewHandles* viewHandles);

  void closeUI();
  void enableQuitButton(bool enable);
  void showConfirmatinoDialogForQuit();
  void updateProgressTitle(const std::string& text);
  void enableFatalErrorScreen(const std::string& text, bool showSupportLink);
  void enableWarningErrorScreen(const std::string& text, bool enableRetry);
  void enableProgressScreen(const std::string& title, bool quitEnabled);
  void updateProgressPercent(float percent);
  void showProxyDialog(const std::string& title, const std::string& userNameLabel,
                       const std::string& passwordLabel);
  int isUIUp() const;

  // The window's event sink: the user's answers, written into the session.
  void requestClose(bool fromTaskbar);
  void confirmQuit();
  void declineQuit();
  void retry();
  void submitProxyCredentials(const std::string& user, const std::string& password);
  void cancelProxyDialog();
  void setRememberCredentials(bool remember);
  void updateNow();
  void updateLater();

  QarSessionProxy* session = nullptr;
  QarUtils* utils = nullptr;
  QarViewHandles* viewHandles = nullptr;
  dravik::QlexemeString text;
  int lastPercent = 0;
};

// The installer's only window: progress, warning and fatal screens, the quit and update alerts
// and the proxy-credentials sheet. The workflow reaches it only through ViewMediator; the
// user's answers go back through WindowEvents. It needs no session: its texts come looked up.
// In the installer it runs in a process of the console user's (window_program.h), never in the
// root process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qar_view_handles.h"
#include "platform/main_thread.h"
#include "platform/window.h"
#include "trellutils/logger.h"

namespace window {

// Where the user's actions go: the workflow's event operations. The run that holds the session
// passes them to ViewMediator; the window process sends each one to that run. Called on the
// main thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void requestClose(bool fromTaskbar) = 0;
  virtual void confirmQuit() = 0;
  virtual void declineQuit() = 0;
  virtual void retry() = 0;
  virtual void submitProxyCredentials(const std::string& user, const std::string& password) = 0;
  virtual void cancelProxyDialog() = 0;
  virtual void setRememberCredentials(bool remember) = 0;
  virtual void updateNow() = 0;
  virtual void updateLater() = 0;
};

class AppController;

// What a windowed run needs of the rest of the program.
struct WindowedRun {
  WindowEvents* events = nullptr;  // where the user's answers go
  // The text of a dictionary key as the run looked it up; null: the key's default text.
  std::function<std::string(const std::string& key)> localize;
  // Where the last whole percentage shown is kept; null: in the controller.
  int* lastPercent = nullptr;
  // The folder holding the GtkBuilder file and the icons.
  std::string resourcesDir;
  // Main thread, once the window is built and before the workflow starts.
  std::function<void(AppController&)> registerController;
  // Starts the workflow thread once the window is up (ApplicationFacade::startWorkflow).
  std::function<bool()> startWorkflow;
  // The process's exit code, read when the main loop has ended.
  std::function<int()> exitCode;
  // Once the main loop has ended, before the main thread stops serving other threads: whatever
  // still waits for the user's answer (the install-manager library) is answered Cancel.
  std::function<void()> releaseWaiters;
  // Stops and joins the workflow's threads and frees the run (ApplicationFacade::destroyInstance).
  std::function<void()> destroyFacade;
  // Opens the support page for the console user; the default runs xdg-open as that user.
  std::function<bool(const std::string& url)> openLink;
  // Why the window cannot be shown; null: a line on standard error.
  std::function<void(const std::string& reason)> reportFailure;
  // The uid whose server the display was decided on: a connection that reaches another's is not
  // used (platform::initWindowSystem).
  std::optional<uid_t> displayServer;
};

// Connects to the display, shows the window, starts the workflow and runs the main loop until
// the workflow closes the window; then ends the run. Returns the exit code; -1 with the reason
// (on standard error, or to reportFailure) when there is no display or the window cannot be
// built.
int runWindowedInstaller(const WindowedRun& run);

// Arguments carried to the main thread for each screen.
struct ProgressScreenArgs {
  std::string titleStr;
  bool isQuitEnabled = false;
};
struct WarningScreenArgs {
  std::string warningMsg;
  bool isRetryEnabled = false;
};
struct FatalScreenArgs {
  std::string errString;
  bool isYphEnabled = false;
};
struct CompleteFatalScreenArgs {
  std::string errString;
  std::string title;
  bool isYphEnabled = false;
};

class AppController : public QarViewController {
 public:
  static constexpr int kProgressWidth = 439, kProgressHeight = 123;
  static constexpr int kErrorWidth = 550, kErrorHeight = 160;

  // Created on the main thread, which `dispatcher` belongs to.
  AppController(const WindowedRun& run, platform::MainThreadDispatcher& dispatcher);
  ~AppController() override;

  // Called through the mediator, on any thread.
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

  // Further screens of the window, on any thread.
  void enableFatalErrorScreen(const std::string& text, const std::string& title,
                              bool showSupportLink);
  void showUpdateDialog();
  void showButton2(bool show);
  void setButton2Text(const std::string& text);

  // Main thread only.
  std::string getlocalizedString(const std::string& key) const;
  // What the calls above perform on the main thread; a dialog answers through the events.
  void applyQuitButton(bool enable);
  void setProgressTitle(const std::string& text);
  void runQuitAlert();
  void runUpdateAlert();
  void runProxySheet();
  // The Retry just clicked follows a lost network: the title says so.
  void showNetworkHint();
  // Every dialog that is up ends with its negative answer.
  void closeDialogs();
  void setbuttonText(const std::string& text, platform::Element button);
  void setMessageText(const std::string& text, platform::Element control);
  void setLabelIcon(int error, platform::Element control);
  void setMainIcon();
  void setHyperlink();
  void initQarUI();
  void updateProgressScreen(const ProgressScreenArgs& args);
  void updateWarningScreen(const WarningScreenArgs& args);
  void updateFatalScreen(const FatalScreenArgs& args);
  void updateCompleteFatalScreen(const CompleteFatalScreenArgs& args);
  void updateProgressPercentOnMainThread(float percent);

  // Start-up and end of the run, main thread.
  bool awakeFromNib(std::string& error);
  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching() {}
  bool windowShouldClose();
  bool applicationShouldTerminate() const { return true; }
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  int applicationWillTerminate();

  // The user's actions, main thread.
  void quitButtonClick();
  void retryButtonClick();
  void rememberCredentialsCheckBoxClicked(bool on);
  void authDialogCancelButtonClick();
  void authDialogSubmitButtonClick();
  void linkClicked(const std::string& url);

  platform::ProgressWindow* window() const { return window_.get(); }
  platform::MainThreadDispatcher& dispatcher() const { return dispatcher_; }
  bool isHighDPIScreen() const { return isHighDPIScreen_; }
  int lastPercent() const { return *lastPercent_; }

 private:
  std::vector<std::string> iconPaths(const char* name) const;
  bool runYesNoAlert(const std::string& message, const char* informationKey, const char* yesKey,
                     const char* noKey);
  // False once the window is closing: a dialog asked for then gets its negative answer at once.
  bool closing() const { return closing_; }

  WindowedRun run_;
  platform::MainThreadDispatcher& dispatcher_;
  std::unique_ptr<platform::ProgressWindow> window_;
  WindowEvents* events_ = nullptr;
  int ownLastPercent_ = 0;
  int* lastPercent_ = &ownLastPercent_;
  bool isHighDPIScreen_ = false;
  std::atomic<bool> closing_{false};
  trell::Logger logger{"Qar", "", "Hxa", "Qar", "AppController"};
};

}  // namespace window

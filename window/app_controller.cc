/*
 * Drives the installer's progress window. Requests from the run arrive through the mediator
 * methods, which pack their arguments and post the work to the main thread, where the private
 * counterparts change the window. The user's clicks go the other way, from the window's handlers
 * to events_. runWindowedInstaller ties it together: it sets up the window system, builds the
 * controller, runs the main loop and then takes everything down in a fixed order. The window must
 * be loaded before any method that draws is called.
 */
#include "window/app_controller.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/console_user.h"
#include "platform/process.h"
#include "platform/user_environment.h"
#include "window/texts.h"

namespace window {

using platform::Element;

namespace {

// The browser runs as the person at the screen, never as root: with no console user other
// than root nothing is started.
bool openLinkAsConsoleUser(const std::string& url) {
  // An unset or empty PATH is replaced by a fixed list, so the opener can still be found in the
  // usual directories.
  const char* path = getenv("PATH");
  const std::string opener =
      platform::findProgram("xdg-open", path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  platform::ConsoleUser user;
  if (opener.empty() || !platform::consoleUser(user)) return false;
  platform::UserChild browser = platform::userChild(user, {});
  browser.detached = true;
  pid_t pid = 0;
  int error = 0;
  return platform::spawnAsUser(opener, {url}, browser, pid, error);
}

}  // namespace

AppController::AppController(const WindowedRun& run, platform::MainThreadDispatcher& dispatcher)
    : run_(run), dispatcher_(dispatcher) {}

AppController::~AppController() = default;

// ---- called through the mediator -------------------------------------------------------------

void AppController::closeUI() {
  // Set on the caller's thread, ahead of the posted work, so that a question already queued for
  // the main thread is declined rather than shown. The work itself is only posted, and the caller
  // does not wait for the loop to end.
  closing_ = true;
  dispatcher_.post([this] {
    if (!applicationShouldTerminate()) return;
    // A dialog still up gets its negative answer, so whoever waits on it returns.
    window_->closeDialogs();
    platform::quitMainLoop();
  });
}

void AppController::enableQuitButton(bool enable) {
  dispatcher_.postAndWait([this, enable] { applyQuitButton(enable); });
}

void AppController::showConfirmatinoDialogForQuit() {
  // The caller waits until the question is answered. The answer does not come back as a result but
  // goes to events_ from runQuitAlert.
  dispatcher_.postAndWait([this] { runQuitAlert(); });
}

void AppController::updateProgressTitle(const std::string& text) {
  dispatcher_.postAndWait([this, text] { setProgressTitle(text); });
}

void AppController::enableFatalErrorScreen(const std::string& text, bool showSupportLink) {
  FatalScreenArgs args{text, showSupportLink};
  // The closure holds its own copy of the texts, so nothing on the main thread refers to the
  // caller's strings.
  dispatcher_.postAndWait([this, args] { updateFatalScreen(args); });
}

void AppController::enableWarningErrorScreen(const std::string& text, bool enableRetry) {
  WarningScreenArgs args{text, enableRetry};
  dispatcher_.postAndWait([this, args] { updateWarningScreen(args); });
}

void AppController::enableProgressScreen(const std::string& title, bool quitEnabled) {
  ProgressScreenArgs args{title, quitEnabled};
  dispatcher_.postAndWait([this, args] { updateProgressScreen(args); });
}

void AppController::updateProgressPercent(float percent) {
  // Posted without waiting, so the work that reports progress is not held up by drawing. The value
  // is captured by copy, as the caller has moved on by the time it is used.
  dispatcher_.post([this, percent] { updateProgressPercentOnMainThread(percent); });
}

void AppController::showProxyDialog(const std::string&, const std::string&, const std::string&) {
  // The sheet keeps the texts it was given when the window was built.
  dispatcher_.postAndWait([this] { runProxySheet(); });
}

void AppController::enableFatalErrorScreen(const std::string& text, const std::string& title,
                                           bool showSupportLink) {
  CompleteFatalScreenArgs args{text, title, showSupportLink};
  dispatcher_.postAndWait([this, args] { updateCompleteFatalScreen(args); });
}

void AppController::showUpdateDialog() {
  dispatcher_.postAndWait([this] { runUpdateAlert(); });
}

void AppController::showButton2(bool show) {
  dispatcher_.postAndWait([this, show] {
    window_->setVisible(Element::RetryButton, show);
    // Showing the button also makes it usable; hiding it leaves its enabled state alone.
    if (show) window_->setEnabled(Element::RetryButton, true);
  });
}

void AppController::setButton2Text(const std::string& text) {
  dispatcher_.postAndWait([this, text] { setbuttonText(text, Element::RetryButton); });
}

// ---- main thread ---------------------------------------------------------------------------

std::string AppController::getlocalizedString(const std::string& key) const {
  // The run's own lookup takes precedence; without one the built-in text for the key is used.
  return run_.localize ? run_.localize(key) : defaultText(key);
}

void AppController::applyQuitButton(bool enable) {
  // The button is shown even when it is being disabled, so the user sees it greyed out. The close
  // box gets the same state, or it would offer a way round the button.
  window_->setVisible(Element::QuitButton, true);
  window_->setEnabled(Element::QuitButton, enable);
  window_->setCloseBoxEnabled(enable);
}

void AppController::setProgressTitle(const std::string& text) {
  window_->setText(Element::PctLabel, text);
}

// The message is shown as it is given, while the other three arguments are keys that are looked up
// here. A caller with a message key must translate it first, as runQuitAlert does.
bool AppController::runYesNoAlert(const std::string& message, const char* informationKey,
                                  const char* yesKey, const char* noKey) {
  // Once the window is closing a question gets its negative answer at once.
  if (closing()) return false;
  platform::AlertSpec alert;
  alert.message = message;
  alert.information = getlocalizedString(informationKey);
  alert.yesLabel = toMnemonicLabel(getlocalizedString(yesKey));
  alert.noLabel = toMnemonicLabel(getlocalizedString(noKey));
  alert.iconPaths = iconPaths("nbx_app");
  return window_->runAlert(alert);
}

void AppController::runQuitAlert() {
  // Both branches report to events_, so whoever asked gets an answer in either case. A window that
  // is closing counts as a no and ends in declineQuit.
  if (runYesNoAlert(getlocalizedString(kTitle), kQuitConfirm, kQuitYes, kQuitNo)) {
    events_->confirmQuit();
  } else {
    events_->declineQuit();
  }
}

void AppController::runUpdateAlert() {
  // Here a closing window counts as "later", so no update is started by it.
  if (runYesNoAlert("Tovin Installer", kUpdateConfirm, kUpdateYes, kLater)) {
    events_->updateNow();
  } else {
    events_->updateLater();
  }
}

void AppController::runProxySheet() {
  // The sheet's own buttons report the answer before they end it with 0 or 1. A negative result
  // means neither of them did, so a cancel is sent in their place. Testing for less than 0 keeps a
  // click on Cancel, which ends with 0, from being reported twice.
  if (closing() || window_->runSheet() < 0) authDialogCancelButtonClick();
}

void AppController::showNetworkHint() {
  window_->setText(Element::PctLabel, getlocalizedString(kNetworkUnavailable));
}

void AppController::closeDialogs() {
  // There is no window until awakeFromNib has loaded one, so an earlier call does nothing.
  if (window_) window_->closeDialogs();
}

void AppController::setbuttonText(const std::string& text, Element button) {
  window_->setMnemonicLabel(button, toMnemonicLabel(text));
}

void AppController::setMessageText(const std::string& text, Element control) {
  window_->setText(control, text);
}

void AppController::setLabelIcon(int error, Element) {
  // The error image takes the place of the one setMainIcon set and stays until setMainIcon is
  // called again, as updateProgressScreen does. An error of 0 changes nothing.
  if (error) window_->setImage(Element::AlertIcon, iconPaths("icon_error"), 48);
}

void AppController::setMainIcon() {
  window_->setImage(Element::AlertIcon, iconPaths("nbx_app"), 48);
}

void AppController::setHyperlink() {
  window_->setLink(getlocalizedString(kSupportText), getlocalizedString(kSupportLink));
  window_->setSelectable(Element::Hyperlink, true);
}

void AppController::initQarUI() {
  window_->setContentSize(kProgressWidth, kProgressHeight);
  dispatcher_.postAndWait([this] { window_->setProgress(2.0); });
  dispatcher_.post([this] { window_->queueRedraw(); });

  setbuttonText(getlocalizedString(kCancelButton), Element::QuitButton);
  setbuttonText(getlocalizedString(kRetryButton), Element::RetryButton);
  window_->setTitle(getlocalizedString(kTitle));

  setMessageText(getlocalizedString(kAuthPrompt), Element::SheetPrompt);
  setMessageText(getlocalizedString(kAuthUser), Element::SheetUsernameLabel);
  setMessageText(getlocalizedString(kAuthPassword), Element::SheetPasswordLabel);
  setbuttonText(getlocalizedString(kRemember), Element::RememberCheckBox);
  window_->setChecked(Element::RememberCheckBox, false);
  setbuttonText(getlocalizedString(kAuthSubmit), Element::SheetSubmitButton);
  setbuttonText(getlocalizedString(kAuthCancel), Element::SheetCancelButton);

  // Joined in the same way as in updateProgressPercentOnMainThread, so the label keeps its form
  // from the first 0 onwards.
  setMessageText(fillPercentage(getlocalizedString(kProgressNumber), 0) + " " +
                     getlocalizedString(kProgressComplete),
                 Element::ProgressValue);
  setMessageText("", Element::ErrorMessageLabel);
  setMessageText(getlocalizedString(kInstallPackage), Element::PctLabel);
  setMainIcon();
  window_->setImage(Element::InfoIcon, iconPaths("icon_error"), 16);
  // The bundle's icon, not the toolkit's generic one, in the taskbar and the window switcher.
  window_->setWindowIcons(iconPaths("nbx_app"));

  window_->show();
  // Retry and Quit start out enabled but hidden, so a later screen only has to show them. Until
  // one does, and with the close box turned off below, the user has no button to leave with.
  window_->setVisible(Element::RetryButton, false);
  window_->setEnabled(Element::RetryButton, true);
  window_->setVisible(Element::QuitButton, false);
  window_->setEnabled(Element::QuitButton, true);
  setHyperlink();
  window_->setVisible(Element::Hyperlink, false);

  window_->setCloseBoxEnabled(false);
}

// Undoes what the error screens changed: the message, its icon and Retry go, the bar and its
// number return, and the window goes back to its progress size.
void AppController::updateProgressScreen(const ProgressScreenArgs& args) {
  window_->setVisible(Element::RetryButton, false);
  window_->setVisible(Element::ErrorMessageLabel, false);
  window_->setVisible(Element::InfoIcon, false);
  window_->setVisible(Element::PctLabel, true);
  window_->setVisible(Element::ProgressBar, true);
  window_->setVisible(Element::ProgressValue, true);
  setMainIcon();
  window_->setContentSize(kProgressWidth, kProgressHeight);
  // An empty title means that the label keeps its present text.
  if (!args.titleStr.empty()) window_->setText(Element::PctLabel, args.titleStr);
  // A quit button enabled but still hidden would leave a long download with no way to cancel it,
  // so enabling it shows it; the close box follows the button as it does everywhere else.
  if (args.isQuitEnabled) window_->setVisible(Element::QuitButton, true);
  // With quitting not allowed, the button's visibility is left as it was: one already on screen
  // stays there greyed out.
  window_->setEnabled(Element::QuitButton, args.isQuitEnabled);
  window_->setCloseBoxEnabled(args.isQuitEnabled);
  window_->setVisible(Element::Hyperlink, false);
}

void AppController::updateWarningScreen(const WarningScreenArgs& args) {
  window_->setVisible(Element::ProgressBar, false);
  window_->setVisible(Element::ProgressValue, false);
  window_->setVisible(Element::ErrorMessageLabel, true);
  // Only the visibility follows the flag here; whether Retry can be pressed is decided elsewhere,
  // in initQarUI and showButton2.
  window_->setVisible(Element::RetryButton, args.isRetryEnabled);
  window_->setVisible(Element::InfoIcon, true);
  setLabelIcon(1, Element::InfoIcon);
  window_->setText(Element::PctLabel, getlocalizedString(kEncounteredIssues));
  window_->setText(Element::ErrorMessageLabel, args.warningMsg);
  window_->setContentSize(kErrorWidth, kErrorHeight);
  enableQuitButton(true);
  // Without Retry the quit button takes the focus, so the keyboard still reaches a button.
  window_->focus(args.isRetryEnabled ? Element::RetryButton : Element::QuitButton);
  window_->setVisible(Element::Hyperlink, false);
}

void AppController::updateFatalScreen(const FatalScreenArgs& args) {
  window_->setVisible(Element::ProgressBar, false);
  window_->setVisible(Element::ProgressValue, false);
  window_->setVisible(Element::ErrorMessageLabel, true);
  window_->setVisible(Element::QuitButton, true);
  window_->setEnabled(Element::QuitButton, true);
  window_->setVisible(Element::InfoIcon, true);
  setLabelIcon(1, Element::InfoIcon);
  window_->setText(Element::PctLabel, getlocalizedString(kEncounteredIssues));
  window_->setText(Element::ErrorMessageLabel, args.errString);
  window_->setContentSize(kErrorWidth, kErrorHeight);
  window_->focus(Element::QuitButton);
  // The link is made selectable only when it is about to be shown; otherwise it is just hidden.
  if (args.isYphEnabled) window_->setSelectable(Element::Hyperlink, true);
  window_->setVisible(Element::Hyperlink, args.isYphEnabled);
}

void AppController::updateCompleteFatalScreen(const CompleteFatalScreenArgs& args) {
  // Has to come first: updateFatalScreen writes the general heading into PctLabel, and the title
  // given here then replaces it. In the other order the title would be lost.
  updateFatalScreen({args.errString, args.isYphEnabled});
  setbuttonText(getlocalizedString(kCloseButton), Element::QuitButton);
  window_->setText(Element::PctLabel, args.title);
}

void AppController::updateProgressPercentOnMainThread(float percent) {
  // percentStep compares the new value with the number last shown and decides separately about the
  // bar and the text. The bar can therefore move while the label stays as it is, and the number is
  // stored only when the label changes.
  PercentStep step = percentStep(percent, *lastPercent_);
  if (step.moveBar) window_->setProgress(step.bar);
  if (step.changeText) {
    *lastPercent_ = step.shown;
    window_->setText(Element::ProgressValue,
                     fillPercentage(getlocalizedString(kProgressNumber), step.shown) + " " +
                         getlocalizedString(kProgressComplete));
  }
}

std::vector<std::string> AppController::iconPaths(const char* name) const {
  // The bundle carries each icon at 64 and 128 pixels; the window draws the one its scale needs.
  const std::string stem = run_.resourcesDir + "/" + name;
  // For "icon_error" in a resources directory /res this gives /res/icon_error.png and
  // /res/icon_error_128.png.
  return {stem + ".png", stem + "_128.png"};
}

// ---- start-up and end ----------------------------------------------------------------------

bool AppController::awakeFromNib(std::string& error) {
  // Checked before anything is built, because the click handlers use events_ without testing it.
  if (!run_.events) {
    error = "nothing to take the user's answers";
    return false;
  }
  // The handlers capture this controller, so the window must not outlive it.
  platform::WindowActions actions;
  actions.quitClicked = [this] { quitButtonClick(); };
  actions.retryClicked = [this] { retryButtonClick(); };
  actions.closeBoxClicked = [this] { windowShouldClose(); };
  actions.rememberToggled = [this](bool on) { rememberCredentialsCheckBoxClicked(on); };
  actions.sheetSubmitClicked = [this] { authDialogSubmitButtonClick(); };
  actions.sheetCancelClicked = [this] { authDialogCancelButtonClick(); };
  actions.linkClicked = [this](const std::string& url) { linkClicked(url); };
  window_ = platform::ProgressWindow::load(run_.resourcesDir + "/MainWindow.ui", std::move(actions),
                                           error);
  if (!window_) return false;

  // Set before initQarUI shows the window, so that it is in place for the first click.
  events_ = run_.events;
  // When the run supplies its own place for the number last shown, the percentage updates read and
  // write it there.
  if (run_.lastPercent) lastPercent_ = run_.lastPercent;
  int x = 0, y = 0;
  // Both axes have to reach 144: a screen reporting 144 by 96 does not count as high resolution.
  isHighDPIScreen_ = platform::mainScreenResolution(x, y) && x >= 144 && y >= 144;
  window_->setKeepAbove(true);
  initQarUI();
  // The order matters: once registered, the controller can be called by the run, and those calls
  // draw on the window, so it must be complete. The workflow starts last, when there is a
  // controller for it to report to.
  if (run_.registerController) run_.registerController(*this);
  if (run_.startWorkflow) run_.startWorkflow();
  return true;
}

void AppController::applicationWillFinishLaunching() { window_->show(); }

bool AppController::windowShouldClose() {
  events_->requestClose(false);
  // Refusing the close keeps the window up while events_ deals with the request, which is the same
  // one the quit button makes. The loop ends later, through closeUI.
  return false;
}

int AppController::applicationWillTerminate() {
  // Read first, before the run's objects are released and destroyed below. A run without this
  // callback ends with 0.
  int code = run_.exitCode ? run_.exitCode() : 0;
  // An install still waiting for an answer gets Cancel, so the library returns; then nobody
  // may wait on the main loop any more, or the joins below would never end.
  if (run_.releaseWaiters) run_.releaseWaiters();
  dispatcher_.shutdown();
  if (run_.destroyFacade) run_.destroyFacade();
  return code;
}

// ---- the user's actions --------------------------------------------------------------------

void AppController::quitButtonClick() { events_->requestClose(false); }

void AppController::retryButtonClick() {
  // The run knows the last install status: after a lost network it shows the hint
  // (showNetworkHint) before it takes the Retry.
  events_->retry();
  // While the retry gets going the quit button is in view but cannot be pressed, until a later
  // screen or enableQuitButton enables it.
  window_->setVisible(Element::QuitButton, true);
  window_->setEnabled(Element::QuitButton, false);
}

void AppController::rememberCredentialsCheckBoxClicked(bool on) {
  events_->setRememberCredentials(on);
}

void AppController::authDialogCancelButtonClick() {
  // The answer is handed over before the sheet ends, so it has been delivered by the time
  // runProxySheet carries on.
  events_->cancelProxyDialog();
  window_->endSheet(0);
}

void AppController::authDialogSubmitButtonClick() {
  // The fields are read while the sheet is still up, and only then is it ended.
  events_->submitProxyCredentials(window_->text(Element::SheetUsernameText),
                                  window_->text(Element::SheetPasswordText));
  window_->endSheet(1);
}

void AppController::linkClicked(const std::string& url) {
  // Only web pages: the address comes from a dictionary file and goes to another program.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    logger.error("", "Refusing to open the support link: not a web address");
    return;
  }
  bool opened = run_.openLink ? run_.openLink(url) : openLinkAsConsoleUser(url);
  if (!opened) logger.error("", "Could not open the support link");
}

// ---- the run -------------------------------------------------------------------------------

int runWindowedInstaller(const WindowedRun& run) {
  // Shared ending for a start that failed: report the reason, destroy the facade and return -1.
  // After a successful start applicationWillTerminate destroys the facade instead, so it happens
  // once on either path.
  auto fail = [&run](const std::string& reason) {
    if (run.reportFailure) {
      run.reportFailure(reason);
    } else {
      fprintf(stderr, "Cannot show the installer window: %s\n", reason.c_str());
    }
    if (run.destroyFacade) run.destroyFacade();
    return -1;
  };
  std::string error;
  if (!platform::initWindowSystem(run.displayServer, error)) return fail(error);
  // Declared before the controller, which refers to it, and therefore destroyed after it.
  platform::MainThreadDispatcher dispatcher;
  AppController controller(run, dispatcher);
  if (!controller.awakeFromNib(error)) {
    // Shut down before fail destroys the facade, the same order as in applicationWillTerminate, so
    // that nothing is left waiting on a main loop that will not run.
    dispatcher.shutdown();
    return fail("cannot build it: " + error);
  }
  controller.applicationWillFinishLaunching();
  controller.applicationDidFinishLaunching();
  // Blocks until closeUI quits the loop; the teardown and the exit code follow from there.
  platform::runMainLoop();
  return controller.applicationWillTerminate();
}

}  // namespace window

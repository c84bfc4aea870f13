// The installer's progress window, its alerts and its credentials sheet, over GTK 3. The only
// code that talks to the toolkit; everything here runs on the main thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The name the windows carry for the window manager (their class), set before connecting.
void setProgramName(const std::string& name);
// Connects to the display. With `displayServer`, the connection's server must be that user's
// (console_user.h's connectionServerUid), checked before the toolkit takes anything from the
// display (its settings, the modules they name). False with a reason when there is no display to
// connect to, or its server is not the one expected.
bool initWindowSystem(const std::optional<uid_t>& displayServer, std::string& error);
// Runs the main loop until quitMainLoop; returns at once when the loop was already asked to end.
void runMainLoop();
void quitMainLoop();
// The default screen's resolution in dots per inch, each truncated to an integer.
bool mainScreenResolution(int& x, int& y);
// Dispatches what the main loop has pending without blocking (tests use it to settle).
void drainPendingEvents();

// Invalid UTF-8 is repaired (U+FFFD for bad bytes), never dropped: a broken dictionary entry
// still shows something readable.
std::string makeValidUtf8(const std::string& text);

// The window's parts, named after the controller's outlets.
enum class Element {
  Window,
  PctLabel,
  ErrorMessageLabel,
  InfoIcon,
  ProgressBar,
  QuitButton,
  RetryButton,
  ProgressValue,
  Hyperlink,
  AlertIcon,
  Sheet,
  SheetPrompt,
  SheetUsernameLabel,
  SheetPasswordLabel,
  RememberCheckBox,
  SheetUsernameText,
  SheetPasswordText,
  SheetCancelButton,
  SheetSubmitButton,
};

// What the user did; each called on the main thread.
struct WindowActions {
  std::function<void()> quitClicked;
  std::function<void()> retryClicked;
  std::function<void()> closeBoxClicked;  // only while the close box is enabled
  std::function<void(bool)> rememberToggled;
  std::function<void()> sheetSubmitClicked;
  std::function<void()> sheetCancelClicked;
  std::function<void(const std::string&)> linkClicked;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct AlertSpec {
  std::string message;      // bold first line
  std::string information;  // the text below it
  std::string yesLabel;     // default button; GTK mnemonic syntax ("_Yes")
  std::string noLabel;      // also the answer to Escape and to closing the alert
  // The icon as PNGs of one picture at several sizes (see ProgressWindow::setImage); none
  // readable: no icon.
  std::vector<std::string> iconPaths;
};

class ProgressWindow {
 public:
  // Builds the window and its sheet from a GtkBuilder file; null with a reason on failure.
  static std::unique_ptr<ProgressWindow> load(const std::string& builderFile, WindowActions actions,
                                              std::string& error);
  ~ProgressWindow();
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  void setContentSize(int width, int height);
  void setKeepAbove(bool above);
  void setTitle(const std::string& title);
  // Labels and entries take plain text; buttons and the check box take a mnemonic label.
  void setText(Element element, const std::string& text);
  void setMnemonicLabel(Element element, const std::string& label);
  void setVisible(Element element, bool visible);
  void setEnabled(Element element, bool enabled);
  void setChecked(Element element, bool checked);
  void setSelectable(Element element, bool selectable);
  // 0 to 100.
  void setProgress(double value);
  void focus(Element element);
  // The window manager's close box; minimise and zoom are never offered.
  void setCloseBoxEnabled(bool enabled);
  // `pngPaths` hold one picture at several sizes. The smallest that covers `size` points at the
  // window's scale is drawn at the screen's own pixels, so a scaled desktop shows it sharp; it
  // is drawn anew when the scale changes. False when none can be read; the image is left as it
  // was.
  bool setImage(Element element, const std::vector<std::string>& pngPaths, int size);
  // The icons the taskbar and the window switcher choose from, one per size, so a scaled desktop
  // takes a sharp one. False when none can be read.
  bool setWindowIcons(const std::vector<std::string>& pngPaths);
  std::vector<int> windowIconSizes() const;
  // The width in pixels of the picture `element` shows, or 0.
  int imagePixelWidth(Element element) const;
  // Pixels per point of the window: 2 on a desktop at twice the scale.
  int scaleFactor() const;
  // A blue, underlined link with `text` that opens `url` through linkClicked.
  void setLink(const std::string& text, const std::string& url);
  void show();
  void queueRedraw();

  // Runs the credentials sheet modally over the window until endSheet or closeDialogs; a
  // negative answer when it was closed by Escape or closeDialogs.
  int runSheet();
  void endSheet(int code);
  // Runs a yes/no alert modally over the window: true for yes. Escape, closing it and
  // closeDialogs give no.
  bool runAlert(const AlertSpec& spec);
  // Ends every modal dialog that is up with its negative answer.
  void closeDialogs();
  bool dialogUp() const;

  // What is on screen, for the tests.
  std::string text(Element element) const;
  std::string title() const;
  bool isVisible(Element element) const;  // shown, and every parent shown
  bool isEnabled(Element element) const;
  bool isChecked(Element element) const;
  bool hasFocus(Element element) const;
  bool textHidden(Element element) const;  // an entry that shows bullets
  bool keepAbove() const;
  bool closeBoxEnabled() const;
  // The label whose mnemonic moves to `element`, or "" when none does.
  std::string labelledBy(Element element) const;
  // The key that activates `element` with Alt, or 0.
  unsigned mnemonicKey(Element element) const;
  std::string linkTarget() const;
  double progress() const;
  void contentSize(int& width, int& height) const;
  Rect screenRect(Element element) const;  // on the root window
  // The alert that is up, if any.
  bool alertUp() const;
  std::string alertText() const;
  std::string alertButtonLabel(bool yes) const;
  Rect alertRect() const;
  Rect alertButtonRect(bool yes) const;
  bool alertButtonFocused(bool yes) const;
  int alertImagePixelWidth() const;
  // X window ids, for input tools.
  unsigned long xid() const;
  unsigned long sheetXid() const;
  unsigned long alertXid() const;
  // Simulates the window manager's close box.
  void pressCloseBox();
  // PNG of the window, the sheet or the alert as drawn on the screen.
  bool saveScreenshot(Element element, const std::string& pngPath) const;
  bool saveAlertScreenshot(const std::string& pngPath) const;

  struct Impl;

 private:
  explicit ProgressWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compares two PNGs pixel by pixel: the share of pixels whose any channel differs by more than
// `tolerance`, or 1.0 when sizes differ or a file cannot be read. Writes a difference image to
// `diffPath` when given.
double comparePngs(const std::string& actualPath, const std::string& expectedPath, int tolerance,
                   const std::string& diffPath);

}  // namespace platform

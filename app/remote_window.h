// Root's side of the window protocol: a QarViewController that writes each call as one message
// to the window process (window_process.h) and, for the calls the workflow waits on, waits for
// the window's acknowledgement or answer. A reader thread takes the window's messages and calls
// the mediator's event operations. Everything the window sends is untrusted: a bounded size, a
// fixed set of kinds and strict parsing (window/window_protocol.h); a malformed message, or the
// window process ending, ends the run as a Cancel (215). An answer to a question root did not
// ask is ignored with a log line and never steers the workflow: a Retry counts only while a
// warning screen that offers it is up, and once for that screen. What root sends unasked (the
// network hint) never waits on a window that stopped reading.
//
// The workflow starts with the window program, not once its window is up: the window takes
// seconds to come up on a busy machine, while the first steps (checks, locks, the downloads) need
// nothing of it. Until it is up, the first screen and the percentages are kept in order and
// return at once; once it is up they go to it one by one, each screen performed before anything
// after it is sent, so the first screen still shows before any progress. Every other call (a new
// screen, such as the install's, an error screen, a dialog) waits until the window is up and
// has taken what came before: nothing is installed and nothing is asked without the window.
//
// A cancel is final (run_cancel.h): every wait here returns as soon as the run is cancelled, the
// wait for a window that is not up yet included, and the step that made the call then finds the
// cancel. A window that is lost, or never comes up, is itself such a cancel: the run's is taken
// (onLost) before any call waiting here is let go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/qar_view_handles.h"
#include "app/run_cancel.h"
#include "trellutils/logger.h"
#include "window/window_protocol.h"

class QarSessionProxy;
class ViewMediator;

class RemoteWindow : public QarViewController {
 public:
  struct Seams {
    ViewMediator* mediator = nullptr;
    // Its last install status decides the network hint; its cancel ends every wait here.
    QarSessionProxy* session = nullptr;
    // The window went away, broke the protocol or never came up while the run goes on: the
    // run's cancel. Called once, before any call waiting here returns for it.
    std::function<void()> onLost;
    // How long a screen call waits for the window, and a dialog once the run stops waiting
    // for the user (a stop signal, the close).
    int answerTimeoutMs = 120000;
  };
  // Takes `fd`, root's end of the socket pair.
  RemoteWindow(int fd, Seams seams);
  ~RemoteWindow() override;
  RemoteWindow(const RemoteWindow&) = delete;
  RemoteWindow& operator=(const RemoteWindow&) = delete;

  // The reader thread; its messages go to handleMessage.
  void startReading();
  // The looked-up texts: the window's first message. False when the window program is not there
  // to take them.
  bool sendTexts(const std::vector<std::pair<std::string, std::string>>& texts);
  // Waits (bounded) until the window is up, or the run has closed it first. False with the
  // window's reason, or ours; the window is then lost, as a cancel.
  bool waitUntilUp(int timeoutMs, std::string& reason);
  // Both of the above.
  bool handshake(const std::vector<std::pair<std::string, std::string>>& texts, int timeoutMs,
                 std::string& reason);
  // One message from the window. False when it ends the window session (malformed).
  bool handleMessage(const void* data, size_t size);
  // A stop signal: the window ends its dialogs.
  void closeDialogs();
  // Blocks until the workflow has closed the window.
  void waitUntilClosed();
  // The run is over: every call returns at once and does nothing; the reader stops. Called
  // before the session goes.
  void finish();
  bool lost() const;
  // Whether the window ever came up.
  bool wasUp() const;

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
  enum class Wait { None, Screen, QuitQuestion, SheetQuestion };
  // What the window sends, one handler per kind; false ends the window session.
  using Handler = bool (RemoteWindow::*)(const window::WindowMessage&);
  static Handler handlerFor(window::WindowMessageKind kind);
  bool onReady(const window::WindowMessage& m);
  bool onFailed(const window::WindowMessage& m);
  bool onDone(const window::WindowMessage& m);
  bool onRequestClose(const window::WindowMessage& m);
  bool onRetry(const window::WindowMessage& m);
  bool onQuitAnswer(const window::WindowMessage& m);
  bool onSheetAnswer(const window::WindowMessage& m);
  bool onRememberCredentials(const window::WindowMessage& m);
  bool onUpdateAnswer(const window::WindowMessage& m);
  // Too many answers to questions never asked: the window is not a window.
  bool flooded() const;

  void call(window::WindowMessage message, Wait wait);
  // Whether the call may wait for the window in order and return at once: the first screen
  // again, or a percentage.
  bool keptUntilUp(const window::WindowMessage& message) const;
  // Marks the window live and says so; under mutex_.
  void goLive();
  // Sends what was kept until the window came up, a screen at a time (reader thread).
  void sendKept();
  // A screen call: its text and flag, waited for.
  void screen(window::WindowMessageKind kind, const std::string& text, bool flag);
  void waitFor(uint32_t id, bool dialog);
  // Within the answer bound, the wait for the write lock included.
  bool send(const window::WindowMessage& message);
  // At once or not at all: for what the window did not ask for.
  bool sendUnasked(const window::WindowMessage& message);
  void endWrite();
  void lose(const std::string& why);
  // The run's cancel was taken: every wait here returns.
  void runCancelled();
  // Whether `id` names the open question `question`; complete closes it and wakes its caller.
  bool isOpen(const uint32_t& question, uint32_t id) const;
  void complete(uint32_t& question, uint32_t id);
  void ignored(const char* what);
  void readLoop();

  const int fd_;
  const Seams seams_;
  // One message is written at a time; a writer waits for its turn within its own bound.
  std::mutex writeMutex_;
  std::condition_variable writeDone_;
  bool writing_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t nextId_ = 1;
  std::set<uint32_t> open_;  // waited calls not yet answered
  uint32_t quitQuestion_ = 0;
  uint32_t sheetQuestion_ = 0;
  uint32_t retryScreen_ = 0;  // the warning screen up that offers Retry, until one is taken
  bool ready_ = false;
  // Up, with everything kept until then sent and performed: calls go straight to the window.
  bool live_ = false;
  std::deque<window::WindowMessage> kept_;
  uint32_t keptScreen_ = 0;  // a kept screen sent, its acknowledgement awaited
  std::string firstTitle_;   // the title the window shows when it comes up
  bool failed_ = false;
  std::string failure_;
  bool losing_ = false;
  bool lost_ = false;
  bool closed_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool released_ = false;
  std::chrono::steady_clock::time_point releasedAt_;
  int ignoredAnswers_ = 0;
  std::thread reader_;
  trell::Logger logger_{"Qar", "", "Hxa", "Qar", "RemoteWindow"};
  // Ended by finish(), while the session it names still exists.
  RunCancel::Registration cancelWake_;
};

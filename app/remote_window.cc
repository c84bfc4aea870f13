#include "app/remote_window.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "app/qar_session_proxy.h"
#include "app/view_mediator.h"
#include "window/texts.h"

using window::WindowMessage;
using Kind = window::WindowMessageKind;

namespace {

constexpr int kServerUnresponsive = 207;
// More answers to questions nobody asked than a user could give: the window is not a window.
constexpr int kMaxIgnoredAnswers = 100;

}  // namespace

RemoteWindow::RemoteWindow(int fd, Seams seams) : fd_(fd), seams_(std::move(seams)) {
  if (seams_.session) cancelWake_ = seams_.session->cancel.onTake([this] { runCancelled(); });
}

RemoteWindow::~RemoteWindow() {
  finish();
  close(fd_);
}

void RemoteWindow::startReading() {
  reader_ = std::thread([this] { readLoop(); });
}

void RemoteWindow::readLoop() {
  std::string bytes;
  for (;;) {
    const window::ReceiveResult r = window::receiveWindowDatagram(fd_, bytes, -1);
    if (r == window::ReceiveResult::Message) {
      if (!handleMessage(bytes.data(), bytes.size())) return;
      continue;
    }
    if (r == window::ReceiveResult::TooLarge) {
      lose("malformed message from the window: message too large");
      return;
    }
    bool expected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      expected = closed_ || finished_;
    }
    if (!expected) lose("the window process ended");
    return;
  }
}

bool RemoteWindow::sendTexts(const std::vector<std::pair<std::string, std::string>>& texts) {
  for (const auto& [key, text] : texts) {
    if (key != window::kInstallPackage) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    firstTitle_ = text;
  }
  WindowMessage first(Kind::Texts);
  first.texts = texts;
  return send(first);
}

bool RemoteWindow::waitUntilUp(int timeoutMs, std::string& reason) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool answered = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
      return ready_ || failed_ || lost_ || closed_;
    });
    // A window lost once it was up ends the run as any loss does; a run that ended before its
    // window came up (a stop signal) needs it no more, unless the window's own loss ended it.
    if (ready_ || (closed_ && !losing_)) return true;
    if (failed_) {
      reason = failure_;
    } else if (!answered) {
      reason = "the window program did not show it in time";
    } else {
      reason = "the window program ended before it showed the window";
    }
  }
  // A window that never shows ends what the run began as a cancel would.
  lose(reason);
  return false;
}

bool RemoteWindow::handshake(const std::vector<std::pair<std::string, std::string>>& texts,
                             int timeoutMs, std::string& reason) {
  if (!sendTexts(texts)) {
    reason = "the window program did not start";
    return false;
  }
  return waitUntilUp(timeoutMs, reason);
}

// ---- what the window sends ----------------------------------------------------------------

RemoteWindow::Handler RemoteWindow::handlerFor(Kind kind) {
  struct Route {
    Kind kind;
    Handler handler;
  };
  static constexpr Route kRoutes[] = {
      {Kind::Ready, &RemoteWindow::onReady},
      {Kind::Failed, &RemoteWindow::onFailed},
      {Kind::Done, &RemoteWindow::onDone},
      {Kind::RequestClose, &RemoteWindow::onRequestClose},
      {Kind::Retry, &RemoteWindow::onRetry},
      {Kind::ConfirmQuit, &RemoteWindow::onQuitAnswer},
      {Kind::DeclineQuit, &RemoteWindow::onQuitAnswer},
      {Kind::SubmitProxyCredentials, &RemoteWindow::onSheetAnswer},
      {Kind::CancelProxyDialog, &RemoteWindow::onSheetAnswer},
      {Kind::RememberCredentials, &RemoteWindow::onRememberCredentials},
      {Kind::UpdateNow, &RemoteWindow::onUpdateAnswer},
      {Kind::UpdateLater, &RemoteWindow::onUpdateAnswer},
  };
  for (const Route& route : kRoutes)
    if (route.kind == kind) return route.handler;
  return nullptr;
}

bool RemoteWindow::handleMessage(const void* data, size_t size) {
  WindowMessage m;
  std::string why;
  if (!window::decodeWindowMessage(data, size, window::WindowReader::Root, m, why)) {
    lose("malformed message from the window: " + why);
    return false;
  }
  const Handler handler = handlerFor(m.kind);
  if (handler && !(this->*handler)(m)) return false;
  if (flooded()) {
    lose("malformed conversation: too many answers to questions never asked");
    return false;
  }
  return true;
}

bool RemoteWindow::onReady(const WindowMessage&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = true;
    // With nothing kept it is live in the same step, so whoever saw it up may show on it.
    if (kept_.empty() && keptScreen_ == 0 && !lost_ && !finished_ && !closed_) goLive();
    changed_.notify_all();
  }
  sendKept();
  return true;
}

bool RemoteWindow::onFailed(const WindowMessage& m) {
  bool up;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    up = ready_;
    if (!up) {
      failed_ = true;
      failure_ = m.text;
    }
  }
  // Before it is up, the reason is the window's own: the start says it.
  lose(up ? "the window failed: " + m.text : m.text);
  return false;
}

bool RemoteWindow::onDone(const WindowMessage& m) {
  bool keptDone = false;
  {
    // A late one, for a call that stopped waiting, changes nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.erase(m.id) > 0) changed_.notify_all();
    if (m.id != 0 && m.id == keptScreen_) {
      keptScreen_ = 0;
      keptDone = true;
    }
  }
  if (keptDone) sendKept();
  return true;
}

bool RemoteWindow::onRequestClose(const WindowMessage& m) {
  if (seams_.mediator) seams_.mediator->requestClose(m.flag);
  // The workflow asks whether to quit once the step in progress ends.
  logger_.info("The window asks to close");
  return true;
}

bool RemoteWindow::onRetry(const WindowMessage&) {
  uint32_t offered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offered = std::exchange(retryScreen_, 0);
  }
  if (offered == 0) {
    ignored("Retry");
    return true;
  }
  // Decided here, where the last install status is, and shown before the Retry is taken.
  if (seams_.session && seams_.session->lastInstallStatus == kServerUnresponsive &&
      !sendUnasked(WindowMessage(Kind::NetworkHint)))
    logger_.warn("", "The network hint was not sent: the window is not reading");
  if (seams_.mediator) seams_.mediator->retry();
  return true;
}

// The answer is in the session before the call that asked returns.
bool RemoteWindow::onQuitAnswer(const WindowMessage& m) {
  if (!isOpen(quitQuestion_, m.id)) {
    ignored("quit answer");
    return true;
  }
  if (seams_.mediator && m.kind == Kind::ConfirmQuit) {
    seams_.mediator->confirmQuit();
    logger_.info("Quit confirmed: cancelling the run");
  }
  if (seams_.mediator && m.kind == Kind::DeclineQuit) seams_.mediator->declineQuit();
  complete(quitQuestion_, m.id);
  return true;
}

bool RemoteWindow::onSheetAnswer(const WindowMessage& m) {
  if (!isOpen(sheetQuestion_, m.id)) {
    ignored("proxy sheet answer");
    return true;
  }
  if (seams_.mediator && m.kind == Kind::SubmitProxyCredentials)
    seams_.mediator->submitProxyCredentials(m.text, m.secondText);
  if (seams_.mediator && m.kind == Kind::CancelProxyDialog) seams_.mediator->cancelProxyDialog();
  complete(sheetQuestion_, m.id);
  return true;
}

bool RemoteWindow::onRememberCredentials(const WindowMessage& m) {
  if (!isOpen(sheetQuestion_, m.id)) {
    ignored("remember-credentials choice");
  } else if (seams_.mediator) {
    seams_.mediator->setRememberCredentials(m.flag);
  }
  return true;
}

// No step of the workflow asks whether to update: such an answer never moves its state.
bool RemoteWindow::onUpdateAnswer(const WindowMessage&) {
  ignored("update answer");
  return true;
}

bool RemoteWindow::flooded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ignoredAnswers_ > kMaxIgnoredAnswers;
}

bool RemoteWindow::isOpen(const uint32_t& question, uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return question != 0 && question == id;
}

void RemoteWindow::complete(uint32_t& question, uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (question == id) question = 0;
  open_.erase(id);
  changed_.notify_all();
}

void RemoteWindow::ignored(const char* what) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ignoredAnswers_;
  }
  logger_.warn("", "Ignoring a %s from the window: no such question is open", what);
}

// ---- the window's end and the run's cancel --------------------------------------------------

void RemoteWindow::lose(const std::string& why) {
  uint32_t openQuit = 0;
  bool cancels, up;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (losing_) return;
    losing_ = true;
    cancels = !closed_ && !finished_;
    up = ready_;
    openQuit = quitQuestion_;
  }
  // The window process sees the end of its socket and ends too.
  shutdown(fd_, SHUT_RDWR);
  // Before it is up, the start says why the window could not be shown.
  if (cancels && up) logger_.error("", "Ending the window session: %s", why.c_str());
  // The run's cancel comes before any call waiting here is let go: the step that made the call
  // finds it taken.
  if (cancels && seams_.onLost) seams_.onLost();
  // The workflow holds its events back while it asks: a question left open is answered as a
  // closed dialog answers it, after the cancel, so the answer cannot undo it.
  if (cancels && openQuit != 0 && seams_.mediator) seams_.mediator->declineQuit();
  std::lock_guard<std::mutex> lock(mutex_);
  lost_ = true;
  changed_.notify_all();
}

void RemoteWindow::runCancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

bool RemoteWindow::lost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

bool RemoteWindow::wasUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

void RemoteWindow::closeDialogs() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the window is up it has no dialog, and the texts must come first.
    if (!ready_ || lost_ || finished_) return;
    released_ = true;
    releasedAt_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  if (!send(WindowMessage(Kind::CloseDialogs))) lose("the window stopped reading");
}

void RemoteWindow::waitUntilClosed() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || finished_; });
}

void RemoteWindow::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // No wait is left for a cancel to end, and the session may go before this object does.
  cancelWake_ = RunCancel::Registration();
  if (reader_.joinable()) {
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
  }
}

// ---- what root sends ------------------------------------------------------------------------

bool RemoteWindow::send(const WindowMessage& m) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(seams_.answerTimeoutMs);
  {
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (!writeDone_.wait_until(lock, deadline, [this] { return !writing_; })) return false;
    writing_ = true;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const bool sent =
      window::sendWindowMessage(fd_, m, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  endWrite();
  return sent;
}

bool RemoteWindow::sendUnasked(const WindowMessage& m) {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (writing_) return false;
    writing_ = true;
  }
  const bool sent = window::sendWindowMessage(fd_, m, 0);
  endWrite();
  return sent;
}

void RemoteWindow::endWrite() {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    writing_ = false;
  }
  writeDone_.notify_one();
}

bool RemoteWindow::keptUntilUp(const WindowMessage& m) const {
  return m.kind == Kind::Percent ||
         (m.kind == Kind::ProgressScreen && !firstTitle_.empty() && m.text == firstTitle_);
}

void RemoteWindow::goLive() {
  live_ = true;
  changed_.notify_all();
  // Up, and showing where the run is.
  logger_.info("The installer window is up");
}

void RemoteWindow::sendKept() {
  for (;;) {
    WindowMessage m;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (live_ || keptScreen_ != 0 || !ready_) return;
      if (lost_ || finished_ || closed_) {
        kept_.clear();
        return;
      }
      if (kept_.empty()) {
        goLive();
        return;
      }
      m = std::move(kept_.front());
      kept_.pop_front();
      // Nothing goes after a screen before the window has performed it.
      if (m.kind != Kind::Percent) keptScreen_ = m.id;
    }
    if (!send(m)) {
      lose("the window stopped reading");
      return;
    }
  }
}

void RemoteWindow::call(WindowMessage m, Wait wait) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (lost_ || finished_ || closed_) return;
    // A cancelled run asks nothing more.
    if (cancelled_ && (wait == Wait::QuitQuestion || wait == Wait::SheetQuestion)) return;
    m.id = nextId_++;
    if (!live_ && keptUntilUp(m)) {
      kept_.push_back(std::move(m));
      return;
    }
    // Anything else waits for the window, behind what was kept, unless the run is cancelled:
    // then nothing more is shown or asked. Until it is up the start's own bound applies (the
    // run finishes the session when it passes); once it is up, ours.
    using Clock = std::chrono::steady_clock;
    Clock::time_point upSince{};
    while (!live_) {
      if (lost_ || finished_ || closed_ || cancelled_) return;
      if (ready_ && upSince == Clock::time_point{}) upSince = Clock::now();
      if (ready_ && Clock::now() - upSince >= std::chrono::milliseconds(seams_.answerTimeoutMs)) {
        lock.unlock();
        lose("the window did not answer");
        return;
      }
      changed_.wait_for(lock, std::chrono::seconds(1));
    }
    // Each screen ends the last one's offer of Retry; a warning screen may make its own.
    if (m.kind == Kind::ProgressScreen || m.kind == Kind::FatalScreen ||
        m.kind == Kind::WarningScreen)
      retryScreen_ = m.kind == Kind::WarningScreen && m.flag ? m.id : 0;
    if (wait != Wait::None) open_.insert(m.id);
    if (wait == Wait::QuitQuestion) quitQuestion_ = m.id;
    if (wait == Wait::SheetQuestion) sheetQuestion_ = m.id;
  }
  if (!send(m)) {
    lose("the window stopped reading");
    return;
  }
  if (wait != Wait::None) waitFor(m.id, wait != Wait::Screen);
}

void RemoteWindow::waitFor(uint32_t id, bool dialog) {
  using Clock = std::chrono::steady_clock;
  const auto bound = std::chrono::milliseconds(seams_.answerTimeoutMs);
  const Clock::time_point start = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A cancelled run waits for no answer: one that comes later is ignored, and cannot undo it.
    if (!open_.count(id) || lost_ || finished_ || cancelled_) break;
    // The user may take any time to answer a dialog, until the run stops waiting for them.
    Clock::time_point deadline = Clock::time_point::max();
    if (!dialog) deadline = start + bound;
    if (dialog && released_) deadline = std::max(start, releasedAt_) + bound;
    if (Clock::now() >= deadline) {
      lock.unlock();
      lose("the window did not answer");
      lock.lock();
      break;
    }
    changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  }
  open_.erase(id);
  if (quitQuestion_ == id) quitQuestion_ = 0;
  if (sheetQuestion_ == id) sheetQuestion_ = 0;
}

void RemoteWindow::closeUI() {
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) tell = !lost_ && !finished_;
    closed_ = true;
    released_ = true;
    releasedAt_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  // Not waited for: the workflow thread leaves its loop while the window ends.
  if (tell) send(WindowMessage(Kind::Close));
}

void RemoteWindow::enableQuitButton(bool enable) { screen(Kind::EnableQuitButton, "", enable); }

void RemoteWindow::showConfirmatinoDialogForQuit() {
  call(WindowMessage(Kind::QuitDialog), Wait::QuitQuestion);
}

void RemoteWindow::screen(Kind kind, const std::string& text, bool flag) {
  WindowMessage m(kind);
  m.text = text;
  m.flag = flag;
  call(m, Wait::Screen);
}

void RemoteWindow::updateProgressTitle(const std::string& text) {
  screen(Kind::ProgressTitle, text, false);
}

void RemoteWindow::enableFatalErrorScreen(const std::string& text, bool showSupportLink) {
  screen(Kind::FatalScreen, text, showSupportLink);
}

void RemoteWindow::enableWarningErrorScreen(const std::string& text, bool enableRetry) {
  screen(Kind::WarningScreen, text, enableRetry);
}

void RemoteWindow::enableProgressScreen(const std::string& title, bool quitEnabled) {
  screen(Kind::ProgressScreen, title, quitEnabled);
}

void RemoteWindow::updateProgressPercent(float percent) {
  WindowMessage m(Kind::Percent);
  m.percent = percent;
  call(m, Wait::None);
}

void RemoteWindow::showProxyDialog(const std::string&, const std::string&, const std::string&) {
  // The sheet shows the texts it was built with.
  call(WindowMessage(Kind::ProxyDialog), Wait::SheetQuestion);
}

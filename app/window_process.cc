#include "app/window_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/application_facade.h"
#include "app/elevated_relaunch.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "app/stop_signal_thread.h"
#include "app/view_mediator.h"
#include "app/workflow_manager.h"
#include "platform/locale_prefs.h"
#include "platform/process.h"
#include "platform/root_prefix.h"
#include "platform/special_folders.h"
#include "window/texts.h"

using window::WindowMessage;
using Kind = window::WindowMessageKind;

namespace {

constexpr int kDownloadServerUnresponsive = 207;
// More answers to questions nobody asked than a user could give: the window is not a window.
constexpr int kMaxIgnoredAnswers = 100;

}  // namespace

RemoteWindow::RemoteWindow(int fd, Seams seams) : fd_(fd), seams_(std::move(seams)) {}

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
  std::unique_lock<std::mutex> lock(mutex_);
  const bool answered = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [this] { return ready_ || failed_ || lost_ || closed_; });
  // A window lost once it was up ends the run as any loss does; a run that ended before its
  // window came up (a stop signal) needs it no more.
  if (ready_ || closed_) return true;
  if (failed_) {
    reason = failure_;
  } else if (!answered) {
    reason = "the window program did not show it in time";
  } else {
    reason = "the window program ended before it showed the window";
  }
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

bool RemoteWindow::handleMessage(const void* data, size_t size) {
  WindowMessage m;
  std::string why;
  if (!window::decodeWindowMessage(data, size, window::WindowReader::Root, m, why)) {
    lose("malformed message from the window: " + why);
    return false;
  }
  ViewMediator* mediator = seams_.mediator;
  switch (m.kind) {
    case Kind::Ready: {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = true;
        changed_.notify_all();
      }
      sendKept();
      break;
    }
    case Kind::Failed: {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready_) {
          failed_ = true;
          failure_ = m.text;
          changed_.notify_all();
          return false;
        }
      }
      lose("the window failed: " + m.text);
      return false;
    }
    case Kind::Done: {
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
      break;
    }
    case Kind::RequestClose:
      if (mediator) mediator->requestClose(m.flag);
      break;
    case Kind::Retry: {
      uint32_t offered;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        offered = std::exchange(retryScreen_, 0);
      }
      if (offered == 0) {
        ignored("Retry");
        break;
      }
      // Decided here, where the last install status is, and shown before the Retry is taken.
      if (seams_.session && seams_.session->lastInstallStatus == kDownloadServerUnresponsive &&
          !sendUnasked(WindowMessage(Kind::NetworkHint)))
        logger_.warn("", "The network hint was not sent: the window is not reading");
      if (mediator) mediator->retry();
      break;
    }
    // The answer is in the session before the call that asked returns.
    case Kind::ConfirmQuit:
    case Kind::DeclineQuit:
      if (!isOpen(quitQuestion_, m.id)) {
        ignored("quit answer");
        break;
      }
      if (mediator && m.kind == Kind::ConfirmQuit) mediator->confirmQuit();
      if (mediator && m.kind == Kind::DeclineQuit) mediator->declineQuit();
      complete(quitQuestion_, m.id);
      break;
    case Kind::SubmitProxyCredentials:
    case Kind::CancelProxyDialog:
      if (!isOpen(sheetQuestion_, m.id)) {
        ignored("proxy sheet answer");
        break;
      }
      if (mediator && m.kind == Kind::SubmitProxyCredentials)
        mediator->submitProxyCredentials(m.text, m.secondText);
      if (mediator && m.kind == Kind::CancelProxyDialog) mediator->cancelProxyDialog();
      complete(sheetQuestion_, m.id);
      break;
    case Kind::RememberCredentials:
      if (!isOpen(sheetQuestion_, m.id)) {
        ignored("remember-credentials choice");
      } else if (mediator) {
        mediator->setRememberCredentials(m.flag);
      }
      break;
    case Kind::UpdateNow:
    case Kind::UpdateLater:
      // No step of the workflow asks whether to update: such an answer never moves its state.
      ignored("update answer");
      break;
    default: break;
  }
  bool flooded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flooded = ignoredAnswers_ > kMaxIgnoredAnswers;
  }
  if (flooded) {
    lose("malformed conversation: too many answers to questions never asked");
    return false;
  }
  return true;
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

void RemoteWindow::lose(const std::string& why) {
  uint32_t openQuit = 0;
  bool duringRun;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (losing_) return;
    losing_ = true;
    duringRun = ready_ && !closed_ && !finished_;
    openQuit = quitQuestion_;
  }
  // The window process sees the end of its socket and ends too.
  shutdown(fd_, SHUT_RDWR);
  if (duringRun) {
    logger_.error("", "Ending the window session: %s", why.c_str());
    if (seams_.onLost) seams_.onLost();
    // The workflow holds its events back while it asks: a question left open is answered as a
    // closed dialog answers it, after the cancel, so the answer cannot undo it.
    if (openQuit != 0 && seams_.mediator) seams_.mediator->declineQuit();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  lost_ = true;
  changed_.notify_all();
}

bool RemoteWindow::lost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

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
        live_ = true;
        changed_.notify_all();
        // Up, and showing where the run is.
        logger_.info("The installer window is up");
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
    m.id = nextId_++;
    if (!live_ && keptUntilUp(m)) {
      kept_.push_back(std::move(m));
      return;
    }
    // Anything else waits for the window, behind what was kept. Until it is up the start's own
    // bound applies (the run finishes the session when it passes); once it is up, ours.
    using Clock = std::chrono::steady_clock;
    Clock::time_point upSince{};
    while (!live_) {
      if (lost_ || finished_ || closed_) return;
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
    if (!open_.count(id) || lost_ || finished_) break;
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
  if (reader_.joinable()) {
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
  }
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

// ---- the window process -----------------------------------------------------------------------

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// A locale value is a short name, never a path: gettext would follow "../" in LANGUAGE.
bool usableLocale(const std::string& value) {
  if (value.empty() || value.size() > 256 || !platform::localeValueUsable(value)) return false;
  for (unsigned char c : value)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

std::string ownDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

std::vector<std::pair<std::string, std::string>> lookedUpTexts(QarSessionProxy* session) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* key : window::kWindowTextKeys) {
    std::string text;
    if (session) {
      session->utils.getLocalizedString(key, text);
    } else {
      text = window::defaultText(key);
    }
    texts.emplace_back(key, text);
  }
  return texts;
}

trell::Logger& windowLogger() {
  static trell::Logger logger{"Qar", "", "Hxa", "Qar", "WindowProcess"};
  return logger;
}

// A theme's name or a scale: short printable text that names no path.
bool usableLookValue(const std::string& value) {
  if (value.empty() || value.size() > 256 || value.find('/') != std::string::npos) return false;
  for (unsigned char c : value)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// The window program runs as another user, from root's bundle: only root may have put it there
// or may put another in its place, at every folder above it too.
bool safeWindowProgram(const std::string& path, std::string& why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  const std::string refused = path + " is not safe to run: ";
  if (!S_ISREG(st.st_mode)) {
    why = refused + "not a regular file";
    return false;
  }
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = refused + "its owner or mode lets others replace it";
    return false;
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::string unsafe;
  if (geteuid() == 0 && !platform::rootOnlyFolderChain(folder.empty() ? "/" : folder, unsafe)) {
    why = refused + "a folder above it lets others replace it (" + unsafe + ")";
    return false;
  }
  return true;
}

// The window process's standard output and error (the toolkit's and Xlib's own lines among
// them): each line goes to the run's log with the window's prefix, up to a bound; past it the
// rest is read and dropped, so the window never stalls on a full pipe.
class WindowOutput {
 public:
  static constexpr size_t kMaxLine = 1024;
  static constexpr size_t kMaxLogged = 64 * 1024;

  WindowOutput() = default;
  ~WindowOutput() {
    stop(0);
    closeWriteEnd();
    if (read_ >= 0) close(read_);
    if (wake_ >= 0) close(wake_);
  }
  WindowOutput(const WindowOutput&) = delete;
  WindowOutput& operator=(const WindowOutput&) = delete;

  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_ = fds[0];
    write_ = fds[1];
    wake_ = eventfd(0, EFD_CLOEXEC);
    return wake_ >= 0;
  }
  int writeEnd() const { return write_; }
  void closeWriteEnd() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }
  // Once the window has its copy of the write end.
  void start() {
    closeWriteEnd();
    thread_ = std::thread([this] { readLoop(); });
  }
  // Waits up to `graceMs` for the output to end (every writer gone), then stops reading.
  void stop(int graceMs) {
    if (!thread_.joinable()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (!ended_.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }

 private:
  void readLoop() {
    std::string line;
    bool cut = false;
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{read_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Told to stop: one more read takes what is there, however much a writer that is still
      // alive (one that left the window's group) keeps sending.
      const bool stopping = (fds[1].revents & POLLIN) != 0;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && stopping) break;
      const ssize_t n = read(read_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c == '\n') {
          if (!line.empty() || cut) logLine(line);
          line.clear();
          cut = false;
        } else if (line.size() < kMaxLine) {
          line.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
        } else {
          cut = true;
        }
      }
      if (stopping) break;
    }
    if (!line.empty()) logLine(line);
    close(read_);
    read_ = -1;
    ended_ = true;
  }

  void logLine(const std::string& text) {
    static const std::string kPrefix = "TrellWindow: ";
    if (logged_ >= kMaxLogged) {
      if (!dropped_)
        windowLogger().warn("", "TrellWindow: more output than the log takes; the rest is dropped");
      dropped_ = true;
      return;
    }
    logged_ += text.size() + 1;
    const bool prefixed = text.compare(0, kPrefix.size(), kPrefix) == 0;
    windowLogger().info("TrellWindow: %s", text.c_str() + (prefixed ? kPrefix.size() : 0));
  }

  int read_ = -1;
  int write_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  size_t logged_ = 0;
  bool dropped_ = false;
};

// A display value as the console user's session handed it over, else our own; nothing when
// neither names it.
std::optional<std::string> displayValue(const char* name,
                                        const std::vector<std::string>& handedOver) {
  const std::string prefix = std::string(name) + "=";
  for (const std::string& setting : handedOver)
    if (setting.compare(0, prefix.size(), prefix) == 0) return setting.substr(prefix.size());
  const char* own = std::getenv(name);
  if (own) return std::string(own);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> windowEnvironment(const platform::ConsoleUser& user,
                                           const std::vector<std::string>& handedOver) {
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
    const std::optional<std::string> value = displayValue(name, handedOver);
    if (value) env.push_back(std::string(name) + "=" + *value);
  }
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
    const char* value = std::getenv(name);
    if (value && usableLocale(value)) env.push_back(std::string(name) + "=" + value);
  }
  for (const char* name : {"GTK_THEME", "GDK_SCALE"}) {
    const char* value = std::getenv(name);
    if (value && usableLookValue(value)) env.push_back(std::string(name) + "=" + value);
  }
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  if (!platform::rootPrefix().empty()) env.push_back("TRELL_ROOT=" + platform::rootPrefix());
  if (kSanitizerBuild) {
    for (const char* name : {"LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (value) env.push_back(std::string(name) + "=" + value);
    }
    // The toolkit's libraries keep no frame pointers: full stacks let the leak checker's
    // suppressions name the toolkit's own allocations.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "fast_unwind_on_malloc=0");
  }
  return env;
}

int runWindowProcess(const WindowProcessRun& run) {
  trell::Logger& log = windowLogger();
  auto cannotShow = [&](const std::string& reason) {
    std::fprintf(stderr, "Cannot show the installer window: %s\n", reason.c_str());
    log.error("", "Cannot show the installer window: %s", reason.c_str());
    if (run.destroyFacade) run.destroyFacade();
    return -1;
  };
  const std::string programName = std::filesystem::path(run.program).filename().string();
  std::string unsafe;
  if (!safeWindowProgram(run.program, unsafe))
    return cannotShow("cannot start " + programName + ": " + unsafe);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return cannotShow(std::string("no socket for it: ") + std::strerror(errno));
  WindowOutput output;
  if (!output.open()) {
    close(pair[0]);
    close(pair[1]);
    return cannotShow(std::string("no pipe for its output: ") + std::strerror(errno));
  }
  platform::IsolatedChild child;
  child.uid = run.user.uid;
  child.gid = run.user.gid;
  child.groups = run.groups;
  child.environment = run.environment;
  child.workingDirectory = run.user.home;
  child.passFd = pair[1];
  child.passAs = window::kWindowSocketFd;
  child.outputTo = output.writeEnd();
  pid_t pid = -1;
  int error = 0;
  const bool started = platform::spawnIsolated(run.program, {}, child, pid, error);
  close(pair[1]);
  if (!started) {
    close(pair[0]);
    return cannotShow("cannot start " + programName + ": " + std::strerror(error));
  }
  output.start();
  log.info("Started the installer window (pid %d) as uid %d", static_cast<int>(pid),
           static_cast<int>(run.user.uid));

  RemoteWindow::Seams seams;
  seams.mediator = run.mediator;
  seams.session = run.session;
  seams.onLost = run.cancelOnWindowLoss;
  auto remote = std::make_unique<RemoteWindow>(pair[0], seams);
  remote->startReading();
  // The window's whole process group goes with it: nothing it started outlives the run.
  auto endWindow = [&](int graceMs) {
    int status = 0;
    if (platform::endChildGroup(pid, graceMs, status))
      log.info("The installer window ended with status %d", status);
    output.stop(1000);
  };
  // From before the window is up until the facade is gone: a first signal cancels the run as a
  // confirmed Quit and ends the window's dialogs; a second one ends the process at once.
  StopSignalThread signals([&run, &remote](int signalNumber) {
    if (run.cancelOnSignal) run.cancelOnSignal(signalNumber);
    remote->closeDialogs();
  });
  std::string reason = "the window program did not start";
  const bool textsSent = remote->sendTexts(lookedUpTexts(run.session));
  // The workflow's first steps run while the window comes up; what they show waits for it.
  bool workflowStarted = false;
  if (textsSent) {
    if (run.session) run.session->viewHandles.controller = remote.get();
    workflowStarted = run.startWorkflow && run.startWorkflow();
    if (!workflowStarted) {
      log.error("", "The workflow did not start");
      remote->closeUI();
    }
  }
  if (!textsSent || !remote->waitUntilUp(run.startTimeoutMs, reason)) {
    // Without its window the run cannot go on: what it began ends as a cancel would end it.
    if (workflowStarted && run.cancelOnWindowLoss) run.cancelOnWindowLoss();
    signals.stopWatching();
    remote->finish();
    endWindow(run.exitGraceMs);
    return cannotShow(reason);
  }
  remote->waitUntilClosed();
  signals.stopWatching();

  const int code = run.exitCode ? run.exitCode() : 0;
  // An install still waiting for an answer gets Cancel, so the library returns; from here on
  // no call waits on the window, or the joins below would never end.
  if (run.session) run.session->jexCallbackAction = kJexActionCancel;
  remote->finish();
  endWindow(run.exitGraceMs);
  // The threads joined below find no window: their calls do nothing.
  if (run.session) run.session->viewHandles.controller = nullptr;
  if (run.destroyFacade) run.destroyFacade();
  return code;
}

int runFacadeWindowProcess(int, const char**) {
  ApplicationFacade* facade = ApplicationFacade::getInstance();
  WindowProcessRun run;
  run.session = facade->getSessionProxy();
  run.mediator = facade->getViewMediator();
  run.startWorkflow = [] { return ApplicationFacade::getInstance()->startWorkflow(); };
  QarSessionProxy* session = run.session;
  run.exitCode = [session] { return session->lastInstallStatus.load(); };
  run.destroyFacade = [] { ApplicationFacade::destroyInstance(); };
  WorkflowManager* workflow = facade->getWorkflowManager();
  run.cancelOnSignal = [workflow](int signalNumber) { workflow->cancelOnSignal(signalNumber); };
  run.cancelOnWindowLoss = [workflow] { workflow->cancelOnWindowLoss(); };
  run.program = ownDirectory() + "/TrellWindow";
  auto cannotShow = [](const std::string& reason) {
    std::fprintf(stderr, "Cannot show the installer window: %s\n", reason.c_str());
    windowLogger().error("", "Cannot show the installer window: %s", reason.c_str());
    ApplicationFacade::destroyInstance();
    return -1;
  };
  // Whose display it is decides who runs the window: never root on another user's.
  auto value = [](const char* name) {
    return displayValue(name, handedOverDisplay()).value_or(std::string());
  };
  const char* home = std::getenv("HOME");
  const platform::DisplayOwnership owners =
      platform::displayOwnership(value("DISPLAY"), value("XAUTHORITY"), home ? home : "",
                                 platform::underRoot("/run/systemd/sessions"));
  uid_t uid = 0;
  std::string shown, why;
  if (!platform::windowUserUid(getuid(), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"), owners,
                               uid, shown, why))
    return cannotShow(why);
  if (!platform::lookUpUser(uid, run.user))
    return cannotShow("no user " + std::to_string(uid) + " to show it to");
  run.groups = platform::userGroups(run.user);
  // The window opens the display the decision was made on, spelt as decided.
  std::vector<std::string> display = handedOverDisplay();
  if (!shown.empty()) display.insert(display.begin(), "DISPLAY=" + shown);
  run.environment = windowEnvironment(run.user, display);
  return runWindowProcess(run);
}

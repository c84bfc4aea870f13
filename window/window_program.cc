#include "window/window_program.h"

#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/window.h"
#include "window/app_controller.h"
#include "window/texts.h"
#include "window/window_protocol.h"

namespace window {

namespace {

using Kind = WindowMessageKind;

// Root waits for its answers: a socket that stays full this long means root is gone.
constexpr int kSendTimeoutMs = 60000;
// The texts are root's first message, written before this process started.
constexpr int kTextsTimeoutMs = 60000;

// Root refuses a text it uses that holds control characters or broken UTF-8, or runs past its
// bound: such text is cleaned here, so what the user typed never reads as a malformed message.
std::string printable(const std::string& text, size_t bound) {
  std::string out;
  for (unsigned char c : text)
    if (c >= 0x20 && c != 0x7F) out.push_back(static_cast<char>(c));
  if (out.size() > bound) out.resize(bound);
  if (!isPrintableUtf8(out)) out = platform::makeValidUtf8(out);
  while (!out.empty() && (out.size() > bound || !isPrintableUtf8(out))) out.pop_back();
  return out;
}

// The user's answers, each a message to root naming the question it answers.
class SocketEvents : public WindowEvents {
 public:
  explicit SocketEvents(int fd) : fd_(fd) {}

  void requestClose(bool fromTaskbar) override {
    WindowMessage m(Kind::RequestClose);
    m.flag = fromTaskbar;
    send(m);
  }
  void confirmQuit() override { send(answer(Kind::ConfirmQuit, quitQuestion)); }
  void declineQuit() override { send(answer(Kind::DeclineQuit, quitQuestion)); }
  void retry() override { send(WindowMessage(Kind::Retry)); }
  void submitProxyCredentials(const std::string& user, const std::string& password) override {
    WindowMessage m = answer(Kind::SubmitProxyCredentials, sheetQuestion);
    m.text = printable(user, kMaxCredential);
    m.secondText = printable(password, kMaxCredential);
    send(m);
  }
  void cancelProxyDialog() override { send(answer(Kind::CancelProxyDialog, sheetQuestion)); }
  void setRememberCredentials(bool remember) override {
    WindowMessage m = answer(Kind::RememberCredentials, sheetQuestion);
    m.flag = remember;
    send(m);
  }
  // Root asks no update question: these answers name none.
  void updateNow() override { send(answer(Kind::UpdateNow, 0)); }
  void updateLater() override { send(answer(Kind::UpdateLater, 0)); }

  void send(const WindowMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sendWindowMessage(fd_, m, kSendTimeoutMs))
      std::fprintf(stderr, "TrellWindow: cannot reach the installer\n");
  }

  // The question each dialog on screen answers; main thread only.
  uint32_t quitQuestion = 0;
  uint32_t sheetQuestion = 0;

 private:
  static WindowMessage answer(Kind kind, uint32_t question) {
    return WindowMessage(kind, question);
  }
  int fd_;
  std::mutex mutex_;
};

// Takes root's messages on its own thread and hands each to the main thread, so that a dialog
// waiting for the user never holds up the next message (a Close, a screen change).
class RootReader {
 public:
  RootReader(int fd, SocketEvents& events) : fd_(fd), events_(events) {}
  ~RootReader() { stop(); }

  void start(AppController& controller) {
    controller_ = &controller;
    thread_ = std::thread([this] { run(); });
  }
  // Wakes the reader (its socket reads as closed) and waits for it.
  void stop() {
    if (!thread_.joinable()) return;
    shutdown(fd_, SHUT_RD);
    thread_.join();
  }

 private:
  void run() {
    std::string bytes;
    for (;;) {
      if (receiveWindowDatagram(fd_, bytes, -1) != ReceiveResult::Message) break;
      WindowMessage m;
      std::string why;
      if (!decodeWindowMessage(bytes.data(), bytes.size(), WindowReader::Window, m, why)) {
        std::fprintf(stderr, "TrellWindow: malformed message from the installer (%s)\n",
                     why.c_str());
        break;
      }
      if (m.kind == Kind::Close) break;
      perform(m);
    }
    // Root closed the window, went away or spoke nonsense: the window ends.
    controller_->closeUI();
  }

  void perform(const WindowMessage& m) {
    AppController& c = *controller_;
    platform::MainThreadDispatcher& main = c.dispatcher();
    // A screen call is acknowledged once it is on the screen.
    auto screen = [this, &main, id = m.id](std::function<void()> work) {
      main.post([this, id, work = std::move(work)] {
        work();
        events_.send(WindowMessage(Kind::Done, id));
      });
    };
    // A dialog's answers name the question it shows, for as long as it is up.
    auto ask = [this, &main, id = m.id](uint32_t SocketEvents::*question,
                                        std::function<void()> dialog) {
      main.post([this, id, question, dialog = std::move(dialog)] {
        const uint32_t outer = events_.*question;
        events_.*question = id;
        dialog();
        events_.*question = outer;
      });
    };
    switch (m.kind) {
      case Kind::EnableQuitButton: screen([&c, m] { c.applyQuitButton(m.flag); }); break;
      case Kind::ProgressTitle: screen([&c, m] { c.setProgressTitle(m.text); }); break;
      case Kind::FatalScreen: screen([&c, m] { c.updateFatalScreen({m.text, m.flag}); }); break;
      case Kind::WarningScreen: screen([&c, m] { c.updateWarningScreen({m.text, m.flag}); }); break;
      case Kind::ProgressScreen:
        screen([&c, m] { c.updateProgressScreen({m.text, m.flag}); });
        break;
      case Kind::Percent:
        main.post([&c, p = m.percent] { c.updateProgressPercentOnMainThread(p); });
        break;
      case Kind::QuitDialog: ask(&SocketEvents::quitQuestion, [&c] { c.runQuitAlert(); }); break;
      case Kind::ProxyDialog: ask(&SocketEvents::sheetQuestion, [&c] { c.runProxySheet(); }); break;
      case Kind::NetworkHint: main.post([&c] { c.showNetworkHint(); }); break;
      case Kind::CloseDialogs: main.post([&c] { c.closeDialogs(); }); break;
      default: break;  // the texts come once, first
    }
  }

  int fd_;
  SocketEvents& events_;
  AppController* controller_ = nullptr;
  std::thread thread_;
};

bool receiveTexts(int fd, std::map<std::string, std::string>& texts) {
  std::string bytes;
  WindowMessage m;
  std::string why;
  if (receiveWindowDatagram(fd, bytes, kTextsTimeoutMs) != ReceiveResult::Message ||
      !decodeWindowMessage(bytes.data(), bytes.size(), WindowReader::Window, m, why) ||
      m.kind != Kind::Texts)
    return false;
  for (auto& [key, text] : m.texts) texts[key] = text;
  return true;
}

}  // namespace

int runWindowProgram(int socketFd, const std::string& resourcesDir,
                     const std::optional<uid_t>& displayServer) {
  std::map<std::string, std::string> texts;
  if (!receiveTexts(socketFd, texts)) {
    std::fprintf(stderr, "TrellWindow: no texts from the installer\n");
    return 2;
  }
  SocketEvents events(socketFd);
  RootReader reader(socketFd, events);
  AppController* shown = nullptr;
  bool failed = false;

  WindowedRun run;
  run.events = &events;
  run.localize = [&texts](const std::string& key) {
    auto it = texts.find(key);
    return it != texts.end() ? it->second : defaultText(key);
  };
  run.resourcesDir = resourcesDir;
  run.registerController = [&shown](AppController& c) { shown = &c; };
  run.startWorkflow = [&] {
    reader.start(*shown);
    events.send(WindowMessage(Kind::Ready));
    return true;
  };
  run.destroyFacade = [&reader] { reader.stop(); };
  run.displayServer = displayServer;
  run.reportFailure = [&](const std::string& reason) {
    failed = true;
    std::fprintf(stderr, "TrellWindow: cannot show the window: %s\n", reason.c_str());
    WindowMessage m(Kind::Failed);
    m.text = printable(reason, kMaxReason);
    events.send(m);
  };
  runWindowedInstaller(run);
  return failed ? 1 : 0;
}

}  // namespace window

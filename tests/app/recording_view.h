// A window that records what the workflow asks of it, and a desktop-app channel that records
// what is sent over it.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/install_thread.h"
#include "app/qar_view_handles.h"

// Turns calls on the window and on the desktop-app channel into lines of text, so that a test can
// compare a whole exchange as a list of strings. The recording overrides format their arguments
// and hand the line to put, which appends it under the object's mutex; take empties the list under
// the same mutex, so calls may arrive from another thread meanwhile. Each recorder has its own
// list, so the order between a window call and a channel message is not kept.
class RecordingView : public QarViewController {
 public:
  void closeUI() override { put("closeUI"); }
  void enableQuitButton(bool enable) override { put("quit " + word(enable)); }
  void showConfirmatinoDialogForQuit() override { put("confirmQuit"); }
  void updateProgressTitle(const std::string& text) override { put("title " + text); }
  void enableFatalErrorScreen(const std::string& text, bool link) override {
    put("fatal " + word(link) + " " + text);
  }
  void enableWarningErrorScreen(const std::string& text, bool retry) override {
    put("warning " + word(retry) + " " + text);
  }
  void enableProgressScreen(const std::string& title, bool quit) override {
    put("progress " + word(quit) + " " + title);
  }
  void updateProgressPercent(float percent) override {
    // The stream's default format sets the text to expect: 50 gives "percent 50" and 12.5 gives
    // "percent 12.5".
    std::ostringstream s;
    s << "percent " << percent;
    put(s.str());
  }
  void showProxyDialog(const std::string& title, const std::string& user,
                       const std::string& password) override {
    put("proxy " + title + "|" + user + "|" + password);
  }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    // The swap leaves the list empty, so each take returns only what came since the last one.
    out.swap(calls);
    return out;
  }

 private:
  static std::string word(bool b) { return b ? "on" : "off"; }
  void put(const std::string& s) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(s);
  }
  std::mutex lock;
  std::vector<std::string> calls;
};

class RecordingPipe : public InstallPipe {
 public:
  bool sendProgress(float percent, const std::string& complete, const std::string& cancel,
                    const std::string& started) override {
    std::ostringstream s;
    s << "PROGRESS " << percent << " " << complete << " " << cancel << " " << started;
    put(s.str());
    return true;
  }
  bool sendError(const std::string& type, int code, int subCode, bool recoverable) override {
    std::ostringstream s;
    // The brackets keep an empty type visible: an empty type with 5, 0 and true gives "ERROR [] 5
    // 0 1".
    s << "ERROR [" << type << "] " << code << " " << subCode << " " << (recoverable ? "1" : "0");
    put(s.str());
    return true;
  }
  bool sendQuit() override {
    put("QUIT");
    return true;
  }
  bool isChannelRunning() override { return channelRunning; }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(messages);
    return out;
  }
  // A test clears this to play a stopped channel; the send methods do not look at it and still
  // record and return true.
  bool channelRunning = true;

 private:
  void put(const std::string& s) {
    std::lock_guard<std::mutex> guard(lock);
    messages.push_back(s);
  }
  std::mutex lock;
  std::vector<std::string> messages;
};

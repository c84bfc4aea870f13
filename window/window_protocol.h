// The one protocol between the installer's root process and its window process, which runs as
// the console user: root drives the screens through it and the window sends the user's answers
// back. Both sides include this header; only this unit knows the bytes.
//
// Each message is one SOCK_SEQPACKET datagram of at most kMaxMessage bytes: a kind byte, then
// that kind's fields in a fixed order (a flag is one byte 0 or 1, an id or a length four bytes
// little-endian, a percentage a four-byte IEEE float, a text its length then its bytes). A
// message with a kind the reading side does not take, a field out of its bounds or a byte left
// over is malformed: nothing of it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace window {

// The window process finds its end of the socket at this descriptor.
constexpr int kWindowSocketFd = 3;
// Its one argument, when root decided on the display by its server: "--display-server-uid=N".
constexpr const char* kDisplayServerOption = "--display-server-uid=";

constexpr size_t kMaxMessage = 64 * 1024;
constexpr size_t kMaxText = 4096;        // a screen's text, a looked-up text
constexpr size_t kMaxKey = 256;          // a dictionary key
constexpr size_t kMaxTexts = 64;         // looked-up texts in the first message
constexpr size_t kMaxCredential = 1024;  // a proxy user name or password
constexpr size_t kMaxReason = 512;       // why the window could not be shown

enum class WindowMessageKind : uint8_t {
  // Root to window.
  Texts = 1,         // texts: every text the window shows, looked up in root's dictionary
  EnableQuitButton,  // id, flag
  ProgressTitle,     // id, text
  FatalScreen,       // id, text, flag (support link)
  WarningScreen,     // id, text, flag (retry)
  ProgressScreen,    // id, text (title), flag (quit enabled)
  Percent,           // percent
  QuitDialog,        // id
  ProxyDialog,       // id
  NetworkHint,       // the Retry that was just clicked followed a lost network
  CloseDialogs,      // every dialog up ends with its negative answer
  Close,             // the run is over
  // Window to root.
  Ready = 64,              // the window is up
  Failed,                  // text: why the window cannot be shown (before Ready only)
  Done,                    // id: a screen call has been performed
  RequestClose,            // flag (from the taskbar)
  Retry,                   //
  ConfirmQuit,             // id of the quit question
  DeclineQuit,             // id of the quit question
  SubmitProxyCredentials,  // id of the sheet, text (user), second text (password)
  CancelProxyDialog,       // id of the sheet
  RememberCredentials,     // id of the sheet, flag
  UpdateNow,               // id of an update question
  UpdateLater,             // id of an update question
};

struct WindowMessage {
  WindowMessage() = default;
  explicit WindowMessage(WindowMessageKind k, uint32_t i = 0) : kind(k), id(i) {}

  WindowMessageKind kind = WindowMessageKind::Close;
  uint32_t id = 0;
  bool flag = false;
  float percent = 0.0f;
  std::string text;
  std::string secondText;
  std::vector<std::pair<std::string, std::string>> texts;  // key, looked-up text
};

// The bytes of one message; its fields are assumed within their bounds.
std::string encodeWindowMessage(const WindowMessage& message);

// Which side reads: each takes only the kinds the other side sends.
enum class WindowReader { Root, Window };

// Strict parse of one message. False with `why` (for the log) when it is malformed. Texts that
// root uses (credentials, the failure reason) must be valid UTF-8 without control characters
// (the password may hold any printable text); a screen text is the window's to show.
bool decodeWindowMessage(const void* data, size_t size, WindowReader reader, WindowMessage& out,
                         std::string& why);

// One datagram on a SOCK_SEQPACKET socket. Sending gives up after `timeoutMs` of a full socket
// (the peer stopped reading); false then, or when the peer is gone.
bool sendWindowMessage(int fd, const WindowMessage& message, int timeoutMs);

enum class ReceiveResult { Message, Closed, TooLarge, TimedOut, Failed };
// Waits up to `timeoutMs` (-1: without bound) for one datagram; an oversized one is read and
// reported as TooLarge, never cut.
ReceiveResult receiveWindowDatagram(int fd, std::string& bytes, int timeoutMs);

// Valid UTF-8 (no overlong forms, no surrogates) without C0 controls or DEL.
bool isPrintableUtf8(const std::string& text);

}  // namespace window

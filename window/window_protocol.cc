/*
 * Turns window messages into datagram bytes and back, and moves them over the socket. One table,
 * kLayouts, says which fields a kind carries and which side may read it. The encoder and the
 * decoder both walk it in the same field order, so the two directions agree. Sending encodes first
 * and then retries until a deadline. Receiving yields raw bytes only, which the caller must still
 * pass to decodeWindowMessage before using anything in them.
 */
#include "window/window_protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "trellutils/utf8.h"

namespace window {

namespace {

using Kind = WindowMessageKind;

// The fields of each kind, in their order on the wire: id, text, second text, flag, percent,
// looked-up texts. A bound of 0 means the field is absent.
struct Layout {
  Kind kind;
  WindowReader reader;  // the side that reads it
  bool id;
  // Bounds count bytes, not characters. The encoder cuts a longer text to the bound, while the
  // decoder refuses one.
  size_t text;
  size_t secondText;
  bool flag;
  bool percent;
  bool texts;
  bool checkedTexts;  // the texts are used by root: printable UTF-8 only
};

// Rows are found by kind, so their order is free. A kind without a row encodes to its kind byte
// alone and is refused as unknown when decoded, so a new kind needs a row here. Changing a row
// changes the wire format for both processes.
constexpr Layout kLayouts[] = {
    {Kind::Texts, WindowReader::Window, false, 0, 0, false, false, true, false},
    {Kind::EnableQuitButton, WindowReader::Window, true, 0, 0, true, false, false, false},
    {Kind::ProgressTitle, WindowReader::Window, true, kMaxText, 0, false, false, false, false},
    {Kind::FatalScreen, WindowReader::Window, true, kMaxText, 0, true, false, false, false},
    {Kind::WarningScreen, WindowReader::Window, true, kMaxText, 0, true, false, false, false},
    {Kind::ProgressScreen, WindowReader::Window, true, kMaxText, 0, true, false, false, false},
    {Kind::Percent, WindowReader::Window, false, 0, 0, false, true, false, false},
    {Kind::QuitDialog, WindowReader::Window, true, 0, 0, false, false, false, false},
    {Kind::ProxyDialog, WindowReader::Window, true, 0, 0, false, false, false, false},
    {Kind::NetworkHint, WindowReader::Window, false, 0, 0, false, false, false, false},
    {Kind::CloseDialogs, WindowReader::Window, false, 0, 0, false, false, false, false},
    {Kind::Close, WindowReader::Window, false, 0, 0, false, false, false, false},
    {Kind::Ready, WindowReader::Root, false, 0, 0, false, false, false, false},
    {Kind::Failed, WindowReader::Root, false, kMaxReason, 0, false, false, false, true},
    {Kind::Done, WindowReader::Root, true, 0, 0, false, false, false, false},
    {Kind::RequestClose, WindowReader::Root, false, 0, 0, true, false, false, false},
    {Kind::Retry, WindowReader::Root, false, 0, 0, false, false, false, false},
    {Kind::ConfirmQuit, WindowReader::Root, true, 0, 0, false, false, false, false},
    {Kind::DeclineQuit, WindowReader::Root, true, 0, 0, false, false, false, false},
    {Kind::SubmitProxyCredentials, WindowReader::Root, true, kMaxCredential, kMaxCredential, false,
     false, false, true},
    {Kind::CancelProxyDialog, WindowReader::Root, true, 0, 0, false, false, false, false},
    {Kind::RememberCredentials, WindowReader::Root, true, 0, 0, true, false, false, false},
    {Kind::UpdateNow, WindowReader::Root, true, 0, 0, false, false, false, false},
    {Kind::UpdateLater, WindowReader::Root, true, 0, 0, false, false, false, false},
};

// Takes the raw byte, so an unknown value from the wire is compared as a number and never becomes
// an enum value.
const Layout* layoutOf(uint8_t kind) {
  for (const Layout& l : kLayouts)
    if (static_cast<uint8_t>(l.kind) == kind) return &l;
  return nullptr;
}

// Cut at a character boundary, so a long text stays valid UTF-8.
std::string clamp(const std::string& text, size_t bound) {
  if (text.size() <= bound) return text;
  size_t end = bound;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Shifting makes the byte order independent of the host: 4096 goes out as 00 10 00 00.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putText(std::string& out, const std::string& text, size_t bound) {
  // The length written must be that of the cut text, otherwise the reader would take following
  // fields as part of it.
  const std::string t = clamp(text, bound);
  putU32(out, static_cast<uint32_t>(t.size()));
  out += t;
}

// A cursor over borrowed bytes, which must outlive it. Every read checks left_ before touching p_,
// and a failed read ends the parse, since the cursor may already be past a length prefix.
class Reader {
 public:
  Reader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), left_(size) {}
  bool u32(uint32_t& v) {
    if (left_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p_[i]) << (8 * i);
    skip(4);
    return true;
  }
  bool byte(uint8_t& v) {
    if (left_ < 1) return false;
    v = *p_;
    skip(1);
    return true;
  }
  bool text(std::string& out, size_t bound) {
    uint32_t length = 0;
    // Order matters: u32 has already taken its four bytes off left_, so length is compared with
    // what really follows. With 10 bytes left and a length of 7, only 6 remain and the text is
    // refused.
    if (!u32(length) || length > bound || length > left_) return false;
    out.assign(reinterpret_cast<const char*>(p_), length);
    skip(length);
    return true;
  }
  bool done() const { return left_ == 0; }

 private:
  void skip(size_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  size_t left_;
};

bool fail(std::string& why, const char* what) {
  why = what;
  return false;
}

}  // namespace

std::string encodeWindowMessage(const WindowMessage& message) {
  std::string out;
  const Layout* layout = layoutOf(static_cast<uint8_t>(message.kind));
  out.push_back(static_cast<char>(message.kind));
  if (!layout) return out;
  if (layout->id) putU32(out, message.id);
  if (layout->text) putText(out, message.text, layout->text);
  if (layout->secondText) putText(out, message.secondText, layout->secondText);
  if (layout->flag) out.push_back(message.flag ? 1 : 0);
  if (layout->percent) {
    uint32_t bits = 0;
    // The float travels as its bit pattern, copied with memcpy because reading it through an
    // integer pointer would be undefined behaviour.
    static_assert(sizeof bits == sizeof message.percent);
    std::memcpy(&bits, &message.percent, sizeof bits);
    putU32(out, bits);
  }
  if (layout->texts) {
    // Entries past kMaxTexts are dropped, since the decoder refuses a larger count.
    const size_t count = message.texts.size() < kMaxTexts ? message.texts.size() : kMaxTexts;
    putU32(out, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
      putText(out, message.texts[i].first, kMaxKey);
      putText(out, message.texts[i].second, kMaxText);
    }
  }
  return out;
}

bool decodeWindowMessage(const void* data, size_t size, WindowReader reader, WindowMessage& out,
                         std::string& why) {
  // Clears what an earlier message left, so fields the kind lacks hold their defaults. After a
  // false return, out may be partly filled or still carry the default kind, Close, so callers must
  // not act on it.
  out = WindowMessage{};
  if (size == 0) return fail(why, "empty message");
  if (size > kMaxMessage) return fail(why, "message too large");
  Reader in(data, size);
  uint8_t kind = 0;
  // Cannot fail, as an empty message was refused above.
  in.byte(kind);
  const Layout* layout = layoutOf(kind);
  // A known kind sent in the wrong direction is refused too: root does not accept a Close, for
  // example.
  if (!layout || layout->reader != reader) return fail(why, "unknown kind");
  out.kind = layout->kind;
  if (layout->id && !in.u32(out.id)) return fail(why, "short id");
  if (layout->text && !in.text(out.text, layout->text)) return fail(why, "bad text");
  if (layout->secondText && !in.text(out.secondText, layout->secondText))
    return fail(why, "bad second text");
  if (layout->checkedTexts && !(isPrintableUtf8(out.text) && isPrintableUtf8(out.secondText)))
    return fail(why, "text not printable UTF-8");
  if (layout->flag) {
    uint8_t flag = 0;
    if (!in.byte(flag) || flag > 1) return fail(why, "bad flag");
    out.flag = flag == 1;
  }
  if (layout->percent) {
    uint32_t bits = 0;
    if (!in.u32(bits)) return fail(why, "short percentage");
    std::memcpy(&out.percent, &bits, sizeof bits);
  }
  if (layout->texts) {
    uint32_t count = 0;
    // The count is checked before the loop, so a false one cannot make the list grow beyond
    // kMaxTexts.
    if (!in.u32(count) || count > kMaxTexts) return fail(why, "bad count of texts");
    for (uint32_t i = 0; i < count; ++i) {
      std::string key, text;
      if (!in.text(key, kMaxKey) || !in.text(text, kMaxText)) return fail(why, "bad text entry");
      out.texts.emplace_back(std::move(key), std::move(text));
    }
  }
  if (!in.done()) return fail(why, "bytes after the last field");
  return true;
}

bool isPrintableUtf8(const std::string& text) {
  uint32_t cp = 0;
  // The step is the decoded length, so a zero has to end the loop at once. A newline (0x0A) is
  // refused, "é" (0xE9) passes, and an empty text counts as printable.
  for (size_t i = 0, length = 0; i < text.size(); i += length) {
    length = trell::decodeUtf8(text, i, cp);
    // C0 and C1 controls and DEL are controls too.
    if (length == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

bool sendWindowMessage(int fd, const WindowMessage& message, int timeoutMs) {
  const std::string bytes = encodeWindowMessage(message);
  // A fixed deadline, so interruptions and repeated waits share one time budget. The first send
  // comes before any look at the clock, so even a timeout of 0 gets one attempt.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT leaves the waiting to poll, which can be bounded.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n >= 0) return false;  // a datagram socket never takes part of one
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    // A poll that times out is not handled here: the loop tries one last send, then finds no time
    // left.
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
}

ReceiveResult receiveWindowDatagram(int fd, std::string& bytes, int timeoutMs) {
  // One byte more than the limit, so an oversized datagram can be told from one that just fits.
  // Only Message leaves meaningful content in bytes.
  bytes.assign(kMaxMessage + 1, '\0');
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReceiveResult::Failed;
    if (ready == 0) return ReceiveResult::TimedOut;
    iovec iov{bytes.data(), bytes.size()};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    // No control buffer is offered, so descriptors attached to a datagram are not delivered.
    const ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return ReceiveResult::Failed;
    // An empty datagram would look the same as a closed peer, but the encoder always writes at
    // least the kind byte.
    if (n == 0) return ReceiveResult::Closed;
    // A datagram of kMaxMessage + 1 bytes fills the buffer without being truncated, so the size
    // test is needed beside the flag.
    if ((header.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > kMaxMessage)
      return ReceiveResult::TooLarge;
    bytes.resize(static_cast<size_t>(n));
    return ReceiveResult::Message;
  }
}

}  // namespace window

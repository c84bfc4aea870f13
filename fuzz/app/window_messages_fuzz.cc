// Root's reader of the window process's messages, with a quit question (id 1) and the proxy
// sheet (id 2) open as the workflow opens them. The input is a sequence of datagrams, each a
// two-byte little-endian length and its bytes, handled in order until one ends the session.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/qar_session_proxy.h"
#include "app/remote_window.h"
#include "app/view_mediator.h"
#include "window/window_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  QarSessionProxy session;
  ViewMediator mediator;
  mediator.wire(&session, &session.utils, &session.viewHandles);
  // A Retry after a lost network makes the reader answer with the hint.
  session.lastInstallStatus = 207;
  RemoteWindow::Seams seams;
  seams.mediator = &mediator;
  seams.session = &session;
  seams.answerTimeoutMs = 50;
  {
    RemoteWindow remote(fds[0], seams);
    const std::string ready =
        window::encodeWindowMessage(window::WindowMessage(window::WindowMessageKind::Ready));
    if (!remote.handleMessage(ready.data(), ready.size())) std::abort();
    std::thread quit([&] { remote.showConfirmatinoDialogForQuit(); });
    std::string asked;
    window::receiveWindowDatagram(fds[1], asked, 10000);
    std::thread sheet([&] { remote.showProxyDialog("", "", ""); });
    window::receiveWindowDatagram(fds[1], asked, 10000);

    size_t at = 0;
    while (at + 2 <= size) {
      size_t length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
      at += 2;
      if (length > size - at) length = size - at;
      if (!remote.handleMessage(data + at, length)) {
        if (!remote.lost()) std::abort();
        break;
      }
      at += length;
    }
    remote.finish();
    quit.join();
    sheet.join();
  }
  close(fds[1]);
  return 0;
}

// The window process: a process of the console user's that shows the installer's window for the
// root run and holds nothing of it. Root's messages arrive on a socket and each is performed on
// the main thread in the order sent; every answer of the user's goes back the same way. The
// texts come looked up by root; the GtkBuilder file and the icons come from this program's own
// bundle, never from a message.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace window {

// Runs the window on the display of this process's environment, spoken to over `socketFd`
// (SOCK_SEQPACKET); with `displayServer`, only on a connection that reaches that user's server.
// Returns 0 once root has closed the window or gone away, 1 when the window could not be shown
// (root is told why, and a line on standard error says it), 2 when root's first message never
// came.
int runWindowProgram(int socketFd, const std::string& resourcesDir,
                     const std::optional<uid_t>& displayServer);

}  // namespace window

// The launcher's wait on its named semaphore, and the elevated instance's post that ends it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/console_user.h"

// The semaphore through which the elevated instance tells the launcher instance to start the
// desktop app: exactly "/F14F3523" without a root prefix, a name derived from the prefix with one.
// A launcher run by root waits there. Any other user can make that name first, so a launcher
// run by another user waits on an event of the same name (a FIFO) in a folder of its own home,
// which only it and root may write.
std::string qarLauncherSemaphoreName();
// That folder, relative to the user's home, and the event in it.
inline constexpr const char* kUserLauncherFolder = ".local/state/Nimbrel";
inline constexpr const char* kUserLauncherFile = "F14F3523";
struct LauncherWaitSeams {
  // A named semaphore to wait on; empty: the name above for root, the user's own otherwise.
  std::string name;
  long long timeoutMs = -1;                    // negative: wait until the post, however long
  long long sliceMs = 1000;                    // how often the clock is read while waiting
  std::function<long long()> nowMs = nullptr;  // null: the steady clock, in milliseconds
};
int waitForTheEventFromQarToLaunchHxa();
int waitForTheEventFromQarToLaunchHxa(const LauncherWaitSeams& seams);
// Judges the file of the named semaphore `name` as every file in a place another user can write
// is judged (guarded_open.h), owned by root or `user`; `st` describes it, `why` says what was
// refused. A name the C library is still making has a second link for a moment (its file is
// linked in from a temporary name): that is waited out, briefly.
bool judgeSemaphoreFile(const std::string& name, uid_t user, struct stat& st, std::string& why);
// What became of a post, for the poster's log lines.
struct LauncherPost {
  bool opened = false;  // a semaphore was made or taken under the name
  std::string refused;  // why an existing name was left as it is; empty when it was not
};
// The poster's side (the elevated instance in update mode), the one way to post the launcher's
// semaphore. The name is made (0600) when nothing stands there; an existing one is posted only
// when it is a semaphore of root's or of this process's user, judged before anything maps it: a
// regular file of one link that others may not write, the size of a semaphore (a file another
// user shaped, an empty one, would end the poster with SIGBUS). The name is removed after the
// post, so that a post no launcher took is not left for the next one. 0, or the errno of the
// failed step.
int signalQarAsHxaLauncher(const std::string& name = std::string(), LauncherPost* post = nullptr);
// Root's post to the launcher of `user` (not root) in that user's folder, reached from the
// home without following a link; only a FIFO of the user's own is written to. 0, or the errno
// of the failed step (ENOENT or ENXIO: no launcher of that user waits).
int signalUserLauncher(const platform::ConsoleUser& user);

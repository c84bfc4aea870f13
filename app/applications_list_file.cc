#include "app/applications_list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trellutils/guarded_open.h"

bool readApplicationsListFile(const std::string& path, std::optional<uid_t> peer, size_t cap,
                              std::string* text, std::string& why) {
  // Judged before it is opened: a device named here (/dev/zero, a tape) is never opened at all.
  trell::GuardedOpen how;
  how.folderUser = peer ? *peer : 0;
  trell::GuardedFile file;
  if (!trell::openGuarded(path, how, file)) {
    why = file.why;
    return false;
  }
  const int fd = file.fd;
  bool ok = true;
  if (static_cast<unsigned long long>(file.st.st_size) > cap) {
    why = "it is larger than " + std::to_string(cap) + " bytes";
    ok = false;
  }
  if (ok && text) {
    // Read to the cap and one byte beyond: a file that grew since is no more trusted.
    text->clear();
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("it cannot be read: ") + strerror(errno);
        ok = false;
      }
      if (n <= 0) break;
      text->append(buffer, static_cast<size_t>(n));
      if (text->size() > cap) {
        why = "it is larger than " + std::to_string(cap) + " bytes";
        ok = false;
        break;
      }
    }
  }
  close(fd);
  return ok;
}

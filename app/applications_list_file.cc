#include "app/applications_list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "trellutils/fd_io.h"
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
    if (!trell::fdio::readUpTo(fd, cap == SIZE_MAX ? cap : cap + 1, *text)) {
      why = std::string("it cannot be read: ") + strerror(errno);
      ok = false;
    } else if (text->size() > cap) {
      why = "it is larger than " + std::to_string(cap) + " bytes";
      ok = false;
    }
  }
  close(fd);
  return ok;
}

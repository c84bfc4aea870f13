#include "app/applications_list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool readApplicationsListFile(const std::string& path, std::optional<uid_t> peer, size_t cap,
                              std::string* text, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    why = errno == ELOOP ? "it is a link" : std::string("it cannot be opened: ") + strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = false;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_uid != 0 && (!peer || st.st_uid != *peer)) {
    why = "its owner (uid " + std::to_string(st.st_uid) + ") is neither root nor the user";
  } else if (static_cast<unsigned long long>(st.st_size) > cap) {
    why = "it is larger than " + std::to_string(cap) + " bytes";
  } else {
    ok = true;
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

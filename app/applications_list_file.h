// The applications list root reads from a path another process named: the user-level instance
// (its command line), the desktop app (its pipe). The file decides which package service root
// trusts, so root reads it only as that path's checks allow, from the descriptor it checked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

// Opens the list at `path` as every file in a place another user can write is opened
// (guarded_open.h: no link, no FIFO or device, one link), and reads it when `text` is given. It
// must be owned by root or by `peer`, and of at most `cap` bytes. False with `why` set otherwise.
bool readApplicationsListFile(const std::string& path, std::optional<uid_t> peer, size_t cap,
                              std::string* text, std::string& why);

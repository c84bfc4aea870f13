// The applications list root reads from a path another process named: the user-level instance
// (its command line), the desktop app (its pipe). The file decides which package service root
// trusts, so root reads it only as that path's checks allow, from the descriptor it checked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

// Opens the list at `path` without following a link and without waiting on it (a FIFO swapped
// in is no list), and reads it when `text` is given. It must be a regular file owned by root or
// by `peer`, of at most `cap` bytes. False with `why` set otherwise.
bool readApplicationsListFile(const std::string& path, std::optional<uid_t> peer, size_t cap,
                              std::string* text, std::string& why);

// The machine's well-known folders, mapped to their XDG/FHS places. Every path is resolved
// under the root prefix.
//
//   domain  kind                 path
//   local   Applications         /opt
//   local   ApplicationSupport   /var/lib
//   local   SharedData           /var/local
//   local   Preferences          /etc
//   local   Utilities            /opt/Utilities
//   user    Home                 the user's home (password database)
//   user    Documents            ~/Documents
//   user    ApplicationSupport   ~/.local/share
//   user    Preferences          ~/.config
//   user    Logs                 ~/.local/state/log
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/console_user.h"

namespace platform {

enum class FolderDomain { Local, User };

enum class FolderKind {
  Home,
  Applications,
  ApplicationSupport,
  Documents,
  SharedData,
  Preferences,
  Utilities,
  Logs,
};

// The folder of that kind: in the local domain the system's, in the user domain the given
// user's. With create, missing folders are made (in the user domain owned by that user, mode
// 0700, never through a symbolic link planted in a home we do not own); the home of a user
// other than ours is never made. False when the kind has no place in the domain, or when the
// folder is missing and cannot be made.
bool findFolder(FolderDomain domain, FolderKind kind, const ConsoleUser& user, bool create,
                std::string& out);

// The place of a user-domain kind relative to the home ("" for the home itself); false when
// the kind has no place in the user domain.
bool userFolderRelative(FolderKind kind, std::string& out);

// Opens base/relative as a folder: base as given (a home may itself be reached through a link),
// every component below it without following a link, so the folder checked is the folder used.
// -1 with errno set when a component is missing, a link or not a folder.
int openFolderBelow(const std::string& base, const std::string& relative);

// Makes base/relative one component at a time. New folders get the mode; with chownTo they
// are handed to uid/gid, and no existing component is followed when it is a symbolic link.
// An existing component that is not a folder fails. The base itself must exist.
bool makeFolderChain(const std::string& base, const std::string& relative, mode_t mode,
                     bool chownTo, uid_t uid, gid_t gid);

// Opens home/relative of the user from the home's own descriptor, following no link at any
// component below the home, so a root run cannot be steered out of that home. With create,
// missing folders are made with the mode and, when we are not that user, handed to it.
// -1 with errno set otherwise.
int openUserFolder(const ConsoleUser& user, const std::string& relative, mode_t mode, bool create);

// Whether root may write or run code in folder: it and every folder above it (links resolved,
// and each link itself) belong to root and nobody else may write there. Above the deepest
// existing folder, a sticky folder of root's (a temporary folder) is allowed. Missing folders
// at the end are skipped: root makes them. False with why set otherwise.
bool rootOnlyFolderChain(const std::string& folder, std::string& why);

}  // namespace platform

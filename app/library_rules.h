// What root requires of an install-manager library before it opens one, whichever step opens
// it: the library step that installs with it and the installed-packages query alike.
#pragma once

#include <string>

#include "trellutils/logger.h"
#include "trellutils/system_utils.h"

// The installed library (the desktop-common folder's "Core/TovinJex.dylib"); "" when that
// folder is unknown.
std::string installedJexLibraryPath();

// "major.minor.bugfix.build".
std::string jexVersionText(const trell::VersionParts& version);

// Whether the checked copy of a library is not older than the installed library: a signature
// says who made a library, not which one it is, and an older one of the maker's is as well
// signed. Its own version goes to `version`; an unreadable one fails. False with `why` set.
bool jexNotOlderThanInstalled(const std::string& checkedCopy, trell::VersionParts& version,
                              trell::AbstractLogger* logger, std::string& why);

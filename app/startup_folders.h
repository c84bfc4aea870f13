// The folders the installer works with and its temporary places: the install folders, the
// temporary folder and our own work folder in it, existence and removal of files, UUID texts,
// and the module logger these start-up helpers share.
#pragma once

#include <string>

#include "trellutils/logger.h"

// The module logger (channel "Qar", area "Download", component "QarUtils"), made on first use
// and kept for the whole process.
trell::Logger* qarUtilsLogger();

bool fileExistsAtPath(const char* path);
bool getLarkspanFolderPath(std::string& path);
bool getNimbrelFolderPath(std::string& path);
// The temporary folder under the root prefix, with a trailing "/".
bool getTempFolderPath(std::string& path);
bool assignCString(const char* text, std::string& out);
// True when nothing is left at the path; an empty path sets `errorCode` to -80.
bool removeFileAtPath(const std::string& path, int& errorCode);
bool createUUIDString(std::string& text);
void* createAutoreleasePool();
void releaseObject(void* object);
// A new folder of our own (mode 0700) in the temporary folder, made exclusively and locked for
// the life of the process.
bool createUniqueTempFolder(std::string& path);
// Removes the work folders in `tmp` that root's earlier runs left: our name, root's, a folder
// (no link), and locked by no live run. Answers how many were removed. Called only while the
// bootstrapper lock is held, so that no other run is making its folders meanwhile.
int removeStaleWorkFolders(const std::string& tmp);
// Removes the pipe pairs ("<GUID>_IN", "<GUID>_OUT") that root's earlier runs and their helpers
// left in `folder`: FIFOs (no link) of root's that no live process holds open. Answers how many
// were removed. Called only while the bootstrapper lock is held, as the sweep above.
int removeStaleBridgePipes(const std::string& folder);
// The machine-wide autostart folder (the LaunchAgents folder's place here), with a trailing "/".
bool getLaunchAgentsFolderPath(std::string& path);

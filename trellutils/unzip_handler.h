// Unpacks ZIP archives made on macOS: folders, Unix modes, symbolic links (made after every
// other entry) and AppleDouble companions applied as extended attributes.
//
// The archive comes from the network and is unpacked as root: no entry lands outside the
// destination, no existing symbolic link is followed while writing, setuid and setgid bits are
// dropped (as root, group and other write too), and a file is only put in place once it was
// written and closed completely.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "trellutils/logger.h"

namespace trell {

struct UnzipProgress {
  uint32_t kind;  // 1 file about to be written, 2 chunk written, 3 entry finished
  uint32_t bytes;
  const char* entryName;
  const char* path;
  uint8_t isFolder;
};

struct UnzipEntryInfo {
  char name[1025];
  uint16_t unixMode;
  bool isFolder;
};

class UnzipHandler {
 public:
  struct FileInfo {
    std::string linkTarget;
    std::string entryName;
    uint32_t mode;
  };
  using ProgressCallback = int (*)(UnzipProgress*);

  explicit UnzipHandler(const char* zipPath = nullptr);
  virtual ~UnzipHandler();
  UnzipHandler(const UnzipHandler&) = delete;
  UnzipHandler& operator=(const UnzipHandler&) = delete;

  bool Open(const char* zipPath);
  bool Extract(const char* zipPath, const char* destination, bool junkPaths, int fileMode);
  bool ExtractAll(const char* destination, bool junkPaths, int fileMode);
  bool ExtractEntry(const char* destination, bool junkPaths, int fileMode);
  bool CreateFolder(const char* path);
  bool GetCurrentEntryInfo(UnzipEntryInfo& info);

  // The most an extraction may write, summed over its entries; 0 means no cap beyond the free
  // space of the destination. An archive that declares more is refused before anything is
  // written; one that writes more is stopped and what it wrote is removed.
  void setMaxUnpackedSize(uint64_t bytes) { maxUnpackedSize = bytes; }

  // The system's error of the write that failed the last extraction (ENOSPC when it was
  // refused for want of room), 0 when no write failed.
  int lastWriteError() const { return writeErrno; }

  static int DefaultProgressCallback(UnzipProgress* progress);
  void setProgressCallback(ProgressCallback callback) {
    progressCallback = callback ? callback : DefaultProgressCallback;
  }

 private:
  void close();
  // Sums the sizes the entries declare; false when the archive cannot be read.
  bool declaredSize(uint64_t& total);
  // Removes what this extraction made, newest first.
  void removeWritten(int destinationFd);
  int report(uint32_t kind, uint32_t bytes, const char* entryName, const char* path);
  bool makeLinks(int destinationFd);

  void* archive;
  UnzipProgress progress;
  ProgressCallback progressCallback;
  char defaultDestination[1025];
  const char* password;
  AbstractLogger* logger;
  bool useMkstemp;
  std::map<std::string, FileInfo> pendingLinks;
  uint64_t maxUnpackedSize = 0;
  uint64_t unpackedBytes = 0;
  // Paths below the destination that this extraction created, folders marked by a final '/'.
  std::vector<std::string> written;
  bool overCap = false;
  int writeErrno = 0;
};

}  // namespace trell

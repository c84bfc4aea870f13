// The resume meta file beside the temporary download file: a magic, one counter per segment
// (bytes of the segment already in the temporary file) and a block of the facts under which
// they were fetched. Nothing read from it is trusted: whatever does not parse cleanly is
// reported so that the segment or the download starts afresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "download/download_file_handle.h"
#include "download/http_error.h"

namespace dle {

inline constexpr char kKivDMagic[] = "Tovin_Download_001";
inline constexpr uint64_t kKivDMagicLength = 18;
inline constexpr uint64_t kKivDCounterLength = 21;
inline constexpr char kMetaFileSuffix[] = ".kivd";
inline constexpr char kTempFileSuffix[] = ".kivdownload";

class KivDFileManager {
 public:
  KivDFileManager();
  ~KivDFileManager();
  KivDFileManager(const KivDFileManager&) = delete;
  KivDFileManager& operator=(const KivDFileManager&) = delete;

  bool init(const std::string& path);
  void close();
  bool isValidHeader();
  bool writeKivDMetaInfoString();
  // When dataFile is given, its data is made durable first, so that the counter never claims
  // bytes that a crash could still lose.
  bool writeSegmentCount(uint32_t index, uint32_t value, DownloadFileHandle* dataFile = nullptr);
  // An unwritten slot (NUL bytes, or past the end of the file) reads as 0 and true. A slot that
  // cannot be read, is not a well-formed counter, or exceeds maxValue gives 0 and false.
  bool readSegmentCount(uint32_t index, uint32_t& value, uint32_t maxValue = UINT32_MAX);
  bool writeHeadersBlock(const std::map<std::string, std::string>& headers, uint64_t lastIndex);
  bool readHeaders(std::map<std::string, std::string>& headers);
  bool deleteMetaFile();
  bool reset();

  bool isInitialised() const { return initialised; }
  const std::string& getPath() const { return path; }
  void getLastError(HttpErrorRecord& out) const { out = error; }

  static uint64_t counterOffset(uint64_t index) {
    return kKivDMagicLength + kKivDCounterLength * index;
  }
  // The facts block as written, keys in ascending byte order.
  static std::string buildHeadersBlock(const std::map<std::string, std::string>& headers);
  // Parses a facts block found anywhere in bytes; false when it is malformed.
  static bool parseHeadersBlock(const char* bytes, size_t length,
                                std::map<std::string, std::string>& headers);

 private:
  void copyFileError();

  bool initialised = false;
  DownloadFileHandle file;
  std::string path;
  HttpErrorRecord error;
  char scratch[22] = {};
};

}  // namespace dle

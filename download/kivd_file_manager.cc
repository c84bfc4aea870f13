/*
 * Keeps a small meta file at fixed offsets: an 18-byte magic, one 21-byte counter per segment from
 * offset 18, and a text block of key and value pairs after the last counter. The calls that read
 * or write it return false until init has succeeded, and a failed file call leaves its cause in
 * error for getLastError. The magic has to be written before counter 0, because its line feed
 * lands on the first byte of that slot. Counters are rewritten in place, so each must keep its
 * exact width.
 */
#include "download/kivd_file_manager.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "download/engine_logger.h"
#include "download/file_utils.h"
#include "trellutils/string_utils.h"

namespace dle {

namespace {

constexpr std::string_view kBlockOpen = "<headers>";
constexpr std::string_view kBlockClose = "</headers>";
constexpr std::string_view kEntryOpen = "@START@";
constexpr std::string_view kEntryClose = "@END@";
constexpr std::string_view kSeparator = "{|}";

// The ETag comes from a server and the URL from the package service: any byte of the block's
// markup inside them would cut or forge a fact, so those bytes travel as "%XX". A value without
// them reads as it always did.
bool needsEscape(unsigned char c) {
  // '%' is escaped too, as "%25", so that decoding gives back a value that already held a percent
  // sign. Bytes from 0x80 up pass unchanged.
  return c < 0x20 || c == 0x7f || c == '%' || c == '@' || c == '<' || c == '>' || c == '{' ||
         c == '|' || c == '}';
}

}  // namespace

KivDFileManager::KivDFileManager() = default;

KivDFileManager::~KivDFileManager() { close(); }

void KivDFileManager::copyFileError() { file.getLastError(error); }

// Once open, the manager keeps its file: a further call returns true and ignores filePath until
// close has run. The path is stored only after a successful open, so a failed call leaves the
// former one in place.
bool KivDFileManager::init(const std::string& filePath) {
  if (initialised) return true;
  if (!file.open(filePath)) {
    copyFileError();
    getEngineLogger()->error("", "Failed to initialize the kivd file");
    return false;
  }
  path = filePath;
  initialised = true;
  return true;
}

// The path survives closing, which lets deleteMetaFile and reset still find the file.
void KivDFileManager::close() {
  if (!initialised) return;
  file.close();
  initialised = false;
}

bool KivDFileManager::isValidHeader() {
  if (!initialised) {
    getEngineLogger()->warn("", "KivDFileManager: unintialized. Invalid params");
    return false;
  }
  char magic[kKivDMagicLength] = {};
  uint32_t got = 0;
  if (!file.readAt(0, magic, sizeof magic, &got)) {
    copyFileError();
    return false;
  }
  // A file shorter than the magic also gives false, but without a new error record, since the read
  // itself succeeded.
  return got == kKivDMagicLength && memcmp(magic, kKivDMagic, kKivDMagicLength) == 0;
}

bool KivDFileManager::writeKivDMetaInfoString() {
  if (!initialised) {
    getEngineLogger()->warn("", "writeKivDMetaInfoString: unintialized. Invalid params");
    return false;
  }
  // The 19 bytes run one past the magic into slot 0. Written after counter 0, the line feed would
  // replace that counter's first blank and readSegmentCount would reject it.
  std::string header = std::string(kKivDMagic) + "\n";
  if (!file.writeAt(0, header.data(), static_cast<uint32_t>(header.size()))) {
    copyFileError();
    return false;
  }
  return true;
}

bool KivDFileManager::writeSegmentCount(uint32_t index, uint32_t value,
                                        DownloadFileHandle* dataFile) {
  if (!initialised) {
    getEngineLogger()->info("KivDFileManager: unintialized. Invalid params");
    return false;
  }
  // The bytes a counter claims must be on disk before the counter is.
  if (dataFile && !dataFile->flush()) {
    dataFile->getLastError(error);
    return false;
  }
  // A buffer of the call's own: the serializer writes counters while a resume reads them.
  char scratch[kKivDCounterLength + 1];
  // Twenty columns and the line feed make 21 bytes, and the array's 22nd takes the terminating
  // NUL, which is not written to the file. A 32-bit value has at most 10 digits, so the width
  // never grows into the next slot.
  snprintf(scratch, sizeof scratch, "%20lu\n", static_cast<unsigned long>(value));
  if (!file.writeAt(counterOffset(index), scratch, static_cast<uint32_t>(kKivDCounterLength))) {
    copyFileError();
    return false;
  }
  return true;
}

bool KivDFileManager::readSegmentCount(uint32_t index, uint32_t& value, uint32_t maxValue) {
  value = 0;
  if (!initialised) {
    getEngineLogger()->warn("", "kivd file manager is not initialized. Hence invalid parameters");
    return false;
  }
  char scratch[kKivDCounterLength + 1] = {};
  uint32_t got = 0;
  if (!file.readAt(counterOffset(index), scratch, static_cast<uint32_t>(kKivDCounterLength),
                   &got)) {
    copyFileError();
    return false;
  }
  // Never written: the file ends before the slot, or the slot is a hole of NUL bytes. Slot 0
  // starts on the magic's line feed until counter 0 is first written.
  if (got == 0 || scratch[0] == '\0') return true;
  // With only the magic written, the file has 19 bytes: the read at offset 18 returns a single
  // line feed, the loop has nothing to check, and the counter reads as 0.
  if (index == 0 && scratch[0] == '\n') {
    bool hole = true;
    for (uint32_t i = 1; i < got; ++i) hole = hole && scratch[i] == '\0';
    if (hole) return true;
  }
  // Anything else must be exactly a counter as written: blanks, digits, a line feed.
  bool wellFormed = got == kKivDCounterLength && scratch[kKivDCounterLength - 1] == '\n';
  uint64_t parsed = 0;
  size_t i = 0;
  while (wellFormed && i < kKivDCounterLength - 1 && scratch[i] == ' ') ++i;
  // For 1500 the slot has 16 blanks, so i is 16 and 20 - 16 leaves 4 digits to parse. A slot of
  // blanks alone leaves 0 digits and is rejected.
  const size_t digits = kKivDCounterLength - 1 - i;
  wellFormed = wellFormed && digits > 0 && parseUnsigned64(scratch + i, digits, parsed);
  if (!wellFormed || parsed > maxValue) {
    error = HttpErrorRecord();
    error.kind = ERROR_HTTP_FILE_SYSTEM;
    error.code = EINVAL;
    error.message = "The segment counter in the meta file is not valid.";
    getEngineLogger()->warn("", "segment counter (%u) in the kivd file is not valid", index);
    return false;
  }
  value = static_cast<uint32_t>(parsed);
  return true;
}

// One pair ETag and x gives <headers>@START@ETag{|}x@END@</headers>. An empty map gives the two
// outer tags alone, which parseHeadersBlock accepts as a block without entries.
std::string KivDFileManager::buildHeadersBlock(const std::map<std::string, std::string>& headers) {
  std::string block(kBlockOpen);
  for (const auto& [key, value] : headers) {
    block.append(kEntryOpen)
        .append(trell::StringUtils::PercentEncode(key, needsEscape))
        .append(kSeparator)
        .append(trell::StringUtils::PercentEncode(value, needsEscape))
        .append(kEntryClose);
  }
  block.append(kBlockClose);
  return block;
}

bool KivDFileManager::writeHeadersBlock(const std::map<std::string, std::string>& headers,
                                        uint64_t lastIndex) {
  if (!initialised) {
    getEngineLogger()->warn("", "writeKivDMetaInfoString: unintialized.");
    return false;
  }
  std::string block = buildHeadersBlock(headers);
  // The size test comes before the cast, which would otherwise cut the length. With lastIndex 3
  // the block starts at 18 + 21 * 4 = 102, directly after slot 3, so lastIndex must be the highest
  // counter in use or the block overwrites later slots.
  if (block.size() > UINT32_MAX || !file.writeAt(counterOffset(lastIndex + 1), block.data(),
                                                 static_cast<uint32_t>(block.size()))) {
    copyFileError();
    return false;
  }
  return true;
}

bool KivDFileManager::parseHeadersBlock(const char* bytes, size_t length,
                                        std::map<std::string, std::string>& headers) {
  // The counters before the block may hold NUL bytes, so the text is searched by length.
  std::string_view text(bytes, length);
  size_t lt = text.find('<');
  text = lt == std::string_view::npos ? std::string_view() : text.substr(lt);
  size_t open = text.find(kBlockOpen);
  size_t close = text.find(kBlockClose);
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) {
    getEngineLogger()->warn("", "header xml is malformed.");
    return false;
  }
  std::string_view body = text.substr(open + kBlockOpen.size(), close - open - kBlockOpen.size());
  std::string key;
  std::string value;
  for (;;) {
    size_t start = body.find(kEntryOpen);
    size_t end = body.find(kEntryClose);
    if (start == std::string_view::npos || end == std::string_view::npos || end < start) break;
    // The markers can share an '@': in "@START@END@" the start is 0 and the end 6, before the 7
    // bytes of the opening marker are over. The unsigned subtraction would wrap there, so the
    // length is set to 0.
    std::string_view entry =
        body.substr(start + kEntryOpen.size(),
                    end >= start + kEntryOpen.size() ? end - start - kEntryOpen.size() : 0);
    size_t sep = entry.find(kSeparator);
    if (sep != std::string_view::npos) {
      key = trell::StringUtils::PercentDecode(entry.substr(0, sep));
      value = trell::StringUtils::PercentDecode(entry.substr(sep + kSeparator.size()));
    }
    // Entries are added to what the caller's map already holds, and a repeated key takes the later
    // value.
    headers[key] = value;
    body = body.substr(end + kEntryClose.size());
  }
  return true;
}

bool KivDFileManager::readHeaders(std::map<std::string, std::string>& headers) {
  if (!initialised) {
    getEngineLogger()->warn("", "KivDFileManager: unintialized. Invalid params");
    return false;
  }
  uint8_t* data = nullptr;
  uint64_t length = 0;
  if (!file.readToEnd(data, length, 0)) {
    copyFileError();
    return false;
  }
  bool ok = parseHeadersBlock(reinterpret_cast<const char*>(data), length, headers);
  // The array filled in by readToEnd belongs to this call; the parsed strings are copies, so it
  // can go now.
  delete[] data;
  return ok;
}

// A manager that never opened a file has no path and counts as success. Afterwards the manager is
// closed, whether or not the deletion worked.
bool KivDFileManager::deleteMetaFile() {
  close();
  if (path.empty()) return true;
  int code = 0;
  if (!deleteFile(path, code)) {
    error = HttpErrorRecord();
    error.kind = ERROR_HTTP_FILE_SYSTEM;
    error.code = code;
    error.message = "Failed to delete the file meta file.";
    return false;
  }
  return true;
}

// Replaces the file under the same path and opens it again. It writes no magic; that is left to a
// following writeKivDMetaInfoString.
bool KivDFileManager::reset() {
  std::string keep = path;
  if (!deleteMetaFile()) return false;
  int code = 0;
  if (!createLocalFile(keep, code)) {
    error = HttpErrorRecord();
    error.kind = ERROR_HTTP_FILE_SYSTEM;
    error.code = code;
    error.message = strerror(code);
    return false;
  }
  return init(keep);
}

}  // namespace dle

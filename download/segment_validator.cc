/*
 * Loads, checks and produces the per-segment hashes of a file. The factory reads the algorithm
 * name from the XML, creates the matching validator and has it load the sizes and hashes;
 * validateSegment then hashes the bytes it is given and compares the result with the stored text.
 * In the other direction, a local file is cut into pieces, each is hashed, and the same XML layout
 * is written. Both directions share the size fields and the hash map, whose keys start at 0 while
 * the XML numbers segments from 1.
 */
#include "download/segment_validator.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "trellutils/xml_parser.h"

namespace dle {

namespace {

constexpr int kLevelWarn = 40;

// Decimal digits only and within 32 bits; anything else reads as 0, which every caller refuses.
uint32_t parseCount(const std::string& text) {
  // Ten digits are enough for 4294967295, and the cap keeps v below 10^10, so the 64-bit sum
  // cannot wrap.
  if (text.empty() || text.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits: "4294967297" gives 0 here, where a plain cast would give
  // 1.
  return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

}  // namespace

ValidatorBase::ValidatorBase(int type)
    : validatorType(type), logger("Qar", "", "Download", "Qar", "Validator") {}

ValidatorBase::~ValidatorBase() {
  if (dataFile) fclose(dataFile);
}

// Gathers everything in locals and stores it only after the last check, so a false return leaves
// the earlier sizes and hashes as they were.
bool ValidatorBase::initFromXml(const std::string& path) {
  trell::XMLParser parser;
  parser.setMaxDocumentSize(trell::XmlLimits::kValidationData);
  if (!parser.initWithXMLPath(path)) {
    logger.log(kLevelWarn, "", "", "Signature file could not be initialized");
    return false;
  }
  std::string text;
  if (!parser.stringValueForXQuery("//validationInfo/segmentSize", text) ||
      !parser.nodeExistsXQuery("//validationInfo/segmentSize")) {
    logger.log(kLevelWarn, "", "", "Segment size not specified");
    return false;
  }
  const uint32_t size = parseCount(text);
  if (size == 0) {
    logger.log(kLevelWarn, "", "", "Invalid segment size (%s) specified", text.c_str());
    return false;
  }
  if (!parser.nodeExistsXQuery("//validationInfo/lastSegmentSize") ||
      !parser.stringValueForXQuery("//validationInfo/lastSegmentSize", text)) {
    logger.log(kLevelWarn, "", "", "Last segment size not specified");
    return false;
  }
  const uint32_t last = parseCount(text);
  if (last == 0) {
    logger.log(kLevelWarn, "", "", "Invalid Last segment size (%s) specified", text.c_str());
    return false;
  }
  // Equal sizes are accepted: a file that is a whole multiple of the segment size ends in a full
  // segment.
  if (last > size) {
    logger.log(kLevelWarn, "", "", "Last segment size is more than segment size");
    return false;
  }
  if (!parser.nodeExistsXQuery("//validationInfo/segmentCount") ||
      !parser.stringValueForXQuery("//validationInfo/segmentCount", text)) {
    logger.log(kLevelWarn, "", "", "Segment count not specified");
    return false;
  }
  const uint32_t count = parseCount(text);
  if (count == 0) {
    logger.log(kLevelWarn, "", "", "Segment count is invalid");
    return false;
  }
  unsigned int found = 0;
  void* list = parser.getNodeListForXQuery("//validationInfo/segments/segment", &found);
  if (!list || found == 0 || found != count) {
    logger.log(kLevelWarn, "", "", "Segment count mismatch in the validation information");
    return false;
  }
  std::map<uint32_t, std::string> hashes;
  for (unsigned int i = 0; i < found; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    if (!node) continue;
    auto attributes = parser.getAttributeMapFromNode(node);
    auto it = attributes.find("segmentNumber");
    if (it == attributes.end()) continue;
    const uint32_t n = parseCount(it->second);
    // Without this test an unreadable number would wrap to key 4294967295 in the n - 1 below.
    if (n == 0) continue;
    std::string hash;
    // Number 1 in the XML becomes key 0. If a number appears twice, the later node's hash replaces
    // the earlier one.
    if (parser.getNodeXMLString(node, hash)) hashes[n - 1] = hash;
  }
  segmentSize = size;
  lastSegmentSize = last;
  segmentHashes = std::move(hashes);
  return true;
}

// Takes the segment number counted from 0. A segment with no stored hash fails, as does one whose
// hash cannot be computed. The texts must match exactly, so a stored hash in capitals does not
// match the lower-case output of digestToHex.
bool ValidatorBase::validateSegment(const void* data, uint32_t size, uint32_t segmentNumber) {
  auto it = segmentHashes.find(segmentNumber);
  if (it == segmentHashes.end()) return false;
  std::string actual;
  if (!computeHashString(data, size, actual)) return false;
  return actual == it->second;
}

uint64_t ValidatorBase::getTotalSize() {
  if (segmentHashes.empty()) return 0;
  // Every segment but the last counts as full: 3 hashes, size 4 and last size 2 give 2 * 4 + 2 =
  // 10. The cast makes the product 64 bits wide.
  return static_cast<uint64_t>(segmentHashes.size() - 1) * segmentSize + lastSegmentSize;
}

uint32_t ValidatorBase::getSegmentSize() { return segmentSize; }

bool ValidatorBase::digestToHex(const unsigned char* bytes, size_t length, char* out,
                                size_t outSize) {
  static const char kDigits[] = "0123456789abcdef";
  // Needs two characters per byte and the terminator, so 16 bytes take 33.
  if (!out || outSize < 2 * length + 1) return false;
  for (size_t i = 0; i < length; ++i) {
    // High half first: 0x3f becomes "3f".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  out[2 * length] = '\0';
  return true;
}

bool ValidatorBase::generateValidationInfo(const std::string& dataPath, const std::string& xmlPath,
                                           uint32_t size) {
  // The "e" asks the C library for close-on-exec, so a program started meanwhile does not inherit
  // the file.
  dataFile = fopen(dataPath.c_str(), "rbe");
  if (!dataFile) {
    logger.log(kLevelWarn, "", "", "Data file could not be opened at path %s", dataPath.c_str());
    return false;
  }
  bool ok = size != 0;
  if (ok) {
    segmentSize = size;
    lastSegmentSize = 0;
    segmentHashes.clear();
    std::vector<unsigned char> piece(size);
    for (uint32_t i = 0;; ++i) {
      const size_t got = fread(piece.data(), 1, size, dataFile);
      // With size 4, a 10-byte file reads 4, 4, 2 and stops at the short piece; an 8-byte file
      // reads 4, 4, 0 and stops here, leaving lastSegmentSize at 4.
      if (got == 0) break;
      lastSegmentSize = static_cast<uint32_t>(got);
      std::string hash;
      if (!computeHashString(piece.data(), got, hash)) {
        ok = false;
        break;
      }
      segmentHashes[i] = hash;
      if (got < size) break;
    }
    // fread returns a short count for a read error as well as for the end of the file; only ferror
    // tells them apart.
    if (ferror(dataFile)) ok = false;
    if (ok) ok = writeXml(xmlPath);
  }
  fclose(dataFile);
  // The destructor closes a non-null dataFile, so a stale pointer would be closed twice.
  dataFile = nullptr;
  return ok;
}

bool ValidatorBase::writeXml(const std::string& path) {
  trell::XMLParser parser;
  if (!parser.initWithXMLString("<validationInfo/>")) return false;
  void* root = nullptr;
  if (!parser.getRootNode(root) || !root) return false;
  char number[32];
  snprintf(number, sizeof number, "%u", segmentSize);
  // From here ok chains the steps: after the first failure no further node is added and nothing is
  // saved.
  bool ok = parser.addChildToNode("segmentSize", number, root);
  ok = ok && parser.addChildToNode("version", "1.0", root);
  ok = ok && parser.addChildToNode("algorithm", algorithm, root);
  snprintf(number, sizeof number, "%ld", static_cast<long>(segmentHashes.size()));
  ok = ok && parser.addChildToNode("segmentCount", number, root);
  snprintf(number, sizeof number, "%u", lastSegmentSize);
  ok = ok && parser.addChildToNode("lastSegmentSize", number, root);
  void* segments = nullptr;
  ok = ok && parser.addChildToNode("segments", "", root, segments);
  for (const auto& [n, hash] : segmentHashes) {
    if (!ok) break;
    void* node = nullptr;
    ok = parser.addChildToNode("segment", hash, segments, node);
    // Turns the map's key back into the XML's number, the reverse of the n - 1 in initFromXml.
    snprintf(number, sizeof number, "%u", n + 1);
    ok = ok && parser.addAttributeToNode(node, "segmentNumber", number);
  }
  return ok && parser.saveToFile(path);
}

// writeXml stores this name and createValidator looks for it, so the two spellings must stay
// equal.
MD5Validator::MD5Validator() : ValidatorBase(1) { algorithm = "TYPE1"; }

MD5Validator::~MD5Validator() = default;

// The caller's digest buffer must hold at least 16 bytes, the length of an MD5 digest.
bool MD5Validator::computeDigest(const void* data, size_t length, unsigned char* digest,
                                 unsigned int* digestLength) {
  unsigned int n = 0;
  if (EVP_Digest(data, length, digest, &n, EVP_md5(), nullptr) != 1) return false;
  if (digestLength) *digestLength = n;
  return true;
}

bool MD5Validator::computeHashString(const void* data, size_t length, std::string& out) {
  unsigned char digest[16];
  unsigned int n = 0;
  if (!computeDigest(data, length, digest, &n) || n != 16) return false;
  char hex[33];
  if (!digestToHex(digest, 16, hex, sizeof hex)) return false;
  out.assign(hex);
  return true;
}

ValidatorFactory::ValidatorFactory() : logger("Qar", "", "Download", "Qar", "ValidatorFactory") {}

ValidatorFactory::~ValidatorFactory() = default;

ValidatorBase* ValidatorFactory::createValidator(const std::string& typeName) {
  if (typeName == "TYPE1") return new (std::nothrow) MD5Validator();
  logger.log(kLevelWarn, "", "", "Validator type (%s) is not defined", typeName.c_str());
  return nullptr;
}

// Opens the document twice: here for the algorithm name alone, then in initFromXml, which needs
// the validator that name selects. The caller owns the result and must delete it; null stands for
// any failure.
ValidatorBase* ValidatorFactory::createValidatorFromXml(const std::string& path) {
  std::string algorithm;
  {
    trell::XMLParser parser;
    parser.setMaxDocumentSize(trell::XmlLimits::kValidationData);
    if (!parser.initWithXMLPath(path)) return nullptr;
    if (!parser.stringValueForXQuery("//validationInfo/algorithm", algorithm) ||
        algorithm.empty()) {
      return nullptr;
    }
  }
  ValidatorBase* validator = createValidator(algorithm);
  if (!validator) return nullptr;
  if (!validator->initFromXml(path)) {
    logger.log(kLevelWarn, "", "", "Validator could not be initialized");
    delete validator;
    return nullptr;
  }
  return validator;
}

}  // namespace dle

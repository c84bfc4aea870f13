// Segment validators: the expected hash of every segment of a file, read from (or written to)
// a validationInfo XML document, and the test of a downloaded segment against it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "trellutils/logger.h"

namespace dle {

// Holds the sizes and hashes and does the XML work, leaving the hash itself to a subclass through
// computeDigest and computeHashString. Fill it with initFromXml or generateValidationInfo before
// calling validateSegment; until then the map is empty and every segment fails.
class ValidatorBase {
 public:
  explicit ValidatorBase(int type);
  virtual ~ValidatorBase();
  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

  virtual bool generateValidationInfo(const std::string& dataPath, const std::string& xmlPath,
                                      uint32_t size);
  virtual bool initFromXml(const std::string& path);
  virtual bool validateSegment(const void* data, uint32_t size, uint32_t segmentNumber);
  // Must give the same text form as the stored hashes, since validateSegment compares strings.
  virtual bool computeHashString(const void* data, size_t length, std::string& out) = 0;
  virtual uint64_t getTotalSize();
  virtual uint32_t getSegmentSize();
  virtual bool computeDigest(const void* data, size_t length, unsigned char* digest,
                             unsigned int* digestLength) = 0;
  virtual bool digestToHex(const unsigned char* bytes, size_t length, char* out, size_t outSize);
  virtual bool writeXml(const std::string& path);

  uint32_t segmentSize = 0;
  // Between 1 and segmentSize after a successful initFromXml.
  uint32_t lastSegmentSize = 0;
  int validatorType = 0;
  // Keyed from 0; the ordering makes writeXml emit segments in ascending number.
  std::map<uint32_t, std::string> segmentHashes;
  std::string algorithm;
  // Open only while generateValidationInfo runs.
  FILE* dataFile = nullptr;

 protected:
  trell::Logger logger;
};

class MD5Validator : public ValidatorBase {
 public:
  MD5Validator();
  ~MD5Validator() override;
  bool computeHashString(const void* data, size_t length, std::string& out) override;
  bool computeDigest(const void* data, size_t length, unsigned char* digest,
                     unsigned int* digestLength) override;
};

// Maps an algorithm name to a validator class; a new algorithm needs its branch in
// createValidator.
class ValidatorFactory {
 public:
  ValidatorFactory();
  virtual ValidatorBase* createValidatorFromXml(const std::string& path);
  // Returns an empty validator owned by the caller, or null for an unknown name or when memory
  // runs out.
  virtual ValidatorBase* createValidator(const std::string& typeName);
  virtual ~ValidatorFactory();
  ValidatorFactory(const ValidatorFactory&) = delete;
  ValidatorFactory& operator=(const ValidatorFactory&) = delete;

 private:
  trell::Logger logger;
};

}  // namespace dle

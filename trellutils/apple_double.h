// Reader for AppleDouble companions ("._name" files of archives made on macOS): the Finder
// information, the resource fork and the extended attributes they carry. Applied on Linux as
// "user." extended attributes; access control lists have no Linux form here and are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trellutils/logger.h"

namespace trell::apple_double {

struct Attribute {
  std::string name;
  std::string value;
};

struct Contents {
  std::vector<Attribute> attributes;  // Finder info and resource fork included, by their names
  bool hasAcl = false;
};

// Every offset, count and length is checked against `size`; false for anything malformed.
bool parse(const uint8_t* data, size_t size, Contents& out);

// Sets each attribute on the open file or folder `fd`; an access control list is logged and
// skipped. False when an attribute cannot be set.
bool apply(const Contents& contents, int fd, AbstractLogger* logger);

}  // namespace trell::apple_double

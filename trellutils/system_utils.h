// Machine identity and four-part dotted versions.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/os_info.h"

namespace trell {

// major, minor, patch, build
using VersionParts = std::array<int, 4>;

// 32 on a 32-bit machine, else 64; false (out untouched) when uname fails.
bool getOSBitness(int& out);
// The bitness a machine name stands for.
int bitnessOfMachine(const std::string& machine);

// The system's version as major, minor, patch. The provider answers the question (the running
// kernel when none is given).
bool getOSVersion(int out[3], const platform::OsVersionProvider& provider = {});
bool getOSVersionParts(int& major, int& minor, int& patch,
                       const platform::OsVersionProvider& provider = {});

// Splits text at each delimiter; returns the number of pieces. An empty delimiter does not
// split: a non-empty text is one piece.
int splitString(std::vector<std::string>& out, const std::string& text,
                const std::string& delimiter);

// Up to four dotted numbers into out (atoi each); entries beyond the pieces keep their values.
bool parseVersionString(const std::string& text, VersionParts& out);
// -1, 0 or 1 as a is lower, equal or higher.
int compareVersions(const VersionParts& a, const VersionParts& b);
bool versionToString(const int version[3], std::string& out);
void intToString(std::string& out, int value);
void copyString(std::string& out, const std::string& source, int ignored = 0);

}  // namespace trell

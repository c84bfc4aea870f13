// The text of an install-manager library status for messages and telemetry.
#pragma once

#include <string>

// The status's name, or its decimal text when it has none.
std::string getJexStatusName(int status);

// The library status that a package-download error code stands for (0 for 0).
int mapPdmErrorToJexStatus(int pdmCode);

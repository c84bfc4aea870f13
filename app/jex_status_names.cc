/*
 * Turns library statuses into text and maps package-download error codes onto the library's own
 * status numbers.
 */
#include "app/jex_status_names.h"

#include "telemetry/status_names.h"

std::string getJexStatusName(int status) {
  static const JexStatusNames names;
  return names.nameOrDecimal(status);
}

int mapPdmErrorToJexStatus(int pdmCode) {
  switch (pdmCode) {
    case 0: return 0;
    case -230: return 46;
    case -220: return 203;
    case -190: return 204;
    case -60: return 205;
    case -50: return 206;
    case -45: return 207;
    case -30: return 208;
    case -20: return 209;
    case -15: return 210;
    case -10: return 211;
    case -8: return 212;
    case -4: return 213;
    case -3: return 214;
    // Unlisted codes, positive ones included, become 201, so no failure reads as 0.
    default: return 201;
  }
}

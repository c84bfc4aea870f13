// The machine checks made before anything is downloaded: the operating system against the
// bundle's system requirements, whether the desktop app can run here, and case-sensitive volumes.
#pragma once

#include <string>

#include "platform/os_info.h"
#include "trellutils/logger.h"

// What differs between the systems the installer runs on. The requirement XML is shared; these
// are the facts no file states.
struct PlatformFacts {
  std::string osName;
  // The requirement taken when the caller asks for the default instead of the XML.
  long defaultMajor = 0;
  long defaultMinor = 0;
  long defaultServicePack = 0;
  // The first version on which the desktop app runs (else the manager application is used).
  int hxaqMajor = 0;
  int hxaqMinor = 0;
  // Whether an installation onto a case-sensitive volume is refused.
  bool refusesCaseSensitiveVolumes = false;
};

// The facts of the named system ("Darwin", "Linux"); an unknown name gets Linux's.
const PlatformFacts& platformFactsFor(const std::string& osName);

class SystemCheck {
 public:
  // No provider: the running kernel answers.
  explicit SystemCheck(platform::OsVersionProvider provider = {});
  ~SystemCheck();

  bool readRequirement(const std::string& source, bool isPath, bool useDefault);
  bool readHxaqRequirement(const std::string& source, bool isPath, bool useDefault);
  bool isOSVersionSupported();
  std::string getRequiredVersionText() const { return requiredVersionText; }
  bool isHxaqSupported();
  bool isWindowsOS(bool& out) const;

  // The facts of the running system.
  PlatformFacts facts();
  void setVersionProvider(platform::OsVersionProvider provider);

  std::string majorText, minorText, servicePackText;
  long requiredVersion = 0;
  std::string hxaqMajorText, hxaqMinorText, hxaqServicePackText;
  std::string requiredVersionText;

 private:
  bool readVersion(const std::string& source, bool isPath, bool useDefault, const char* element,
                   const char* const names[3], std::string* texts[3]);
  bool runningVersion(platform::OsVersion& out);

  platform::OsVersionProvider provider;
  // The requirement as numbers; compared part by part so that a part above 99 cannot spill
  // into the next one.
  long required[3] = {0, 0, 0};
  trell::Logger logger{"Qar", "", "Download", "Qar", "SystemCheck"};
};

// Whether the volume holding `path` could be examined; `caseSensitive` gets the answer. Probes
// by creating a file in the folder and looking it up under another case.
bool isCaseSensitiveVolume(const std::string& path, bool& caseSensitive);

// Whether the desktop app runs on this system, by the running kernel.
bool isDesktopAppSupported();

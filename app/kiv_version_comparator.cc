/*
 * Collects the installed packages: a checked copy of the library is loaded and asked for its XML,
 * answers from two places can be merged into one document, and such documents are read into maps
 * of KivPackage objects keyed by name. The merge puts the second answer inside an element of its
 * own, which is how readAllInstalledPackages finds those packages beside the ordinary ones. The
 * maps hold raw pointers, so an entry must be deleted before it is dropped or replaced.
 */
#include "app/kiv_version_comparator.h"

#include "app/jex_api.h"
#include "app/jex_signer_check.h"
#include "app/library_rules.h"
#include "platform/special_folders.h"
#include "trellutils/file_utils.h"
#include "trellutils/native_library.h"
#include "trellutils/xml_parser.h"

namespace {

const char kLibraryName[] = "TovinJex.dylib";
const char kRootOpen[] = "<package_installation_info>";
const char kRootClose[] = "</package_installation_info>";

std::string libraryPath(const std::string& base, const char* folder) {
  std::string path = base;
  trell::FileUtils::AppendPathComponent(path, folder);
  trell::FileUtils::AppendPathComponent(path, kLibraryName);
  return path;
}

}  // namespace

KivVersionComparator::KivVersionComparator() = default;

KivVersionComparator::~KivVersionComparator() { clear(); }

// Both maps own their objects; emptying each after the deletes keeps a second call, such as the
// destructor's, from deleting them twice.
void KivVersionComparator::clear() {
  for (PackageMap* map : {&installedPackages, &hxaqPackages}) {
    for (auto& entry : *map) delete entry.second;
    map->clear();
  }
}

// Opens a checked copy of the library at `path`, asks it for the installed packages and closes
// it again. An installed copy is as untrusted as a download: it is opened only as the library
// step would open it, signed by the maker, from a folder only root could have put it in, and
// not older than the installed library (an older one of the maker's is as well signed).
static bool queryLibrary(const std::string& path, const std::string& base,
                         const std::string& scratch, const std::string& tool, trell::Logger& logger,
                         std::string& out) {
  if (!trell::FileUtils::FileExists(path)) return false;
  std::string folder = path, why;
  trell::FileUtils::RemoveLastPathComponent(folder);
  // Checked on the original's folder, since the private copy says nothing of who could have placed
  // the file it came from.
  if (!platform::rootOnlyFolderChain(folder, why)) {
    logger.error("", "Installed-packages query: %s refused: %s", path.c_str(), why.c_str());
    return false;
  }
  std::string parent = scratch;
  if (parent.empty() &&
      !trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::Temp, parent))
    return false;
  jexsign::CheckedCopy copy;
  // On failure makeCheckedCopy has already cleaned up what it made, so this can return at once.
  if (!jexsign::makeCheckedCopy(path, parent, tool, copy)) return false;
  bool ok = false;
  trell::VersionParts version;
  // True from makeCheckedCopy only says that a copy was made and examined; the verdict decides
  // whether it may be loaded.
  bool usable = copy.verdict == jexsign::Verdict::kMaker;
  if (usable && !jexNotOlderThanInstalled(copy.path, version, &logger, why)) {
    logger.error("", "Installed-packages query: %s refused: %s", path.c_str(), why.c_str());
    usable = false;
  }
  if (usable) {
    // Closed again before its checked copy goes.
    trell::NativeLibrary library;
    if (library.Load(copy.path)) {
      auto create =
          reinterpret_cast<jex_createLibraryRef_fn>(library.GetSymbol("jex_createLibraryRef"));
      auto release = reinterpret_cast<jex_freeLiraryRef_fn>(library.GetSymbol("jex_freeLiraryRef"));
      auto info = reinterpret_cast<jex_getInstalledPackagesInfo_fn>(
          library.GetSymbol("jex_getInstalledPackagesInfo"));
      auto freeText = reinterpret_cast<jex_freeString_fn>(library.GetSymbol("jex_freeString"));
      JexLibraryRef ref = nullptr;
      // freeText is left out of this test: without it the answer is still usable, whereas the
      // other three functions are required.
      if (create && release && info && create(&ref, base.c_str()) == 0) {
        char* text = nullptr;
        // A success without text is no answer.
        if (info(ref, &text) == 0 && text) {
          // Copied into the caller's string, because the text may be freed and the library is
          // closed before the caller reads it.
          out = text;
          ok = true;
        }
        // The library's text is its own to free when it can.
        if (text && freeText) freeText(&text);
        release(ref);
      }
    }
  }
  jexsign::removeCheckedCopy(copy);
  return ok;
}

bool KivVersionComparator::fetchInstalledPackagesXml(const std::string& base, std::string& out) {
  return queryLibrary(libraryPath(base, "core"), base, scratchFolder, signerToolPath, logger, out);
}

bool KivVersionComparator::getPackageInstallationInfo(const std::string& base, std::string& out,
                                                      bool withHxaq) {
  std::string second;
  if (withHxaq) {
    std::string larkspan;
    if (trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::LarkspanUtilities,
                                               larkspan)) {
      trell::FileUtils::RemoveTrailingSlashes(larkspan);
      // The result is not needed here: a failed query leaves second empty, and mergeAnswers then
      // rejects it for want of an XML declaration.
      fetchInstalledPackagesXml(larkspan, second);
    }
  }
  std::string first;
  if (!queryLibrary(libraryPath(base, "Core"), base, scratchFolder, signerToolPath, logger, first))
    return false;
  return mergeAnswers(first, second, withHxaq, out);
}

// Puts the inner elements of second, in an element of their own, just before first's closing root
// tag. With package A in first and B in second, out lists A and then the
// HXAQ_Package_Installation_Info element holding B. On failure out is left untouched.
bool KivVersionComparator::mergeAnswers(const std::string& first, const std::string& second,
                                        bool withHxaq, std::string& out) {
  std::string wrapped;
  if (withHxaq) {
    const size_t declaration = second.find("<?xml");
    const size_t declarationEnd = second.find("?>");
    if (declaration == std::string::npos || declarationEnd == std::string::npos) return false;
    const std::string stripped = second.substr(0, declaration) + second.substr(declarationEnd + 2);
    const size_t open = stripped.find(kRootOpen);
    const size_t close = stripped.find(kRootClose);
    if (open == std::string::npos || close == std::string::npos) return false;
    // sizeof counts the terminating NUL, hence the 1 taken off to land just past the tag.
    const size_t begin = open + sizeof kRootOpen - 1;
    // Everything between the root's tags: the readers expect every package element.
    const std::string inner = close > begin ? stripped.substr(begin, close - begin) : "";
    wrapped = "<HXAQ_Package_Installation_Info>" + inner + "</HXAQ_Package_Installation_Info>";
  }
  const size_t end = first.find(kRootClose);
  if (end == std::string::npos) return false;
  out = first.substr(0, end) + wrapped + kRootClose;
  return true;
}

bool KivVersionComparator::readPackages(const std::string& source, bool sourceIsPath,
                                        const std::string& query, bool emptyIsSuccess,
                                        PackageMap& packages) {
  trell::XMLParser parser;
  if (!(sourceIsPath ? parser.initWithXMLPath(source) : parser.initWithXMLString(source))) {
    logger.debug("Initialization failed for package xml file");
    return false;
  }
  unsigned int count = 0;
  void* list = parser.getNodeListForXQuery(query, &count);
  // A null list and an empty one are treated alike; the caller decides whether finding nothing is
  // an answer or a failure.
  if (!list || count == 0) return emptyIsSuccess;
  for (unsigned int i = 0; i < count; ++i) {
    std::string xml;
    void* node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    auto* package = new KivPackage();
    // A bad element ends the read with false, but the packages stored before it stay in the map.
    if (!node || !parser.getNodeXMLStringOfNode(node, xml) || !package->initFromXml(xml)) {
      delete package;
      return false;
    }
    auto found = packages.find(package->getName());
    if (found != packages.end()) {
      // The later element wins; the earlier object is the map's to free.
      delete found->second;
      found->second = package;
    } else {
      packages.emplace(package->getName(), package);
    }
  }
  return true;
}

bool KivVersionComparator::readInstalledPackages(const std::string& source, bool sourceIsPath,
                                                 PackageMap& packages) {
  // Matches only direct children of package_installation_info, so packages in the nested element
  // are left out, and finding none is a failure.
  return readPackages(source, sourceIsPath, "//package_installation_info/installed_package_element",
                      false, packages);
}

bool KivVersionComparator::readAllInstalledPackages(const std::string& source, bool sourceIsPath,
                                                    PackageMap& packages) {
  // Both reads fill the same map, so a nested package replaces an ordinary one of the same name.
  // The answer is the second read's alone, for which finding no nested packages is a success.
  readInstalledPackages(source, sourceIsPath, packages);
  return readPackages(
      source, sourceIsPath,
      "//package_installation_info/HXAQ_Package_Installation_Info/installed_package_element", true,
      packages);
}

// A stand-in for the package service: a manifest ("manifest.xml"), its validation data
// ("validation.xml", MD5 per segment) and the asset (a ZIP built here, an ext2 disk image made
// with mke2fs -d, or any bytes), all under absolute URLs, served by nginx on a free loopback
// port. The fault variants (an asset that arrives corrupted a few times, or always) are served
// through the scripted server. The asset can carry a detached CMS signature ("<asset>.p7s").
//
// Header-only: link trell_test_servers and the download library (for the validation data).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "download/segment_validator.h"
#include "tests/servers/test_servers.h"
#include "tests/support/test_files.h"
#include "tests/trellutils/signing_fixture.h"

namespace trelltest {
namespace package_service {

inline int run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// One ZIP entry: a name ending in "/" is a folder; mode -1 leaves the Unix mode out;
// mode 0120777 makes a symbolic link whose data is its target.
struct ZipEntry {
  std::string name;
  int mode = -1;
  std::string data;
};

inline std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Writes the archive with the unzip fixture's builder (python3 zipfile); entry data may be
// any bytes.
inline bool buildZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  const char* src = std::getenv("TRELL_SOURCE_DIR");
  if (!src) return false;
  std::string json = "{\"path\": " + jsonText(path) + ", \"entries\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (i) json += ",";
    json += "{\"name\": " + jsonText(e.name) +
            ", \"mode\": " + (e.mode < 0 ? std::string("null") : std::to_string(e.mode)) +
            ", \"hex\": \"" + hex(e.data) + "\"}";
  }
  json += "]}";
  FILE* p = popen((std::string(pythonPath()) + " " +
                   quote(std::string(src) + "/tests/fixtures/trellutils/make_zip.py"))
                      .c_str(),
                  "w");
  if (!p) return false;
  std::fwrite(json.data(), 1, json.size(), p);
  return pclose(p) == 0;
}

// An ext2 image holding the folder `content`.
inline bool buildExt2Image(const std::string& path, const std::string& content,
                           const std::string& size = "2M") {
  return run("mke2fs -q -t ext2 -d " + quote(content) + " " + quote(path) + " " + size) == 0;
}

// Whether this kernel lets us loop-mount an image (root and /dev/loop-control).
inline bool loopMountPermitted(const std::string& scratch) {
  const std::string content = scratch + "/probe-content";
  const std::string image = scratch + "/probe.ext2";
  const std::string mount = scratch + "/probe-mount";
  run("mkdir -p " + quote(content) + " " + quote(mount));
  if (!buildExt2Image(image, content, "1M")) return false;
  const bool ok =
      run("mount -o loop,ro,nosuid,nodev -t ext2 " + quote(image) + " " + quote(mount)) == 0;
  if (ok) run("umount " + quote(mount));
  run("rm -rf " + quote(content) + " " + quote(mount) + " " + quote(image));
  return ok;
}

// The fields of one asset node; an empty field is left out of the node.
struct AssetNode {
  std::string type = "ZIP";
  std::string assetPath;         // "asset_path"
  std::string assetRelPath;      // "asset_rel_path"
  std::string validationData;    // "validation_data"
  std::string validationRelUrl;  // "validation_data_rel_url"
  std::string sequenceNo = "1";
  std::string size;
  // The inside of "actions"; empty: no "actions" element.
  std::string actions = extractAction(1);

  static std::string extractAction(int sequence, const std::string& name = "extract") {
    return "<action><name>" + name + "</name><type>1</type><sequence_no>" +
           std::to_string(sequence) +
           "</sequence_no><action_data><data><key>destination</key><value>x</value></data>"
           "</action_data></action>";
  }

  std::string xml() const {
    std::string x = "<asset>";
    auto add = [&x](const char* name, const std::string& value) {
      if (!value.empty()) x += std::string("<") + name + ">" + value + "</" + name + ">";
    };
    add("asset_type", type);
    add("asset_path", assetPath);
    add("asset_rel_path", assetRelPath);
    add("validation_data", validationData);
    add("validation_data_rel_url", validationRelUrl);
    add("sequence_no", sequenceNo);
    add("asset_size", size);
    if (!actions.empty()) x += "<actions>" + actions + "</actions>";
    return x + "</asset>";
  }
};

inline std::string manifestXml(const std::vector<AssetNode>& assets,
                               const std::string& version = "1.0") {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest>";
  if (!version.empty()) x += "<version>" + version + "</version>";
  x += "<asset_list>";
  for (const AssetNode& a : assets) x += a.xml();
  return x + "</asset_list></manifest>\n";
}

// The package service. publish() puts an asset, its validation data and a manifest naming both
// by absolute URL under /pkg/ of the nginx server.
class PackageService {
 public:
  // `scratch` is a folder of the test's own for the files made here.
  explicit PackageService(const std::string& scratch) : work(scratch) {
    // nginx's workers read the document root as an unprivileged user.
    ::chmod(work.c_str(), 0755);
    nginx = std::make_unique<NginxServer>();
  }

  bool ok() const { return nginx && nginx->ok(); }
  std::string error() const { return nginx ? nginx->error() : "no nginx"; }
  NginxServer& files() { return *nginx; }

  std::string url(const std::string& name) const { return nginx->baseUrl() + "/pkg/" + name; }
  std::string manifestUrl() const { return url("manifest.xml"); }
  std::string validationUrl() const { return url("validation.xml"); }
  std::string assetUrl() const { return url(assetName); }
  // The asset at nginx's limited rate.
  std::string slowAssetUrl() const { return nginx->baseUrl() + "/slow/pkg/" + assetName; }
  const std::string& assetBytes() const { return asset; }
  const std::string& assetFileName() const { return assetName; }
  const std::string& validationXml() const { return validation; }
  // The manifest's asset node as published, for variants.
  AssetNode node;

  // Publishes the asset, validation data made from it with the given segment size, and a
  // manifest with one asset node of `type`.
  bool publish(const std::string& type, const std::string& fileName, const std::string& bytes,
               uint32_t segmentSize) {
    assetName = fileName;
    asset = bytes;
    const std::string local = work + "/" + fileName;
    const std::string xmlPath = work + "/validation.xml";
    if (!writeBytes(local, bytes)) return false;
    dle::MD5Validator validator;
    if (!validator.generateValidationInfo(local, xmlPath, segmentSize)) return false;
    validation = trelltest::readAll(xmlPath);
    node = AssetNode();
    node.type = type;
    node.assetPath = assetUrl();
    node.validationData = validationUrl();
    node.size = std::to_string(bytes.size());
    return nginx->addFile("pkg/" + fileName, bytes) &&
           nginx->addFile("pkg/validation.xml", validation) && publishManifest({node});
  }

  bool publishManifest(const std::vector<AssetNode>& assets, const std::string& version = "1.0") {
    manifest = manifestXml(assets, version);
    return nginx->addFile("pkg/manifest.xml", manifest);
  }
  bool publishRaw(const std::string& name, const std::string& bytes) {
    return nginx->addFile("pkg/" + name, bytes);
  }
  const std::string& manifestText() const { return manifest; }

  // Publishes "<asset>.p7s": a detached CMS signature over the published asset by the
  // certificate `who` of the throw-away authority (see signing_fixture.h).
  bool signAsset(const Pki& pki, const std::string& who) {
    const std::string local = work + "/" + assetName;
    return pki.sign(local, who) &&
           publishRaw(assetName + ".p7s", trelltest::readAll(local + ".p7s"));
  }
  std::string signatureUrl() const { return url(assetName + ".p7s"); }

  // Serves the asset through the scripted server: its first `corruptTimes` GETs answer with a
  // copy whose bytes differ in every segment but the last two bytes (which the range probe
  // reads), the rest with the true asset; ranges honoured throughout. corruptTimes < 0:
  // always corrupted. The manifest's asset URL is switched to the scripted server.
  bool serveAssetWithFaults(int corruptTimes) {
    if (!scripted) scripted = std::make_unique<ScriptedServer>();
    if (!scripted->ok()) return false;
    std::string bad = asset;
    for (size_t i = 0; i + 2 < bad.size(); i += 97) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    const std::string path = "/pkg/" + assetName;
    std::vector<ScriptedResponse> rules;
    ScriptedResponse head;
    head.path = path;
    head.method = "HEAD";
    head.body = asset;
    head.ranges = true;
    rules.push_back(head);
    ScriptedResponse corrupted = head;
    corrupted.method = "GET";
    corrupted.body = bad;
    if (corruptTimes < 0) {
      rules.push_back(corrupted);
    } else if (corruptTimes > 0) {
      corrupted.times = corruptTimes;
      rules.push_back(corrupted);
    }
    ScriptedResponse good = head;
    good.method = "GET";
    rules.push_back(good);
    scripted->script(rules);
    node.assetPath = scripted->baseUrl() + path;
    return publishManifest({node});
  }
  ScriptedServer* faults() { return scripted.get(); }

  // How a silent document's server behaves: it accepts and never answers, or answers a HEAD
  // and the head of a GET and then sends nothing.
  enum class Silence { kNone, kNoAnswer, kAfterHead };
  // Far longer than any run: the server outlives the wait on it.
  static constexpr int kSilentMs = 3600 * 1000;
  // Serves the published document `name` ("manifest.xml", "validation.xml" or the asset)
  // through the scripted server, silent as `how` says; returns its URL there. The manifest's
  // node is switched to it for the validation data and the asset.
  std::string serveSilently(const std::string& name, Silence how) {
    if (!scripted) scripted = std::make_unique<ScriptedServer>();
    if (!scripted->ok()) return "";
    const std::string path = "/pkg/" + name;
    ScriptedResponse rule;
    rule.path = path;
    rule.body = name == "manifest.xml" ? manifest : name == "validation.xml" ? validation : asset;
    rule.ranges = true;
    ScriptedResponse head = rule;
    head.method = "HEAD";
    if (how == Silence::kNoAnswer) {
      rule.stallMs = kSilentMs;
    } else {
      rule.stallBodyMs = kSilentMs;
    }
    std::vector<ScriptedResponse> rules;
    if (how == Silence::kAfterHead) rules.push_back(head);
    rules.push_back(rule);
    scripted->script(rules);
    const std::string url = scripted->baseUrl() + path;
    if (name == "validation.xml") node.validationData = url;
    if (name == assetName) node.assetPath = url;
    if (name != "manifest.xml" && !publishManifest({node})) return "";
    return url;
  }

  // The applications list at kApplicationsPath of a scripted server of its own, answered only
  // to requests carrying "x-api-key" with `clientId` (403 otherwise); every request recorded.
  static constexpr const char* kApplicationsPath = "/tovin-ffc-external/core/v1/applications";
  bool publishApplications(const std::string& xml, const std::string& clientId = "QRVTM_P7_4") {
    if (!applications) applications = std::make_unique<ScriptedServer>();
    if (!applications->ok()) return false;
    applicationsXml = xml;
    applicationsClientId = clientId;
    ScriptedResponse good;
    good.path = kApplicationsPath;
    good.whenHeader = {"x-api-key", clientId};
    good.headers = {{"Content-Type", "application/xml"}};
    good.body = xml;
    good.rate = applicationsRate;
    if (applicationsSilence == Silence::kNoAnswer) good.stallMs = kSilentMs;
    if (applicationsSilence == Silence::kAfterHead) good.stallBodyMs = kSilentMs;
    ScriptedResponse refused;
    refused.path = kApplicationsPath;
    refused.status = 403;
    refused.body = "forbidden";
    std::vector<ScriptedResponse> rules{good, refused};
    if (applicationsUnavailable) {
      ScriptedResponse down;
      down.path = kApplicationsPath;
      down.status = 503;
      down.body = "down for maintenance";
      rules.insert(rules.begin(), down);
    }
    applications->script(rules);
    return true;
  }
  // Bytes per second the applications list is sent at from the next publish on; 0: full speed.
  long long applicationsRate = 0;
  // The applications list's silence from the next publish on.
  Silence applicationsSilence = Silence::kNone;
  // The applications list answers 503 until set back.
  bool setApplicationsUnavailable(bool unavailable) {
    applicationsUnavailable = unavailable;
    return publishApplications(applicationsXml, applicationsClientId);
  }
  // The service endpoint, without a query.
  std::string applicationsUrl() const {
    return applications ? applications->baseUrl() + kApplicationsPath : "";
  }
  std::vector<RecordedRequest> applicationsRequests() const {
    return applications ? applications->requests() : std::vector<RecordedRequest>();
  }
  // The nginx origin, the "secure" base of relative manifest URLs.
  std::string origin() const { return nginx->baseUrl(); }

  // Signer of a library that already carries its ".p7s" (signed when the tree was built).
  static constexpr const char* kAsSigned = "as-signed";
  // Publishes the install-manager library as a ZIP package: `folder`/TovinJex.dylib with its
  // ".p7s" made by `signer` ("" leaves it unsigned, kAsSigned keeps the library's own), and
  // `markers` marker files ("TovinJex.jexx" beside it, then "other/second.jexx"). The ZIP itself is
  // signed by the maker.
  // `padding` bytes of filler in "<folder>/padding.bin" make the package as large as a test
  // needs it.
  bool publishJexPackage(const Pki& pki, const std::string& libraryFile, const std::string& signer,
                         int markers, const std::string& folder = "jex", size_t padding = 0) {
    const std::string staged = work + "/TovinJex.dylib";
    if (!writeBytes(staged, trelltest::readAll(libraryFile))) return false;
    std::remove((staged + ".p7s").c_str());
    if (signer == kAsSigned) {
      if (!writeBytes(staged + ".p7s", trelltest::readAll(libraryFile + ".p7s"))) return false;
    } else if (!signer.empty() && !pki.sign(staged, signer)) {
      return false;
    }
    const std::string prefix = folder.empty() ? "" : folder + "/";
    std::vector<ZipEntry> entries;
    if (!prefix.empty()) entries.push_back({prefix, 040755, ""});
    entries.push_back({prefix + "TovinJex.dylib", 0100755, trelltest::readAll(staged)});
    if (!signer.empty())
      entries.push_back(
          {prefix + "TovinJex.dylib.p7s", 0100644, trelltest::readAll(staged + ".p7s")});
    if (markers >= 1) entries.push_back({prefix + "TovinJex.jexx", 0100644, "marker"});
    if (padding > 0) {
      std::string filler(padding, '\0');
      uint32_t x = 2463534242u;
      // Incompressible, so that the package really is that large.
      for (char& c : filler) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      entries.push_back({prefix + "padding.bin", 0100644, filler});
    }
    if (markers >= 2) {
      entries.push_back({"other/", 040755, ""});
      entries.push_back({"other/second.jexx", 0100644, "marker"});
    }
    const std::string zip = work + "/jex.zip.build";
    if (!buildZip(zip, entries)) return false;
    return publish("ZIP", "jex.zip", trelltest::readAll(zip), 64 * 1024) && signAsset(pki, "maker");
  }
  // GETs of the asset that the scripted server answered.
  int assetGets() const {
    if (!scripted) return 0;
    int n = 0;
    for (const RecordedRequest& r : scripted->requests()) n += r.method == "GET";
    return n;
  }

 private:
  std::string work;
  std::unique_ptr<NginxServer> nginx;
  std::unique_ptr<ScriptedServer> scripted;
  std::unique_ptr<ScriptedServer> applications;
  std::string applicationsXml;
  std::string applicationsClientId;
  bool applicationsUnavailable = false;
  std::string assetName;
  std::string asset;
  std::string validation;
  std::string manifest;
};

}  // namespace package_service
}  // namespace trelltest

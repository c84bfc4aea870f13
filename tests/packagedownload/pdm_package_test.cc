// Manifest-described packages end to end: the manager downloads the manifest, the validation
// data and the asset from the package-service stand-in (nginx, and the scripted server for the
// faults), checks every segment and runs the asset's extraction.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "packagedownload/package_download.h"
#include "packagedownload/pdm_instance.h"
#include "platform/process.h"
#include "platform/root_prefix.h"
#include "tests/packagedownload/pdm_support.h"
#include "tests/servers/package_service/package_service.h"
#include "trellutils/xml_parser.h"

namespace fs = std::filesystem;
namespace pdm = tovin::PackageDownloadManager;
using trelltest::package_service::AssetNode;
using trelltest::package_service::PackageService;
using trelltest::package_service::ZipEntry;

namespace {

// What one run leaves behind, filled in by run(). The status and error come from the instance
// while it still exists; the two lists come from the fixture's intercept after it is gone.
// finished stays false when the wait ran out before the run reached an end state.
struct RunResult {
  pdm::PdmStatus status;
  pdm::PdmError error;
  std::vector<int> progress;
  std::vector<pdm::PdmError> errors;
  bool finished = false;
};

// Lists the names directly inside a folder, without descending. The error code makes a folder that
// can't be opened yield an empty set instead of an exception, so an empty result means either an
// empty folder or none at all.
std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename());
  return names;
}

// Gives each test its own service, scratch folder and log capture. A test publishes an asset,
// adjusts what params() returns, passes it to run() and then examines the output folder, the
// captured log and the requests the service saw.
class PdmPackage : public ::testing::Test {
 protected:
  // The www folder has to exist before the service is built on it. The output folder is only named
  // here, not created: the provided-manifest tests make it themselves. A failed assertion here
  // keeps the test body from running with a null service.
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    fs::create_directories(scratch.file("www"));
    service = std::make_unique<PackageService>(scratch.file("www"));
    ASSERT_TRUE(service->ok()) << service->error();
    out = scratch.file("out");
  }

  // Baseline settings: the manifest URL as the source and no signature check. Tests override what
  // differs, such as initiatorData for a provided manifest or the asset's own URL for a single
  // file. The result points at the fixture's intercept, so it must not outlive the test.
  pdm::PdmInitParams params(int type) {
    pdm::PdmInitParams p;
    p.initData.operationType = type;
    p.initData.initiatorUrl = service->manifestUrl();
    p.initData.operationLocation = out;
    p.initData.validateSignature = 0;
    p.initData.intercept = &intercept;
    p.preferences.connectionCount = 2;
    return p;
  }

  // Drives one instance through its whole life: create, init, start, wait, destroy. The checks are
  // EXPECT rather than ASSERT because ASSERT can't be used in a function that returns a value.
  // Since destruction happens inside, callers can look for leftover folders and mounts as soon as
  // this returns.
  RunResult run(const pdm::PdmInitParams& p) {
    RunResult r;
    pdm::PdmInstance* h = nullptr;
    pdm::createPdmInstance(&h);
    EXPECT_EQ(pdm::initPdmInstance(&h, p), 0);
    EXPECT_EQ(pdm::startPdm(&h), 0);
    // Any of the three bits ends the wait. Paused-by-error is among them because a run that stops
    // there would otherwise use up the full 120 seconds and look like a hang.
    r.finished = pdmtest::waitStatus(
        &h,
        [](uint32_t s) {
          return (s & (pdm::kPdmFailed | pdm::kPdmComplete | pdm::kPdmPausedByError)) != 0;
        },
        std::chrono::seconds(120));
    // Status and error must be read before the destroy call, which sets the handle to null.
    r.status = pdmtest::statusOf(&h);
    r.error = pdmtest::errorOf(&h);
    pdm::destroyPdmInstance(&h);
    EXPECT_EQ(h, nullptr);
    r.progress = intercept.progressList();
    r.errors = intercept.errorList();
    return r;
  }

  // The work folders of manifest packages: new GUID folders in the temporary folder.
  std::set<std::string> workFolders() { return entriesOf(platform::underRoot("/tmp")); }

  // Members are destroyed in reverse order: the service goes before the scratch folder it serves
  // from, and the intercept and log capture outlive both. Keep that order when adding members.
  pdmtest::PdmLogCapture log;
  pdmtest::RecordingIntercept intercept;
  pdmtest::TempDir scratch;
  std::unique_ptr<PackageService> service;
  std::string out;
};

// Writes the archive most tests publish and returns its bytes, so that a test can compare sizes
// and content with what arrived. Modes are full Unix modes in octal: 040755 is a folder, 0100640 a
// regular file, and 0120777 a symbolic link whose data is its target. The helper entry carries the
// setuid bit (04000) on purpose, for expectTree() to find it gone.
std::string zipWithTree(const std::string& path) {
  std::vector<ZipEntry> entries = {
      {"app/", 040755, ""},
      {"app/bin/", 040750, ""},
      {"app/bin/run.sh", 0100755, "#!/bin/sh\necho run\n"},
      {"app/bin/helper", 0104755, "setuid in the archive"},
      {"app/docs/readme.txt", 0100640, std::string(70000, 'r')},
      {"app/current", 0120777, "docs/readme.txt"},
  };
  EXPECT_TRUE(trelltest::package_service::buildZip(path, entries));
  return trelltest::readAll(path);
}

// Checks the tree that zipWithTree() packs. A failed ASSERT leaves only this function, so the
// calling test goes on with its remaining checks.
void expectTree(const fs::path& app) {
  EXPECT_EQ(trelltest::readAll(app / "bin/run.sh"), "#!/bin/sh\necho run\n");
  EXPECT_EQ(trelltest::readAll(app / "docs/readme.txt"), std::string(70000, 'r'));
  struct stat st;
  ASSERT_EQ(lstat((app / "bin/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat((app / "docs/readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Privilege bits from the network are never kept.
  ASSERT_EQ(lstat((app / "bin/helper").c_str(), &st), 0);
  // Only the setuid, setgid and sticky bits are tested: the archived 0104755 masked with 07000
  // would give 04000, and the result has to be 0.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  // lstat looks at the link itself. With stat the call would follow it to readme.txt, and the link
  // test below could not succeed.
  ASSERT_EQ(lstat((app / "current").c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(app / "current"), "docs/readme.txt");
}

// Catches: a package run that reports completion without the package unpacked as archived
// (folders, modes, links), progress that goes down or skips the end, a work folder left behind.
TEST_F(PdmPackage, ManifestPackageZipUnpackedWithFoldersModesAndLinks) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  // The last argument is the segment size, 16 KiB, so the archive is checked piece by piece
  // against the validation data.
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  // Taken before the run, so folders that were already there don't count as leftovers in the
  // comparison at the end.
  const auto before = workFolders();

  RunResult r = run(params(pdm::ManifestPackage));
  ASSERT_TRUE(r.finished);
  // Compares the whole status word, so another bit set beside the complete one fails the test too.
  ASSERT_EQ(r.status.statusBits, pdm::kPdmComplete) << log.all();
  EXPECT_EQ(r.error.code, 0);
  EXPECT_EQ(r.status.totalSize, zip.size());
  expectTree(fs::path(out) / "app");
  ASSERT_FALSE(r.progress.empty());
  // Repeated values pass and a drop does not: 5, 5, 10 is sorted, 10, 5 is not.
  EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
  EXPECT_EQ(r.progress.back(), 100);
  // Each of these values must be reported exactly as it stands; a jump from 5 to 80 would fail on
  // 10.
  for (int step : {5, 10, 80}) {
    EXPECT_NE(std::find(r.progress.begin(), r.progress.end(), step), r.progress.end()) << step;
  }
  EXPECT_TRUE(log.has("TRACE||DOWNLOAD_ASSET_MANIFEST done"));
  EXPECT_TRUE(log.has("TRACE||Extraction End package"));
  EXPECT_EQ(workFolders(), before);
}

// Catches: a provided manifest not honoured, or the asset downloaded into the wrong folder.
// A second run finds the validated file at the asset path and does not replace it.
TEST_F(PdmPackage, ProvidedManifestZipAndAnAssetAlreadyOnDisk) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  fs::create_directories(out);
  pdm::PdmInitParams p = params(pdm::ProvidedManifest);
  // With the URL emptied, the manifest can only come from the text in initiatorData.
  p.initData.initiatorUrl.clear();
  p.initData.initiatorData = service->manifestText();

  RunResult r = run(p);
  ASSERT_EQ(r.status.statusBits, pdm::kPdmComplete) << log.all();
  EXPECT_EQ(trelltest::readAll(fs::path(out) / "package.zip"), zip);
  expectTree(fs::path(out) / "app");

  // Clears the first run's records, so the message looked for below can only come from the second
  // run.
  log.clear();
  // Removing the unpacked tree but keeping the archive makes expectTree() at the end prove that
  // the second run extracted again.
  fs::remove_all(fs::path(out) / "app");
  // The engine never replaces a file it did not make in this run: the validation data is
  // fetched anew only once the old copy is gone.
  fs::remove(fs::path(out) / "validation.xml");
  // Counts the requests for the asset in the service's access log; each comparison adds 1 or 0. It
  // is called before and after the second run, and only the difference matters, since one download
  // may take several requests.
  auto assetGets = [this] {
    service->files().waitForAccessLog(1, 60000);
    int n = 0;
    for (const auto& e : service->files().accessLog()) n += e.uri == "/pkg/package.zip";
    return n;
  };
  // Baseline after the first run. An equal count after the second shows that the asset was not
  // requested again, although it was unpacked again.
  const int fetched = assetGets();
  RunResult again = run(p);
  ASSERT_EQ(again.status.statusBits, pdm::kPdmComplete) << log.all();
  EXPECT_EQ(assetGets(), fetched);
  EXPECT_EQ(again.progress.back(), 100);
  EXPECT_TRUE(
      log.has("INFO||Asset is already downloaded and validated at '" + out + "/package.zip'"))
      << log.all();
  EXPECT_EQ(trelltest::readAll(fs::path(out) / "package.zip"), zip);
  expectTree(fs::path(out) / "app");
}

// Catches: with several asset nodes, an asset other than the last processed (the earlier
// ones are released; the sanitizer build sees a leak).
TEST_F(PdmPackage, OnlyTheLastAssetOfTheManifestIsProcessed) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  // The earlier nodes are copies of the published one, pointed at files the service doesn't have.
  // If either were downloaded, the run could not complete, so completion shows that only the last
  // node was used.
  AssetNode first = service->node;
  first.assetPath = service->url("missing.zip");
  first.validationData = service->url("missing.xml");
  first.sequenceNo = "9";
  ASSERT_TRUE(service->publishManifest({first, first, service->node}));
  RunResult r = run(params(pdm::ManifestPackage));
  ASSERT_EQ(r.status.statusBits, pdm::kPdmComplete) << log.all();
  expectTree(fs::path(out) / "app");
}

// Catches: a file at the asset path that is not the asset being taken for it.
TEST_F(PdmPackage, ProvidedManifestReplacesAStaleFileAtTheAssetPath) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  fs::create_directories(out);
  // The stale file has the right name and the right length and differs from the archive in a
  // single bit. A check of size alone would accept it; only comparing content tells them apart.
  std::string stale = zip;
  stale[stale.size() / 2] ^= 1;
  ASSERT_TRUE(trelltest::package_service::writeBytes(out + "/package.zip", stale));
  pdm::PdmInitParams p = params(pdm::ProvidedManifest);
  p.initData.initiatorData = service->manifestText();

  RunResult r = run(p);
  ASSERT_EQ(r.status.statusBits, pdm::kPdmComplete) << log.all();
  EXPECT_FALSE(
      log.has("INFO||Asset is already downloaded and validated at '" + out + "/package.zip'"));
  EXPECT_EQ(trelltest::readAll(fs::path(out) / "package.zip"), zip);
  expectTree(fs::path(out) / "app");
}

// Catches: a single file not delivered whole into the operation location.
TEST_F(PdmPackage, SingleFileFromTheService) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  pdm::PdmInitParams p = params(pdm::SingleFile);
  // A single-file run takes the file's own address, not the manifest's, and stores the file under
  // its own name in the output folder.
  p.initData.initiatorUrl = service->assetUrl();
  RunResult r = run(p);
  ASSERT_EQ(r.status.statusBits, pdm::kPdmComplete) << log.all();
  EXPECT_EQ(trelltest::readAll(fs::path(out) / "package.zip"), zip);
  EXPECT_EQ(r.progress.back(), 100);
}

// The signer tool beside this test reads its trust store from ../Resources: the throw-away
// authority's root is put there for the test and removed after it.
class TrustStore {
 public:
  // Installs the given root two levels up from the executable: a program at /x/bin/test gets
  // /x/Resources/trust-store.pem. An empty path marks failure and is what ok() tests. The copy
  // sets the error code anew, so a folder that could not be created shows up as a failed copy.
  explicit TrustStore(const fs::path& root) {
    const std::string self = platform::ownExecutable();
    if (self.empty()) return;
    path = fs::path(self).parent_path().parent_path() / "Resources" / "trust-store.pem";
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::copy_file(root, path, fs::copy_options::overwrite_existing, ec);
    if (ec) path.clear();
  }
  // Uses the error-code form because a destructor must not throw. Only the file is removed; the
  // Resources folder stays.
  ~TrustStore() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
  bool ok() const { return !path.empty(); }

 private:
  fs::path path;
};

// Catches: a signed single file refused, or one signed by an outsider accepted.
TEST_F(PdmPackage, SingleFileSignatureCheckedAgainstTheMaker) {
  trelltest::Pki pki(scratch.file("pki"));
  ASSERT_TRUE(pki.ok);
  // Lives until the test ends, so the root is in place for both signers and is removed even when
  // an assertion ends the test early.
  TrustStore store(pki.trustStore());
  ASSERT_TRUE(store.ok());
  const std::string bytes = pdmtest::randomBytes(100000, 11);
  // Both cases publish the same bytes and differ only in who signs, so a different outcome can
  // only come from the signer.
  struct Case {
    const char* signer;
    uint32_t status;
    int code;
  } cases[] = {{"maker", pdm::kPdmComplete, 0},
               {"outsider", pdm::kPdmFailed, pdm::kPdmSignatureMismatch}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signer);
    ASSERT_TRUE(service->publish("BINARY", "tool.bin", bytes, 16 * 1024));
    ASSERT_TRUE(service->signAsset(pki, c.signer));
    // The second round starts from an empty folder, because files left by an earlier run are not
    // replaced and the first signer's signature would otherwise still be there.
    fs::remove_all(out);
    // The signature travels beside the file, as a download of its own.
    pdm::PdmInitParams sig = params(pdm::SingleFile);
    sig.initData.initiatorUrl = service->signatureUrl();
    // This run must succeed before the signed one starts. Without the signature on disk, the
    // outsider case could fail for a reason other than the wrong signer.
    ASSERT_EQ(run(sig).status.statusBits, pdm::kPdmComplete) << log.all();
    // The second run goes to the same output folder, where the signature already lies, and this
    // time asks for the check.
    pdm::PdmInitParams p = params(pdm::SingleFile);
    p.initData.initiatorUrl = service->assetUrl();
    p.initData.validateSignature = 1;
    RunResult r = run(p);
    EXPECT_EQ(r.status.statusBits, c.status) << log.all();
    EXPECT_EQ(r.error.code, c.code);
  }
}

// Catches: a disk image not mounted, not copied whole, or left mounted after the run.
TEST_F(PdmPackage, ManifestPackageDiskImageCopiedOutAndDetached) {
  // The probe decides whether the test can run at all: without permission for loop mounts it is
  // reported as skipped, not failed.
  if (!trelltest::package_service::loopMountPermitted(scratch.file("probe"))) {
    GTEST_SKIP() << "the kernel refuses loop mounts here (needs root and /dev/loop-control)";
  }
  const fs::path content = scratch.file("content");
  fs::create_directories(content / "lib/sub");
  trelltest::package_service::writeBytes((content / "lib/engine.so").string(),
                                         pdmtest::randomBytes(300000, 7));
  trelltest::package_service::writeBytes((content / "lib/sub/notes.txt").string(), "notes");
  // Sets the setuid bit in the image, so the check of 07000 after the run covers the disk-image
  // path as it does the archive path.
  fs::permissions(content / "lib/engine.so", fs::perms::owner_all | fs::perms::set_uid);
  // The target is relative to the link's own folder, so the link still resolves once lib has been
  // copied elsewhere.
  fs::create_symlink("sub/notes.txt", content / "lib/notes");
  const std::string image = scratch.file("package.dmg");
  // The image holds an ext2 file system despite its dmg name; the manifest type DMG is what
  // selects the disk-image handling.
  ASSERT_TRUE(trelltest::package_service::buildExt2Image(image, content.string()));
  ASSERT_TRUE(service->publish("DMG", "package.dmg", trelltest::readAll(image), 64 * 1024));
  const auto before = workFolders();

  RunResult r = run(params(pdm::ManifestPackage));
  ASSERT_EQ(r.status.statusBits, pdm::kPdmComplete) << log.all();
  // The same size and seed give the same bytes again, so the expected content needs no copy kept
  // in memory.
  EXPECT_EQ(trelltest::readAll(fs::path(out) / "lib/engine.so"), pdmtest::randomBytes(300000, 7));
  EXPECT_EQ(trelltest::readAll(fs::path(out) / "lib/sub/notes.txt"), "notes");
  EXPECT_EQ(fs::read_symlink(fs::path(out) / "lib/notes"), "sub/notes.txt");
  struct stat st;
  ASSERT_EQ(stat((fs::path(out) / "lib/engine.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  // An ext2 file system has this folder at its root. It belongs to the file system, not to the
  // package, and must not be copied out.
  EXPECT_FALSE(fs::exists(fs::path(out) / "lost+found"));
  // Destroyed: the image is detached and neither its mount point nor the work folder remain.
  EXPECT_EQ(workFolders(), before);
  // The kernel lists this process's mounts here. A mount point left under the temporary folder
  // would appear with that path.
  EXPECT_EQ(trelltest::readAll("/proc/self/mountinfo").find(platform::underRoot("/tmp")),
            std::string::npos);
}

// Catches: a copy out of the image that failed but was reported as success.
TEST_F(PdmPackage, DiskImageCopyIntoAnOccupiedFolderFails) {
  if (!trelltest::package_service::loopMountPermitted(scratch.file("probe"))) {
    GTEST_SKIP() << "the kernel refuses loop mounts here (needs root and /dev/loop-control)";
  }
  const fs::path content = scratch.file("content");
  fs::create_directories(content);
  trelltest::package_service::writeBytes((content / "payload").string(), "payload");
  const std::string image = scratch.file("package.dmg");
  ASSERT_TRUE(trelltest::package_service::buildExt2Image(image, content.string()));
  ASSERT_TRUE(service->publish("DMG", "package.dmg", trelltest::readAll(image), 64 * 1024));
  // The provided-manifest run downloads into its operation location, so the image itself
  // occupies the destination.
  fs::create_directories(out);
  pdm::PdmInitParams p = params(pdm::ProvidedManifest);
  p.initData.initiatorData = service->manifestText();
  RunResult r = run(p);
  ASSERT_EQ(r.status.statusBits, pdm::kPdmFailed) << log.all();
  EXPECT_EQ(r.error.code, pdm::kPdmExtractionFailed);
  // The failed copy must not leave part of the package behind either.
  EXPECT_FALSE(fs::exists(fs::path(out) / "payload"));
  // The image has to be detached after a failed copy just as after a good one.
  EXPECT_EQ(trelltest::readAll("/proc/self/mountinfo").find(platform::underRoot("/tmp")),
            std::string::npos);
}

// Catches: a manifest far beyond any real one, or shaped to cost minutes of parsing, being
// parsed and acted on instead of refused.
TEST_F(PdmPackage, OversizedOrHostileManifestIsRefused) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  std::string attributes;
  // Builds 1001 distinct attributes, a0 to a1000. The names must differ because XML forbids
  // repeating an attribute within one element.
  for (int i = 0; i < 1001; ++i) attributes += " a" + std::to_string(i) + "='v'";
  const std::string manifest = service->manifestText();
  // Each case changes a working manifest in one way. The first pads it with a comment as long as
  // the limit, so the whole text exceeds it while staying well-formed. The second puts the
  // attribute text in a processing instruction, where it is plain data. The third puts it on a
  // real element, inserted just before the last closing tag, so the root still encloses it.
  const std::string cases[] = {
      manifest + "<!--" + std::string(trell::XmlLimits::kManifest, ' ') + "-->",
      manifest + "<!--x--><?pi " + attributes + "?>",  // fine: not an element
      manifest.substr(0, manifest.rfind("</")) + "<extra" + attributes + "/>" +
          manifest.substr(manifest.rfind("</")),
  };
  // Matched to the cases by index; keep both arrays the same length and in the same order.
  const bool accepted[] = {false, true, false};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The accepted case leaves an unpacked tree behind, which would make the refused case after it
    // fail its check that no app folder exists.
    fs::remove_all(out);
    pdm::PdmInitParams p = params(pdm::ProvidedManifest);
    fs::create_directories(out);
    p.initData.initiatorData = cases[i];
    RunResult r = run(p);
    if (accepted[i]) {
      EXPECT_EQ(r.status.statusBits, pdm::kPdmComplete) << log.all();
      continue;
    }
    EXPECT_EQ(r.status.statusBits, pdm::kPdmFailed);
    EXPECT_EQ(r.error.code, pdm::kPdmManifestUnusable);
    EXPECT_FALSE(fs::exists(fs::path(out) / "app"));
  }
}

// Catches: a segment that arrived corrupted being kept instead of fetched again.
TEST_F(PdmPackage, CorruptedSegmentsAreFetchedAgain) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  // The faults are finite here, so repeated fetches eventually bring good data; the next test
  // passes -1 for faults that never end.
  ASSERT_TRUE(service->serveAssetWithFaults(2));
  RunResult r = run(params(pdm::ManifestPackage));
  ASSERT_EQ(r.status.statusBits, pdm::kPdmComplete) << log.all();
  expectTree(fs::path(out) / "app");
  EXPECT_NE(log.all().find("|PDMWorkflowManager|Segment "), std::string::npos) << log.all();
  // Division rounded up: 40000 bytes give (40000 + 16383) / 16384 = 3 segments, the last one
  // short. More requests than segments means that at least one segment was asked for more than
  // once.
  const int segments = static_cast<int>((zip.size() + 16 * 1024 - 1) / (16 * 1024));
  EXPECT_GT(service->assetGets(), segments);
}

// Catches: an asset that never arrives intact being unpacked, or the run hanging.
TEST_F(PdmPackage, AlwaysCorruptedAssetFailsAndNothingIsUnpacked) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  ASSERT_TRUE(service->serveAssetWithFaults(-1));
  RunResult r = run(params(pdm::ManifestPackage));
  // Shows that the run gave up by itself within the time run() allows instead of retrying without
  // end.
  ASSERT_TRUE(r.finished) << log.all();
  // Not compared with the failed state, because run() also accepts paused-by-error as an end.
  EXPECT_NE(r.status.statusBits, pdm::kPdmComplete);
  EXPECT_EQ(r.error.code, dle::ERROR_DOWNLOAD_FILE_INVALID) << r.error.message;
  EXPECT_FALSE(fs::exists(fs::path(out) / "app"));
  // No partial or corrupted file may remain. A folder that was never created passes as well.
  EXPECT_TRUE(entriesOf(out).empty());
}

// Catches: an asset downloaded although the manifest and the validation data disagree on its
// size.
TEST_F(PdmPackage, ManifestAndValidationSizesThatDisagree) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  AssetNode node = service->node;
  // One byte too many is enough. Only the manifest is published again, so the validation data
  // still gives the true size.
  node.size = std::to_string(zip.size() + 1);
  ASSERT_TRUE(service->publishManifest({node}));
  RunResult r = run(params(pdm::ManifestPackage));
  ASSERT_EQ(r.status.statusBits, pdm::kPdmFailed) << log.all();
  EXPECT_EQ(r.error.code, pdm::kPdmManifestUnusable);
  EXPECT_EQ(r.error.message, "P:-3");
  EXPECT_FALSE(r.error.retryable);
  EXPECT_TRUE(
      log.has("ERROR|PackageDownloadManager|The size of asset does not match with the size in the "
              "validator"));
  // The manifest and the validation data make two requests. The log has to hold them before the
  // absence of a request for the asset means anything.
  service->files().waitForAccessLog(2, 60000);
  for (const auto& e : service->files().accessLog()) EXPECT_NE(e.uri, "/pkg/package.zip");
  EXPECT_FALSE(fs::exists(out + "/app"));
}

// Catches: a package whose declared size passes the caller's ceiling fetched (and its size
// reserved) at all; one within it still comes.
TEST_F(PdmPackage, PackageDeclaredPastTheCeilingIsRefusedUpFront) {
  const std::string zip = zipWithTree(scratch.file("package.zip"));
  ASSERT_TRUE(service->publish("ZIP", "package.zip", zip, 16 * 1024));
  AssetNode node = service->node;
  // Only the declared number is large; the served archive stays small. The refusal must therefore
  // rest on the manifest, not on bytes received.
  node.size = "370000000";
  ASSERT_TRUE(service->publishManifest({node}));
  pdm::PdmInitParams p = params(pdm::ManifestPackage);
  // 256 shifted left by 20 is 268435456, the figure the log message below has to show.
  p.preferences.maxFileBytes = uint64_t{256} << 20;
  RunResult r = run(p);
  ASSERT_EQ(r.status.statusBits, pdm::kPdmFailed) << log.all();
  EXPECT_EQ(r.error.code, pdm::kPdmManifestUnusable);
  EXPECT_FALSE(r.error.retryable);
  EXPECT_TRUE(
      log.has("ERROR|PackageDownloadManager|The manifest declares a package of 370000000 bytes, "
              "more than the 268435456 this download accepts"))
      << log.all();
  // One request is enough to wait for: the refusal comes right after the manifest, before even the
  // validation data is fetched.
  service->files().waitForAccessLog(1, 60000);
  for (const auto& e : service->files().accessLog()) {
    EXPECT_NE(e.uri, "/pkg/package.zip");
    EXPECT_NE(e.uri, "/pkg/validation.xml");
  }
  EXPECT_FALSE(fs::exists(out + "/app"));

  fs::remove_all(out);
  ASSERT_TRUE(service->publishManifest({service->node}));
  // The ceiling is inclusive: a package of exactly this size must still be accepted.
  p.preferences.maxFileBytes = zip.size();
  r = run(p);
  ASSERT_EQ(r.status.statusBits, pdm::kPdmComplete) << log.all();
  expectTree(fs::path(out) / "app");
}

// Catches: an archive entry written outside the destination, or the failure reported as done.
TEST_F(PdmPackage, ZipThatTriesToEscapeFailsAndWritesNothingOutside) {
  const std::string zipPath = scratch.file("evil.zip");
  // Extraction goes to the out folder inside the scratch folder. The entry starting with ../ would
  // land in the scratch folder itself, and the link points there too, so through.txt written by
  // way of it would end up in the same place. Those are the two paths checked after the run.
  ASSERT_TRUE(
      trelltest::package_service::buildZip(zipPath, {{"inside.txt", 0100644, "fine"},
                                                     {"../escaped.txt", 0100644, "evil"},
                                                     {"link", 0120777, scratch.path()},
                                                     {"link/through.txt", 0100644, "evil"}}));
  ASSERT_TRUE(service->publish("ZIP", "evil.zip", trelltest::readAll(zipPath), 16 * 1024));
  RunResult r = run(params(pdm::ManifestPackage));
  ASSERT_EQ(r.status.statusBits, pdm::kPdmFailed) << log.all();
  EXPECT_EQ(r.error.code, pdm::kPdmExtractionFailed);
  EXPECT_FALSE(fs::exists(scratch.file("escaped.txt")));
  EXPECT_FALSE(fs::exists(scratch.file("through.txt")));
  EXPECT_TRUE(log.has("WARN|ZIPAsset|Error in creating the process for extraction."));
}

// One row of the malformed-manifest table. The name labels failures in the trace; the manifest is
// an owned string because the rows build it by concatenation.
struct MalformedCase {
  const char* name;
  std::string manifest;
  const char* logged;  // a record the run must log
};

// Starts from a complete node and lets the caller spoil it, so each case differs from a good node
// only in what its lambda changes. Nothing needs to be served at the loopback URLs, since these
// manifests must fail before any download.
std::string asset(const std::function<void(AssetNode&)>& change) {
  AssetNode n;
  n.type = "ZIP";
  n.assetPath = "http://127.0.0.1:9/pkg/package.zip";
  n.validationData = "http://127.0.0.1:9/pkg/validation.xml";
  n.size = "100";
  change(n);
  return n.xml();
}

// An empty version leaves the whole version element out instead of writing an empty one, which is
// how the missing-version case is made.
std::string manifestWith(const std::string& assets, const std::string& version = "1.0") {
  return "<manifest>" + (version.empty() ? "" : "<version>" + version + "</version>") +
         "<asset_list>" + assets + "</asset_list></manifest>";
}

// Catches: a malformed manifest, asset or action node that crashes, hangs, or gets past the
// parsing state.
TEST_F(PdmPackage, MalformedManifestsFailWithTheManifestCode) {
  // The expected record is matched as a substring, so a row may give just the start of a message,
  // as the external entity row does.
  const MalformedCase cases[] = {
      {"not xml", "<manifest><version>1", "ERROR|PackageDownloadManager|Could not init xml parser"},
      {"no version", manifestWith(asset([](AssetNode&) {}), ""),
       "ERROR|PackageDownloadManager|Could not find manifest version"},
      {"empty asset list", manifestWith(""),
       "ERROR|PackageDownloadManager|Could not find the asset info in manifest file"},
      {"no asset list", "<manifest><version>1</version></manifest>",
       "ERROR|PackageDownloadManager|Could not find the asset info in manifest file"},
      {"unknown type", manifestWith(asset([](AssetNode& n) { n.type = "TAR"; })),
       "WARN|AssetFactory|The type TAR does not correspond to any asset type"},
      {"type in lower case", manifestWith(asset([](AssetNode& n) { n.type = "zip"; })),
       "WARN|AssetFactory|The type zip does not correspond to any asset type"},
      {"no type", manifestWith(asset([](AssetNode& n) { n.type.clear(); })),
       "ERROR|PackageDownloadManager|This asset type is not supported"},
      {"action Extract", manifestWith(asset([](AssetNode& n) {
         // Action names are case-sensitive: the accepted spelling is lower-case extract.
         n.actions = AssetNode::extractAction(1, "Extract");
       })),
       "ERROR||The action name Extract does not correspond to any action type"},
      {"action without sequence number", manifestWith(asset([](AssetNode& n) {
         // Written out by hand, because extractAction() takes a sequence number and so can't
         // produce an action without one.
         n.actions = "<action><name>extract</name></action>";
       })),
       "WARN|Action|Sequence number could not be determined for action"},
      {"action sequence number 0",
       manifestWith(asset([](AssetNode& n) { n.actions = AssetNode::extractAction(0); })),
       "WARN|Action|Invalid sequence number specified for action"},
      {"asset without sequence number",
       manifestWith(asset([](AssetNode& n) { n.sequenceNo.clear(); })),
       "WARN|Asset|Sequence number is not found or is invalid"},
      {"asset sequence number abc", manifestWith(asset([](AssetNode& n) { n.sequenceNo = "abc"; })),
       "WARN|Asset|Sequence number (abc) is invalid"},
      {"asset without size", manifestWith(asset([](AssetNode& n) { n.size.clear(); })),
       "WARN|Asset|Asset size not specified for asset"},
      {"asset size 0", manifestWith(asset([](AssetNode& n) { n.size = "0"; })),
       "WARN|Asset|Specified asset size (0) is invalid"},
      {"no asset path", manifestWith(asset([](AssetNode& n) { n.assetPath.clear(); })),
       "WARN|Asset|Neither relative nor absolute Asset path not found for asset."},
      {"no validation data", manifestWith(asset([](AssetNode& n) { n.validationData.clear(); })),
       "WARN|Asset|Neither relative nor absolute Validation data not found for asset."},
      {"second asset malformed",
       manifestWith(asset([](AssetNode&) {}) + asset([](AssetNode& n) { n.type = "RPM"; })),
       "ERROR|PackageDownloadManager|This asset type is not supported"},
      {"external entity",
       "<!DOCTYPE manifest [<!ENTITY v SYSTEM \"file:///etc/hostname\">]>" +
           manifestWith(asset([](AssetNode&) {}), "&v;"),
       "ERROR|PackageDownloadManager|Could not"},
  };
  fs::create_directories(out);
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a record logged by an earlier case could satisfy the search for the current
    // one; several rows expect the same text.
    log.clear();
    pdm::PdmInitParams p = params(pdm::ProvidedManifest);
    p.initData.initiatorData = c.manifest;
    RunResult r = run(p);
    // Ends the whole test at the first run that hangs, so the remaining cases don't each wait out
    // the time limit.
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status.statusBits, pdm::kPdmFailed);
    EXPECT_EQ(r.error.code, pdm::kPdmManifestUnusable);
    EXPECT_EQ(r.error.message, "P:-3");
    EXPECT_FALSE(r.error.retryable);
    EXPECT_NE(log.all().find(c.logged), std::string::npos) << log.all();
    // A provided-manifest run downloads straight into this folder, so finding it empty shows that
    // the failure came before anything was stored.
    EXPECT_TRUE(entriesOf(out).empty());
  }
}

}  // namespace

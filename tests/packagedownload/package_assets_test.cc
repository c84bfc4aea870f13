// Assets and actions on their own: the factories' reading of asset and action nodes, the order
// and resumption of an asset's action run, the ZIP and disk-image extraction, the folder copy
// and the check of a file against its validation data.
#include "packagedownload/package_assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <memory>

#include "download/segment_validator.h"
#include "packagedownload/package_actions.h"
#include "packagedownload/pdm_package_states.h"
#include "platform/process.h"
#include "platform/root_prefix.h"
#include "tests/packagedownload/pdm_support.h"
#include "tests/servers/package_service/package_service.h"

namespace fs = std::filesystem;
namespace pdm = tovin::PackageDownloadManager;
namespace ps = trelltest::package_service;

namespace {

std::string node(const std::string& inner) { return "<asset>" + inner + "</asset>"; }

const std::string kMinimal =
    "<asset_path>http://h/a.zip</asset_path><validation_data>http://h/v.xml</validation_data>"
    "<sequence_no>3</sequence_no><asset_size>10</asset_size>";

std::string action(const std::string& name, const std::string& seq, const std::string& data = "") {
  return "<action><name>" + name + "</name><type>x</type><sequence_no>" + seq + "</sequence_no>" +
         data + "</action>";
}

// Catches: a kind picked by a type text other than the exact one, or a failed node that
// still yields an asset.
TEST(AssetFactoryTest, KindsByExactTypeText) {
  pdmtest::PdmLogCapture log;
  struct Case {
    const char* type;
    bool made;
    uint32_t code;
    bool compressed;
  } cases[] = {{"BINARY", true, pdm::kAssetTypeBinary, false},
               {"ZIP", true, pdm::kAssetTypeZip, true},
               {"DMG", true, pdm::kAssetTypeDiskImage, true},
               {"zip", false, 0, false},
               {"Dmg", false, 0, false},
               {"", false, 0, false}};
  pdm::AssetFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<pdm::AssetBase> a(factory.createAsset(
        node("<asset_type>" + std::string(c.type) + "</asset_type>" + kMinimal), ""));
    ASSERT_EQ(a != nullptr, c.made);
    if (!a) continue;
    EXPECT_EQ(a->getAssetType(), c.code);
    EXPECT_EQ(dynamic_cast<pdm::CompressedAssetBase*>(a.get()) != nullptr, c.compressed);
  }
  EXPECT_TRUE(log.has("WARN|AssetFactory|The type zip does not correspond to any asset type"));
  EXPECT_EQ(factory.createAsset(node(kMinimal), ""), nullptr);
  EXPECT_EQ(factory.createAsset("<asset><asset_type>ZIP", ""), nullptr);
}

// Catches: relative URLs joined with an inserted separator, or the absolute form preferred.
TEST(AssetFactoryTest, RelativeAndAbsoluteUrls) {
  pdm::AssetFactory factory;
  std::unique_ptr<pdm::AssetBase> a(factory.createAsset(
      node("<asset_type>ZIP</asset_type><asset_rel_path>pkg/a.zip</asset_rel_path>"
           "<asset_path>http://abs/a.zip</asset_path>"
           "<validation_data_rel_url>v.xml</validation_data_rel_url>"
           "<sequence_no>7abc</sequence_no><asset_size>123456789012</asset_size>"),
      "http://base/dir"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getAssetUrl(), "http://base/dirpkg/a.zip");
  EXPECT_EQ(a->getValidationDataUrl(), "http://base/dirv.xml");
  EXPECT_EQ(a->getSequenceNumber(), 7);
  EXPECT_EQ(a->getAssetSize(), 123456789012ull);
  int type = -1, status = -1;
  EXPECT_EQ(a->executeActions(type, status), pdm::kRunDone);
  EXPECT_EQ(type, -1);
}

// Catches: an invalid action accepted, or an asset kept whose actions could not all be read.
TEST(ActionFactoryTest, RefusedActionsAndTheirMessages) {
  pdmtest::PdmLogCapture log;
  pdm::ActionFactory factory;
  struct Case {
    std::string xml;
    const char* logged;
  } cases[] = {
      {action("Extract", "1"),
       "ERROR||The action name Extract does not correspond to any action type"},
      {"<action><name>extract</name></action>",
       "WARN|Action|Sequence number could not be determined for action"},
      {action("extract", "zero"), "WARN|Action|Invalid sequence number specified for action"},
      {"<action><sequence_no>1</sequence_no></action>", nullptr},
      {"<action", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    log.clear();
    EXPECT_EQ(factory.createAction(c.xml), nullptr);
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged)) << log.all();
    }
  }
  // One bad action makes the whole asset fail, after a good one was read.
  pdm::AssetFactory assets;
  log.clear();
  EXPECT_EQ(assets.createAsset(node("<asset_type>ZIP</asset_type>" + kMinimal + "<actions>" +
                                    action("extract", "1") + action("unpack", "2") + "</actions>"),
                               ""),
            nullptr);
  EXPECT_TRUE(log.has("WARN|Asset|Actions specified for asset are invalid"));
  EXPECT_TRUE(log.has("WARN|AssetFactory|The asset initialization failed"));
}

// Catches: the wrong pair kept for a repeated key, or a pair without a key stored.
TEST(ActionFactoryTest, ActionDataKeepsTheFirstPairOfAKey) {
  pdm::ActionFactory factory;
  std::unique_ptr<pdm::ActionBase> a(factory.createAction(
      action("extract", "4",
             "<action_data><data><key>destination</key><value>a</value></data>"
             "<data><key>destination</key><value>b</value></data><data><value>lonely</value></data>"
             "<data><key>empty</key></data></action_data>")));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getSequenceNumber(), 4);
  EXPECT_EQ(a->getActionType(), pdm::kActionTypeExtract);
  EXPECT_EQ(a->getStatus(), 0);
  const std::map<std::string, std::string> expected = {{"destination", "a"}, {"empty", ""}};
  EXPECT_EQ(a->actionData, expected);
}

// An action that records when it runs and answers from a script of results.
class ScriptedAction : public pdm::ActionBase {
 public:
  ScriptedAction(int id, std::vector<int> results, std::vector<int>* order)
      : ActionBase(9), id(id), results(std::move(results)), order(order) {}
  int execute(pdm::AssetBase*) override {
    order->push_back(id);
    const int r = results.empty() ? 0 : results.front();
    if (!results.empty()) results.erase(results.begin());
    return r;
  }
  int id;
  std::vector<int> results;
  std::vector<int>* order;
};

class ActionHost : public pdm::BinaryAsset {
 public:
  void put(unsigned int key, pdm::ActionBase* a) { actions[key] = a; }
  std::vector<unsigned int> keys() const {
    std::vector<unsigned int> k;
    for (const auto& e : actions) k.push_back(e.first);
    return k;
  }
};

// Catches: actions run in document order, a replaced action leaked or kept, a negative
// number run first.
TEST(AssetActionsTest, OrderedByUnsignedSequenceNumberAndReplaced) {
  pdm::AssetFactory factory;
  std::unique_ptr<pdm::AssetBase> a(
      factory.createAsset(node("<asset_type>BINARY</asset_type>" + kMinimal + "<actions>" +
                               action("extract", "5") + action("extract", "-1") +
                               action("extract", "2") + action("extract", "5") + "</actions>"),
                          ""));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->actionCount(), 3u);
  // An extract action on a binary asset fails, and reports its kind.
  int type = 0, status = -1;
  EXPECT_EQ(a->executeActions(type, status), pdm::kRunFailed);
  EXPECT_EQ(type, pdm::kActionTypeExtract);
  EXPECT_EQ(status, 0);

  ActionHost host;
  std::vector<int> order;
  host.put(5, new ScriptedAction(5, {}, &order));
  host.put(static_cast<unsigned int>(-1), new ScriptedAction(-1, {}, &order));
  host.put(2, new ScriptedAction(2, {}, &order));
  EXPECT_EQ(host.executeActions(type, status), pdm::kRunDone);
  EXPECT_EQ(order, (std::vector<int>{2, 5, -1}));
  EXPECT_EQ(type, 9);
  // A finished run stays finished.
  EXPECT_EQ(host.executeActions(type, status), pdm::kRunDone);
  EXPECT_EQ(order.size(), 3u);
}

// Catches: a run that does not resume on the unfinished action, or does not start over after a
// failure.
TEST(AssetActionsTest, UnfinishedResumesAndFailedStartsOver) {
  ActionHost host;
  std::vector<int> order;
  host.put(1, new ScriptedAction(1, {}, &order));
  host.put(2, new ScriptedAction(2, {1, 2, 0}, &order));
  host.put(3, new ScriptedAction(3, {}, &order));
  int type = 0, status = 0;
  EXPECT_EQ(host.executeActions(type, status), pdm::kRunNotFinished);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(host.executeActions(type, status), pdm::kRunFailed);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(host.executeActions(type, status), pdm::kRunDone);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2, 1, 2, 3}));
}

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  pdmtest::TempDir dir;
  pdmtest::PdmLogCapture log;
};

std::unique_ptr<pdm::AssetBase> zipAsset(const std::string& local, const std::string& out) {
  pdm::AssetFactory factory;
  std::unique_ptr<pdm::AssetBase> a(
      factory.createAsset(node("<asset_type>ZIP</asset_type>" + kMinimal + "<actions>" +
                               action("extract", "1") + "</actions>"),
                          ""));
  if (a) a->setPaths(local, out);
  return a;
}

// Catches: a broken archive reported as unpacked, or retried other than three times.
TEST_F(ScratchTest, ZipThatCannotBeUnpackedFailsAfterThreeAttempts) {
  ps::writeBytes(dir.file("bad.zip"), "PK\x03\x04 not really an archive");
  auto a = zipAsset(dir.file("bad.zip"), dir.file("out"));
  ASSERT_NE(a, nullptr);
  int type = 0, status = 0;
  EXPECT_EQ(a->executeActions(type, status), pdm::kRunFailed);
  EXPECT_EQ(type, pdm::kActionTypeExtract);
  EXPECT_TRUE(
      log.has("WARN|ZIPAsset|Error in unZip even after 3 attempts. Source Package to "
              "unzip was: " +
              dir.file("bad.zip")));
  EXPECT_TRUE(log.has("WARN|ZIPAsset|Error in creating the process for extraction."));
}

TEST_F(ScratchTest, ZipUnpacksIntoTheExtractPath) {
  ASSERT_TRUE(ps::buildZip(dir.file("ok.zip"), {{"d/", 040755, ""}, {"d/f", 0100600, "data"}}));
  auto a = zipAsset(dir.file("ok.zip"), dir.file("out"));
  ASSERT_NE(a, nullptr);
  int type = 0, status = 0;
  EXPECT_EQ(a->executeActions(type, status), pdm::kRunDone);
  EXPECT_EQ(trelltest::readAll(dir.file("out/d/f")), "data");
}

// Catches: a package archive of 100 KB unpacking to 100 MB without a bound.
TEST_F(ScratchTest, ZipBombIsRefusedBeforeAnythingIsWritten) {
  const std::string zip = dir.file("bomb.zip");
  const std::string script =
      "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED); "
      "z.writestr('first.txt', b'first'); z.writestr('bomb.bin', bytes(100 << 20)); z.close()";
  ASSERT_EQ(ps::run(std::string(trelltest::pythonPath()) + " -c " + ps::quote(script) + " " +
                    ps::quote(zip)),
            0);
  ASSERT_LT(fs::file_size(zip), 200u * 1024);
  auto a = zipAsset(zip, dir.file("out"));
  ASSERT_NE(a, nullptr);
  int type = 0, status = 0;
  EXPECT_EQ(a->executeActions(type, status), pdm::kRunFailed);
  EXPECT_FALSE(fs::exists(dir.file("out/first.txt")));
  EXPECT_FALSE(fs::exists(dir.file("out/bomb.bin")));
}

// Catches: a copy reported as done that is missing files, follows links, keeps privilege bits
// or writes over what is already at the destination.
TEST_F(ScratchTest, CopyFolder) {
  const fs::path src = dir.file("src");
  fs::create_directories(src / "a/b");
  ps::writeBytes((src / "a/b/file").string(), std::string(200000, 'x'));
  ps::writeBytes((src / "top").string(), "top");
  fs::permissions(src / "top", fs::perms::owner_all | fs::perms::set_uid | fs::perms::group_read);
  fs::create_symlink("/etc/passwd", src / "a/link");

  EXPECT_FALSE(pdm::copyFolder(dir.file("missing"), dir.file("d0"), false));
  EXPECT_FALSE(pdm::copyFolder((src / "top").string(), dir.file("d0"), false));
  EXPECT_FALSE(fs::exists(dir.file("d0")));

  ASSERT_TRUE(pdm::copyFolder(src.string(), dir.file("d1"), false));
  EXPECT_EQ(trelltest::readAll(dir.file("d1/a/b/file")), std::string(200000, 'x'));
  EXPECT_EQ(fs::read_symlink(dir.file("d1/a/link")), "/etc/passwd");
  struct stat st;
  ASSERT_EQ(stat(dir.file("d1/top").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0740u);

  // An empty destination folder is replaced unless it is to be kept.
  fs::create_directories(dir.file("d2"));
  EXPECT_FALSE(pdm::copyFolder(src.string(), dir.file("d2"), true));
  EXPECT_TRUE(pdm::copyFolder(src.string(), dir.file("d2"), false));
  EXPECT_EQ(trelltest::readAll(dir.file("d2/top")), "top");

  // Anything that is not an empty folder stays, and the copy fails.
  fs::create_directories(dir.file("d3"));
  ps::writeBytes(dir.file("d3/keep"), "keep");
  EXPECT_FALSE(pdm::copyFolder(src.string(), dir.file("d3"), false));
  EXPECT_EQ(trelltest::readAll(dir.file("d3/keep")), "keep");
  EXPECT_FALSE(fs::exists(dir.file("d3/top")));
  fs::create_symlink(dir.file("d3"), dir.file("d4"));
  EXPECT_FALSE(pdm::copyFolder(src.string(), dir.file("d4"), false));
  EXPECT_FALSE(fs::exists(dir.file("d3/top")));
}

// Catches: a file taken for the asset although its size or one segment differs.
TEST_F(ScratchTest, FileAgainstValidationData) {
  const std::string data = pdmtest::randomBytes(50000, 3);
  ps::writeBytes(dir.file("data"), data);
  dle::MD5Validator v;
  ASSERT_TRUE(v.generateValidationInfo(dir.file("data"), dir.file("v.xml"), 16384));
  dle::ValidatorFactory factory;
  std::unique_ptr<dle::ValidatorBase> validator(factory.createValidatorFromXml(dir.file("v.xml")));
  ASSERT_NE(validator, nullptr);
  std::string flipped = data;
  flipped[40000] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    bool match;
  } cases[] = {{"exact", data, true},
               {"short", data.substr(0, data.size() - 1), false},
               {"long", data + "x", false},
               {"one bit", flipped, false},
               {"empty", "", false}};
  for (const Case& c : cases) {
    ps::writeBytes(dir.file("candidate"), c.bytes);
    EXPECT_EQ(pdm::fileMatchesValidationData(validator.get(), dir.file("candidate")), c.match)
        << c.name;
  }
  EXPECT_FALSE(pdm::fileMatchesValidationData(validator.get(), dir.file("absent")));
  EXPECT_FALSE(pdm::fileMatchesValidationData(nullptr, dir.file("data")));
  EXPECT_EQ(pdm::assetDisplayName("/tmp/x/package.v2.zip"), "package.v2");
  EXPECT_EQ(pdm::assetDisplayName("nopath"), "");
}

// Catches: an image left mounted when its asset goes, a second mount stacked by a second run,
// or an image that cannot be mounted reported as extracted.
TEST_F(ScratchTest, DiskImageMountedUnderTempAndDetachedWithTheAsset) {
  const fs::path content = dir.file("content");
  fs::create_directories(content);
  ps::writeBytes((content / "payload").string(), "payload");
  ASSERT_TRUE(ps::buildExt2Image(dir.file("p.dmg"), content.string()));
  pdm::AssetFactory factory;
  const std::string xml = node("<asset_type>DMG</asset_type>" + kMinimal + "<actions>" +
                               action("extract", "1") + "</actions>");

  std::unique_ptr<pdm::AssetBase> missing(factory.createAsset(xml, ""));
  missing->setPaths(dir.file("absent.dmg"), dir.file("never"));
  int type = 0, status = 0;
  EXPECT_EQ(missing->executeActions(type, status), pdm::kRunFailed);
  EXPECT_FALSE(static_cast<pdm::DMGAsset*>(missing.get())->isAttached());
  EXPECT_FALSE(fs::exists(dir.file("never")));

  if (!ps::loopMountPermitted(dir.file("probe"))) {
    GTEST_SKIP() << "the kernel refuses loop mounts here (needs root and /dev/loop-control)";
  }
  std::unique_ptr<pdm::AssetBase> a(factory.createAsset(xml, ""));
  a->setPaths(dir.file("p.dmg"), dir.file("out"));
  auto* image = static_cast<pdm::DMGAsset*>(a.get());
  ASSERT_EQ(a->executeActions(type, status), pdm::kRunDone) << log.all();
  ASSERT_TRUE(image->isAttached());
  const std::string mount = image->getMountPoint();
  EXPECT_EQ(fs::path(mount).parent_path(), fs::path(platform::underRoot("/tmp")));
  EXPECT_EQ(trelltest::readAll(dir.file("out/payload")), "payload");
  EXPECT_NE(trelltest::readAll("/proc/self/mountinfo").find(mount), std::string::npos);

  // Again into the now occupied destination: the copy fails, and no second mount is made.
  EXPECT_EQ(image->extract(), pdm::kRunFailed);
  EXPECT_EQ(image->getMountPoint(), mount);
  const std::string mounts = trelltest::readAll("/proc/self/mountinfo");
  EXPECT_EQ(mounts.find(platform::underRoot("/tmp")), mounts.rfind(platform::underRoot("/tmp")));
  a.reset();
  EXPECT_EQ(trelltest::readAll("/proc/self/mountinfo").find(mount), std::string::npos);
  EXPECT_FALSE(fs::exists(mount));
}

// Catches: a mount of another image adopted, a mount of this very image (made by someone else)
// not used, or someone else's mount detached when the asset goes.
TEST_F(ScratchTest, DiskImageMountedElsewhereIsUsedOnlyWhenItIsThisFile) {
  if (!ps::loopMountPermitted(dir.file("probe"))) {
    GTEST_SKIP() << "the kernel refuses loop mounts here (needs root and /dev/loop-control)";
  }
  const std::string tool = fs::path(platform::ownExecutable()).parent_path() / "trell-hdiutil";
  for (const char* name : {"mine", "other"}) {
    const fs::path content = dir.file(std::string("content-") + name);
    fs::create_directories(content);
    ps::writeBytes((content / "who").string(), name);
    ASSERT_TRUE(ps::buildExt2Image(dir.file(std::string(name) + ".dmg"), content.string()));
  }
  pdm::AssetFactory factory;
  const std::string xml = node("<asset_type>DMG</asset_type>" + kMinimal + "<actions>" +
                               action("extract", "1") + "</actions>");
  int type = 0, status = 0;

  // Another image mounted elsewhere changes nothing: this one is attached and copied.
  const std::string otherMount = dir.file("other-mount");
  ASSERT_EQ(ps::run(ps::quote(tool) + " attach " + ps::quote(dir.file("other.dmg")) +
                    " -readonly -quiet -mountpoint " + ps::quote(otherMount)),
            0);
  {
    std::unique_ptr<pdm::AssetBase> a(factory.createAsset(xml, ""));
    a->setPaths(dir.file("mine.dmg"), dir.file("out1"));
    EXPECT_EQ(a->executeActions(type, status), pdm::kRunDone) << log.all();
    EXPECT_EQ(trelltest::readAll(dir.file("out1/who")), "mine");
    EXPECT_NE(static_cast<pdm::DMGAsset*>(a.get())->getMountPoint(), otherMount);
  }

  // This very image mounted by someone else: its contents are read there, and the mount stays.
  const std::string theirMount = dir.file("their-mount");
  ASSERT_EQ(ps::run(ps::quote(tool) + " attach " + ps::quote(dir.file("mine.dmg")) +
                    " -readonly -quiet -mountpoint " + ps::quote(theirMount)),
            0);
  {
    std::unique_ptr<pdm::AssetBase> a(factory.createAsset(xml, ""));
    a->setPaths(dir.file("mine.dmg"), dir.file("out2"));
    EXPECT_EQ(a->executeActions(type, status), pdm::kRunDone) << log.all();
    EXPECT_EQ(trelltest::readAll(dir.file("out2/who")), "mine");
    EXPECT_EQ(static_cast<pdm::DMGAsset*>(a.get())->getMountPoint(), theirMount);
  }
  EXPECT_EQ(trelltest::readAll(theirMount + "/who"), "mine");
  EXPECT_EQ(ps::run(ps::quote(tool) + " detach " + ps::quote(theirMount) + " -quiet"), 0);
  EXPECT_EQ(ps::run(ps::quote(tool) + " detach " + ps::quote(otherMount) + " -quiet"), 0);
}

}  // namespace

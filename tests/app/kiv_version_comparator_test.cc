// The installed-packages query: package elements, version parts, the single and the merged
// query against installed stand-in libraries opened with dlopen.
#include "app/kiv_version_comparator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/app/library_support.h"
#include "trellutils/file_utils.h"

namespace {

using librarytest::LibraryTest;
namespace fs = std::filesystem;

// Fills the four fields a package needs, with the id derived from the name: "Qds" becomes
// "id.Qds". Nothing is escaped, so arguments must be plain text without markup characters.
std::string element(const std::string& name, const std::string& version,
                    const std::string& location = "/opt/x") {
  return "<installed_package_element><packageid>id." + name + "</packageid><name>" + name +
         "</name><target_location>" + location + "</target_location><version>" + version +
         "</version></installed_package_element>";
}

// The merge cases compare whole strings, so the declaration and the line break after it must stay
// exactly as they are here.
std::string answer(const std::string& inside) {
  return "<?xml version=\"1.0\"?>\n<package_installation_info>" + inside +
         "</package_installation_info>";
}

// Owns the packages the comparator puts in the map as raw pointers and deletes them at the end of
// the scope. It must not be copied, since both copies would delete the same objects.
struct Packages {
  KivVersionComparator::PackageMap map;
  ~Packages() {
    for (auto& entry : map) delete entry.second;
  }
  // Gives "-" for an absent package, which keeps absence apart from an empty version.
  std::string version(const std::string& name) const {
    auto found = map.find(name);
    return found == map.end() ? "-" : found->second->getVersion();
  }
};

// Catches: version parts split wrongly, or read past the end of the text.
TEST(KivPackageVersion, PartsOfTheVersionText) {
  // Five parts are asked for even when the text has fewer, so each short text also tests reading
  // on after its end, which gives 0. In "a.4b." the letter part counts as 0 and the "b" after 4 is
  // dropped; the empty part in "1..2" is 0.
  const struct {
    std::string text;
    int parts[5];
  } cases[] = {
      {"1.2", {1, 2, 0, 0, 0}},       {"10.3.0.51", {10, 3, 0, 51, 0}}, {"", {0, 0, 0, 0, 0}},
      {"7", {7, 0, 0, 0, 0}},         {"a.4b.", {0, 4, 0, 0, 0}},       {"1..2", {1, 0, 2, 0, 0}},
      {"1.2.3.4.5", {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    // nextVersionPart moves this forward on each call, so one variable has to serve all parts of a
    // text and start at 0 for the next one.
    size_t position = 0;
    for (int expected : c.parts) {
      EXPECT_EQ(KivPackage::nextVersionPart(c.text, position), expected) << c.text;
      EXPECT_LE(position, c.text.size());
    }
  }
  KivPackage package;
  ASSERT_TRUE(package.initFromXml(element("Qds", "3.10.2")));
  EXPECT_EQ(package.getName(), "Qds");
  EXPECT_EQ(package.packageId, "id.Qds");
  EXPECT_EQ(package.targetLocation, "/opt/x");
  // Packs the four parts into one number to check them at once: 3 * 1000000 + 10 * 10000 + 2 * 100
  // + 0 = 3100200.
  EXPECT_EQ(package.major * 1000000 + package.minor * 10000 + package.bugFix * 100 + package.build,
            3100200);
}

// Catches: a missing field accepted, a later duplicate not replacing the earlier one, the
// packages read before a bad one dropped.
TEST(KivPackageRead, TopLevelAndManagerSections) {
  KivVersionComparator comparator;
  {
    // Every block has its own Packages, so nothing read in one can satisfy a check in another.
    Packages p;
    EXPECT_TRUE(comparator.readInstalledPackages(
        answer(element("A", "1") + element("B", "2") + element("A", "3")), false, p.map));
    EXPECT_EQ(p.map.size(), 2u);
    EXPECT_EQ(p.version("A"), "3");
  }
  {
    Packages p;
    const std::string noLocation =
        "<installed_package_element><packageid>i</packageid><name>C</name><version>1</version>"
        "</installed_package_element>";
    // Reading stops with false at the element without a target_location. What came before it stays
    // in the map, so a caller that gets false may still hold entries.
    EXPECT_FALSE(
        comparator.readInstalledPackages(answer(element("A", "1") + noLocation), false, p.map));
    EXPECT_EQ(p.version("A"), "1");
    EXPECT_EQ(p.version("C"), "-");
  }
  {
    Packages p;
    const std::string onlyManager = answer("<HXAQ_Package_Installation_Info>" + element("M", "5") +
                                           "</HXAQ_Package_Installation_Info>");
    // The same text is read both ways: the plain reader finds no package at the top level and
    // fails, while the other one also looks into the manager's section.
    EXPECT_FALSE(comparator.readInstalledPackages(onlyManager, false, p.map));
    EXPECT_TRUE(comparator.readAllInstalledPackages(onlyManager, false, p.map));
    EXPECT_EQ(p.version("M"), "5");
  }
  {
    Packages p;
    // The manager's section may be absent as long as the top level has packages.
    EXPECT_TRUE(comparator.readAllInstalledPackages(answer(element("A", "1")), false, p.map));
    EXPECT_EQ(p.version("A"), "1");
    EXPECT_FALSE(comparator.readAllInstalledPackages("<broken", false, p.map));
    // An answer that is well formed but holds no package counts as a failure, not as an empty
    // list.
    EXPECT_FALSE(comparator.readInstalledPackages(answer(""), false, p.map));
  }
}

// Catches: the second answer's last characters cut off, its declaration carried into the
// merged text, a malformed answer accepted, text after the first root kept.
TEST(KivMergeAnswers, ShapesOfTheTwoAnswers) {
  // The trailing comment stands after the root's end tag and must be gone from both the merged and
  // the unmerged result.
  const std::string first = answer(element("A", "1")) + "<!-- after -->";
  const std::string second = answer(element("B", "2"));
  // With withHxaq false the second answer is not needed and may be empty. With it true, the inside
  // of the second root is wrapped in its own section and put before the first root's end tag. An
  // empty inside still gives an empty section, but a missing declaration, root or end tag fails
  // the merge.
  const struct {
    const char* name;
    std::string first;
    std::string second;
    bool withHxaq;
    bool ok;
    std::string merged;
  } cases[] = {
      {"merged", first, second, true, true,
       "<?xml version=\"1.0\"?>\n<package_installation_info>" + element("A", "1") +
           "<HXAQ_Package_Installation_Info>" + element("B", "2") +
           "</HXAQ_Package_Installation_Info></package_installation_info>"},
      {"alone", first, "", false, true, answer(element("A", "1"))},
      {"second without declaration", first, "<package_installation_info/>", true, false, ""},
      {"second without root", first, "<?xml version=\"1.0\"?><other/>", true, false, ""},
      {"first without root end", "<?xml version=\"1.0\"?><package_installation_info>", second, true,
       false, ""},
      {"empty inner", first, "<?xml?><package_installation_info></package_installation_info>", true,
       true,
       "<?xml version=\"1.0\"?>\n<package_installation_info>" + element("A", "1") +
           "<HXAQ_Package_Installation_Info></HXAQ_Package_Installation_Info>"
           "</package_installation_info>"},
  };
  for (const auto& c : cases) {
    // A known starting value shows that a failed merge leaves the caller's text untouched.
    std::string out = "unchanged";
    EXPECT_EQ(KivVersionComparator::mergeAnswers(c.first, c.second, c.withHxaq, out), c.ok)
        << c.name;
    EXPECT_EQ(out, c.ok ? c.merged : "unchanged") << c.name;
  }
}

class InstalledQuery : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before its members are used.
    if (HasFatalFailure()) return;
    comparator.signerToolPath = tool;
    // The comparator puts its temporary copies here, and the first test looks in the same folder
    // for leftovers.
    comparator.scratchFolder = session.tempPath;
    base = (scratch / "base").string();
    ASSERT_TRUE(trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::LarkspanUtilities,
                                                       larkspan));
    // install() adds its own slash after the folder, so a trailing one is removed first.
    trell::FileUtils::RemoveTrailingSlashes(larkspan);
    // A manager library left by an earlier run would make the merged query succeed where a test
    // expects it to fail.
    fs::remove_all(larkspan);
  }
  void TearDown() override {
    fs::remove_all(larkspan);
    LibraryTest::TearDown();
  }
  // A signed stand-in at folder/`sub`/TovinJex.dylib answering with the packages of `db`.
  void install(const std::string& folder, const std::string& sub, const std::string& db,
               const std::string& variant = "v2", const std::string& signer = "maker") {
    place(variant, folder + "/" + sub + "/TovinJex.dylib", signer);
    // Goes beside the library, one package per line, with the name first and the version last:
    // "Qds|q|/a|1.0" is Qds at 1.0.
    librarytest::writeText(folder + "/" + sub + "/jex.db", db);
  }

  KivVersionComparator comparator;
  std::string base;
  std::string larkspan;
};

// Catches: the single query looking in "Core" or the merged one in "core"; an unsigned or
// incomplete library answering; a library left open.
TEST_F(InstalledQuery, SingleAndMergedQueryFolders) {
  std::string out;
  install(base, "core", "Qds|q|/a|1.0\n");
  EXPECT_TRUE(comparator.fetchInstalledPackagesXml(base, out));
  EXPECT_NE(out.find("<name>Qds</name>"), std::string::npos);
  EXPECT_FALSE(comparator.getPackageInstallationInfo(base, out, false));

  // Clears the lower-case folder, so that the next checks see "Core" alone and the two queries
  // swap roles.
  fs::remove_all(base);
  install(base, "Core", "Qds|q|/a|2.0\n");
  EXPECT_FALSE(comparator.fetchInstalledPackagesXml(base, out));
  ASSERT_TRUE(comparator.getPackageInstallationInfo(base, out, false));
  Packages p;
  EXPECT_TRUE(comparator.readAllInstalledPackages(out, false, p.map));
  EXPECT_EQ(p.version("Qds"), "2.0");

  // The first two fail on their signature. The other four are signed properly, so they are opened,
  // and fail afterwards because a function is missing or no text comes back.
  const struct {
    const char* name;
    std::string variant;
    std::string signer;
  } refused[] = {{"unsigned", "v2", ""},
                 {"outsider", "v2", "outsider"},
                 {"no createLibraryRef", "no_createLibraryRef", "maker"},
                 {"no freeLiraryRef", "no_freeLiraryRef", "maker"},
                 {"no getInstalledPackagesInfo", "no_getInstalledPackagesInfo", "maker"},
                 {"success without text", "null_packages", "maker"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Starts the count of opened libraries again at 0 for each case.
    fs::remove(librarytest::loadsFile());
    install(base, "Core", "Qds|q|/a|2.0\n", c.variant, c.signer);
    out = "unchanged";
    EXPECT_FALSE(comparator.getPackageInstallationInfo(base, out, false));
    EXPECT_EQ(out, "unchanged");
    // Tells the two kinds of refusal apart: a library with a bad signature is not opened at all,
    // one with the right signer is opened exactly once.
    EXPECT_EQ(librarytest::loadCount(), c.signer == "maker" ? 1 : 0);
  }
  // Every checked copy is gone again.
  for (const auto& entry : fs::directory_iterator(session.tempPath))
    EXPECT_EQ(entry.path().filename().string().rfind("jex-", 0), std::string::npos) << entry.path();
}

// Catches: the manager's packages cut short (the last characters before its closing tag), its
// answer's declaration kept inside the merged text, or a missing manager library ignored.
TEST_F(InstalledQuery, MergedAnswerCarriesTheManagersPackagesWhole) {
  // "Shared" is in both libraries with different versions, 1.0 here and 9.0 in the manager's, so
  // the result shows which of them won.
  install(base, "Core", "Qds|q|/a|2.0\nShared|s|/s|1.0\n");
  std::string out;
  // The manager library is not installed yet. The query has to fail as a whole instead of
  // answering with the base packages alone.
  EXPECT_FALSE(comparator.getPackageInstallationInfo(base, out, true));

  install(larkspan, "core", "Kiv|k|/k|4.5.6\nShared|s|/s|9.0\n");
  ASSERT_TRUE(comparator.getPackageInstallationInfo(base, out, true));
  // One declaration at the very start and none after it: the second answer's own declaration must
  // not end up in the middle of the document.
  EXPECT_EQ(out.find("<?xml"), 0u);
  EXPECT_EQ(out.find("<?xml", 1), std::string::npos);
  Packages top;
  // Reading the top level alone must not show Kiv, which proves that the manager's packages sit in
  // their own section.
  EXPECT_TRUE(comparator.readInstalledPackages(out, false, top.map));
  EXPECT_EQ(top.version("Qds"), "2.0");
  EXPECT_EQ(top.version("Kiv"), "-");
  Packages all;
  EXPECT_TRUE(comparator.readAllInstalledPackages(out, false, all.map));
  EXPECT_EQ(all.version("Qds"), "2.0");
  EXPECT_EQ(all.version("Kiv"), "4.5.6");
  // The manager's section is read last and wins.
  EXPECT_EQ(all.version("Shared"), "9.0");
}

// Catches: the installed-packages query loading a library root does not load elsewhere: one
// below a folder the console user owns (whatever is planted there, root runs), and one of the
// maker's older than the installed library (signed as well, with the faults since mended).
// Each is refused before it is opened, for the install folder and the product folders alike.
TEST_F(InstalledQuery, LibrariesTheLibraryStepWouldRefuseAreNotOpened) {
  // Changing a folder's owner needs root, and the cases below depend on it.
  if (geteuid() != 0) GTEST_SKIP() << "root writes anywhere: the owners need root to set";
  const std::string nimbrel = platform::underRoot("/opt/Utilities/Tovin Nimbrel");
  // `sub` also selects the query to call, `installedNewer` puts a v2 library at the installed
  // path, and `answers` says whether the library may be opened. A v2 library next to an installed
  // v2 is accepted, while a v1 is refused, so an equal version is not too old.
  struct Case {
    const char* name;
    std::string base;
    const char* sub;
    std::function<void()> spoil;
    const char* variant;
    bool installedNewer;
    bool answers;
  } cases[] = {
      {"install folder", librarytest::desktopCommon(), "Core", [] {}, "v2", false, true},
      {"product folder", nimbrel, "core", [] {}, "v2", true, true},
      {"product folder owned by the user", nimbrel, "core",
       [&] { ASSERT_EQ(chown(nimbrel.c_str(), 65534, 65534), 0); }, "v2", false, false},
      {"its core folder writable by others", nimbrel, "core",
       [&] { ASSERT_EQ(chmod((nimbrel + "/core").c_str(), 0777), 0); }, "v2", false, false},
      {"Utilities owned by the user", nimbrel, "core",
       [&] { ASSERT_EQ(chown(fs::path(nimbrel).parent_path().c_str(), 65534, 65534), 0); }, "v2",
       false, false},
      {"install folder owned by the user", librarytest::desktopCommon(), "Core",
       [] { ASSERT_EQ(chown(librarytest::desktopCommon().c_str(), 65534, 65534), 0); }, "v2", false,
       false},
      {"older than the installed library", nimbrel, "core", [] {}, "v1", true, false},
  };
  const std::string utilities = fs::path(nimbrel).parent_path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(nimbrel);
    fs::remove_all(librarytest::desktopCommon());
    fs::create_directories(utilities);
    // An earlier case gives this folder to another user, and removing the product folder below it
    // does not undo that. Without the reset, later product folder cases could be refused for the
    // wrong reason.
    ASSERT_EQ(chown(utilities.c_str(), 0, 0), 0);
    if (c.installedNewer) place("v2", installedPath(), "maker");
    install(c.base, c.sub, "Qds|q|/a|2.0\n", c.variant);
    // Runs after install, because it changes owners and modes of folders that install has just
    // created.
    c.spoil();
    fs::remove(librarytest::loadsFile());
    // Read after the setup, so the difference below counts the loads made by the query and nothing
    // else.
    const int loadsBefore = librarytest::loadCount();
    std::string out = "unchanged";
    // "Core" goes with the install folder query and "core" with the single product query; with the
    // wrong pairing the library would not be found, and a refusal would prove nothing.
    const bool answered = std::string(c.sub) == "Core"
                              ? comparator.getPackageInstallationInfo(c.base, out, false)
                              : comparator.fetchInstalledPackagesXml(c.base, out);
    EXPECT_EQ(answered, c.answers);
    // Zero loads for a refused library matters more than the false result: code in a library can
    // run as soon as it is opened, so a refusal after that comes too late.
    EXPECT_EQ(librarytest::loadCount() - loadsBefore, c.answers ? 1 : 0)
        << trelltest::readAll(librarytest::loadsFile());
    if (!c.answers) {
      EXPECT_EQ(out, "unchanged");
    }
  }
  // This folder is not the fixture's base or manager folder, so the test removes it itself.
  fs::remove_all(nimbrel);
}

}  // namespace

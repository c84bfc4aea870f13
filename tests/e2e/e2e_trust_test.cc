// The installer program from end to end when the console user or the package service works
// against root: links planted in the user's home, system folders others may change, older
// libraries of the maker's, damaged installed signatures, and the paths and locale values a
// caller hands to root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
using e2e::pki;
namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;

std::string caseRoot(const std::string& name) {
  return trelltest::freshScratch("/tmp", "cases/" + name).string();
}

int loads(const Installation& run) {
  std::ifstream in(run.root + "/tmp/jex-standin-loads.txt");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The versions the stand-in library recorded at each load, space-separated.
std::string loadedVersions(const Installation& run) {
  std::ifstream in(run.root + "/tmp/jex-standin-loads.txt");
  std::string out;
  for (std::string version, pid; in >> version >> pid;) out += (out.empty() ? "" : " ") + version;
  return out;
}

// Runs a command as the console user, as that user would from a shell.
int asUser(const std::vector<std::string>& command) {
  std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups"};
  all.insert(all.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  return out;
}

// Catches: root following a link the user planted at ~/.local/share or ~/.local/state/log,
// and so making user-owned folders or root-owned files in a folder of root's (on a first
// install and on a repair).
TEST(Trust, LinksPlantedInTheHomeAreNotFollowed) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("HomeLinks"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::vector<std::string> environment = run.consoleUser(kUser, kUser);
  const std::string home = run.root + "/nonexistent";
  // Folders of root's the links point at: the shared-data folder and one only root may read.
  const std::string shared = run.root + "/var/local";
  const std::string rootOnly = run.root + "/root-only";
  fs::create_directories(shared);
  fs::create_directories(rootOnly);
  ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
  ASSERT_EQ(asUser({"/usr/bin/mkdir", "-p", home + "/.local/state"}), 0);
  ASSERT_EQ(asUser({"/usr/bin/ln", "-s", shared, home + "/.local/share"}), 0);
  ASSERT_EQ(asUser({"/usr/bin/ln", "-s", rootOnly, home + "/.local/state/log"}), 0);

  // A repair shows its window.
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  std::vector<std::string> windowed = environment;
  for (const std::string& e : x.environment()) windowed.push_back(e);
  // The installer writes no log here by design (its log folder is the planted link): what the
  // package service served, from its own log in this test's root, stands in for it.
  auto served = [&run] {
    std::string text;
    for (const trelltest::AccessEntry& e : run.services->files().accessLog())
      text += "  " + e.method + " " + e.uri + " " + std::to_string(e.status) + " " +
              std::to_string(e.bytes) + " bytes\n";
    return text.empty() ? std::string("  nothing\n") : text;
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--mode=silent"}, std::vector<std::string>{"--mode=repair"}}) {
    const e2e::RunResult result =
        run.run(args, e2e::kPatience, nullptr, args[0] == "--mode=repair" ? windowed : environment);
    EXPECT_EQ(result.exitCode, 0) << args.front() << "\n"
                                  << result.stderrText << "The package service served:\n"
                                  << served();
    EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
              trelltest::readAll(Installation::standin("v2")));
    EXPECT_TRUE(entries(shared).empty()) << "made through ~/.local/share: " << entries(shared)[0];
    EXPECT_TRUE(entries(rootOnly).empty())
        << "made through ~/.local/state/log: " << entries(rootOnly)[0];
  }
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

struct FolderCase {
  const char* name;
  // Spoils one folder on the way to the install folder; `run` is prepared.
  std::function<bool(Installation&)> spoil;
};

class UnsafeSystemFolder : public ::testing::TestWithParam<FolderCase> {};

// Catches: root installing into, or loading from, a folder the user may change (owned by the
// user, writable by others, or a link the user planted in place of a folder), and a run that
// "repairs" such a folder by handing it back to root.
TEST_P(UnsafeSystemFolder, RunEndsAndChangesNothing) {
  ASSERT_TRUE(pki().ok);
  const FolderCase& c = GetParam();
  Installation run(caseRoot(std::string("UnsafeFolder") + c.name), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::vector<std::string> environment = run.consoleUser(kUser, kUser);
  ASSERT_TRUE(c.spoil(run));
  const std::string tovin = run.root + "/var/lib/Tovin";
  struct stat before {};
  ASSERT_EQ(lstat(tovin.c_str(), &before), 0);
  const e2e::RunResult result = run.run({"--mode=silent"}, e2e::kPatience, nullptr, environment);
  EXPECT_EQ(result.exitCode, 47) << result.stderrText;
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(loads(run), 0);
  struct stat after {};
  ASSERT_EQ(lstat(tovin.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_NE(trelltest::readAll(run.hxaLog()).find("Install folder is not safe to use"),
            std::string::npos);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

bool giveToUser(const std::string& path) { return lchown(path.c_str(), kUser, kUser) == 0; }

INSTANTIATE_TEST_SUITE_P(
    Trust, UnsafeSystemFolder,
    ::testing::Values(FolderCase{"TovinOwnedByUser",
                                 [](Installation& r) {
                                   return giveToUser(r.root + "/var/lib/Tovin");
                                 }},
                      FolderCase{"DesktopCommonOwnedByUser",
                                 [](Installation& r) { return giveToUser(r.desktopCommon()); }},
                      FolderCase{"CoreWritableByOthers",
                                 [](Installation& r) {
                                   fs::create_directories(r.desktopCommon() + "/Core");
                                   return chmod((r.desktopCommon() + "/Core").c_str(), 0777) == 0;
                                 }},
                      FolderCase{"VarLibOwnedByUser",
                                 [](Installation& r) { return giveToUser(r.root + "/var/lib"); }},
                      // The user's own folder, linked in place of the maker's folder.
                      FolderCase{"TovinIsTheUsersLink",
                                 [](Installation& r) {
                                   const std::string tovin = r.root + "/var/lib/Tovin";
                                   const std::string mine = r.root + "/nonexistent/Tovin";
                                   std::error_code ec;
                                   fs::rename(tovin, r.root + "/var/lib/Tovin.old", ec);
                                   return !ec && giveToUser(r.root + "/var/lib") &&
                                          asUser({"/usr/bin/cp", "-r",
                                                  r.root + "/var/lib/Tovin.old", mine}) == 0 &&
                                          asUser({"/usr/bin/ln", "-s", mine, tovin}) == 0 &&
                                          lchown((r.root + "/var/lib").c_str(), 0, 0) == 0;
                                 }}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// Catches: a library of the maker's accepted although its own version is not the one the
// service offered (an older one served under a newer claim) and loaded as root.
TEST(Trust, OlderLibraryThanOfferedIsRefused) {
  ASSERT_TRUE(pki().ok);
  Installation::Options options;
  options.libraryVariant = "v1";  // 1.0.0.5, offered as 2.0.0.7
  Installation run(caseRoot("OlderThanOffered"), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  const e2e::RunResult result = run.run({"--mode=silent"});
  EXPECT_EQ(result.exitCode, 72) << result.stderrText;
  EXPECT_EQ(loads(run), 0);
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Places the stand-in library `variant`, signed by the maker, at `path` with its signature.
bool placeSigned(const std::string& variant, const std::string& path) {
  return e2e::copyFile(Installation::standin(variant), path) && pki().sign(path, "maker");
}

// Catches: an older library of the maker's beside the bundle loaded although a newer one is
// installed, and one the user planted there (the bundle in a shared folder) loaded at all.
TEST(Trust, LibraryBesideTheBundle) {
  ASSERT_TRUE(pki().ok);
  struct Case {
    const char* name;
    bool byUserInSharedFolder;
    int exitCode;
  };
  for (const Case& c : {Case{"OlderThanInstalled", false, 72}, Case{"PlantedByTheUser", true, 0}}) {
    SCOPED_TRACE(c.name);
    Installation run(caseRoot(std::string("Beside") + c.name), pki(), {});
    ASSERT_TRUE(run.prepare()) << run.error;
    ASSERT_TRUE(placeSigned("v2", run.installedLibrary()));
    const std::string media = run.root + "/media";
    const std::string beside = media + "/TovinJex.dylib";
    ASSERT_TRUE(placeSigned("v1", beside));
    if (c.byUserInSharedFolder) {
      ASSERT_EQ(chmod(media.c_str(), 01777), 0);
      ASSERT_EQ(lchown(beside.c_str(), kUser, kUser), 0);
      ASSERT_EQ(lchown((beside + ".p7s").c_str(), kUser, kUser), 0);
    }
    const e2e::RunResult result = run.run({"--mode=silent"});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.stderrText;
    // The installed library is loaded for its packages query as well; the older one never.
    EXPECT_EQ(loadedVersions(run).find("1.0.0.5"), std::string::npos) << loadedVersions(run);
    EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
              trelltest::readAll(Installation::standin("v2")));
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

// Catches: an installed library whose signature was lost (a crash during its own install)
// ending every later run with 42 instead of downloading a good library again, and a folder at
// the signature's name failing every install with 201.
TEST(Trust, DamagedInstalledSignatureIsDownloadedAgain) {
  ASSERT_TRUE(pki().ok);
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> damage;
  };
  const std::vector<Case> cases{
      {"Removed", [](const std::string& p) { return ::unlink(p.c_str()) == 0; }},
      {"Emptied", [](const std::string& p) { return ::truncate(p.c_str(), 0) == 0; }},
      {"CutShort",
       [](const std::string& p) {
         return ::truncate(p.c_str(), static_cast<off_t>(fs::file_size(p) / 2)) == 0;
       }},
      {"AFolderInItsPlace", [](const std::string& p) {
         std::error_code ec;
         return fs::remove(p, ec) && fs::create_directories(p + "/inside", ec);
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation run(caseRoot(std::string("DamagedSignature") + c.name), pki(), {});
    ASSERT_TRUE(run.prepare()) << run.error;
    ASSERT_TRUE(placeSigned("v2", run.installedLibrary()));
    ASSERT_TRUE(c.damage(run.installedLibrary() + ".p7s"));
    const e2e::RunResult result = run.run({"--mode=silent"});
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    EXPECT_NE(loadedVersions(run).find("2.0.0.7"), std::string::npos);
    EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
              trelltest::readAll(Installation::standin("v2")));
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

// Catches: an installed library or signature made sparse (8 GiB of which the file's blocks hold
// a few KiB) copied whole for its check before the library is downloaded anyway: a minute of
// root's writes and gigabytes in its temporary folder. The first run installs the library and
// times an ordinary run.
TEST(Trust, ASparseInstalledLibraryIsDownloadedAfreshWithinSeconds) {
  ASSERT_TRUE(pki().ok);
  constexpr off_t kSparseSize = off_t{8} << 30;
  for (const char* which : {"Library", "Signature"}) {
    SCOPED_TRACE(which);
    Installation run(caseRoot(std::string("Sparse") + which), pki(), {});
    ASSERT_TRUE(run.prepare()) << run.error;
    const e2e::RunResult first = run.run({"--mode=silent"});
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;
    const std::string path = run.installedLibrary() + (which[0] == 'S' ? ".p7s" : "");
    ASSERT_EQ(::truncate(path.c_str(), kSparseSize), 0);
    ::unlink(run.hxaLog().c_str());
    const e2e::RunResult result = run.run({"--mode=silent"});
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    EXPECT_LT(result.seconds, 3 * first.seconds + 20) << "the first run took " << first.seconds;
    const std::string log = trelltest::readAll(run.hxaLog());
    EXPECT_NE(log.find("The installed " + path + " is not taken as the installed copy: it is " +
                       std::to_string(kSparseSize) +
                       " bytes, more than the 268435456 it may be; downloading it afresh"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("PDM successfully downloaded Jex"), std::string::npos) << log;
    EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
              trelltest::readAll(Installation::standin("v2")));
    EXPECT_LT(fs::file_size(path), static_cast<uintmax_t>(kSparseSize));
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

// Catches: root creating the applet input XML where the caller's command line says and giving
// it to the console user, who then writes a shell line into it: a new name in /etc/profile.d is
// run by every login shell, root's included. The run goes on without the XML.
TEST(Trust, InputXmlPathFromTheCallerIsNotWritten) {
  ASSERT_TRUE(pki().ok);
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation::Options options;
  options.productCode = "PC-1";
  Installation run(caseRoot("InputXmlPath"), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  std::vector<std::string> environment = run.consoleUser(kUser, kUser);
  for (const std::string& e : x.environment()) environment.push_back(e);
  const std::string profile = run.root + "/etc/profile.d";
  fs::create_directories(profile);
  const std::string pwn = profile + "/pwn.sh";
  const e2e::RunResult result = run.run({"--shouldLaunchHxa=false", "--qsmInputXmlPath=" + pwn},
                                        e2e::kPatience, nullptr, environment);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_FALSE(fs::exists(pwn));
  EXPECT_TRUE(entries(profile).empty()) << entries(profile)[0];
  EXPECT_TRUE(e2e::logHas(run, "Input XML path " + pwn + " refused"));
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: root reading the applications list named by --applicationXmlPath as it stands: one
// owned by a user who is neither root nor the one who started the run (the list names the
// package service root then trusts), one reached through a link, a FIFO, and one beyond the
// list's cap. Each ends the run with 48 and a line naming the path and why.
TEST(Trust, ApplicationsListFromTheCallerIsCheckedBeforeItIsRead) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("GivenList"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string given = run.root + "/given";
  fs::create_directories(given);
  const std::string list =
      "<?xml version=\"1.0\"?>\n<applications><application><name>NbxQar</name><packageSets>"
      "<packageSet><packages><package><version>2.0.0.7</version><manifestUrl>/pkg/manifest.xml"
      "</manifestUrl></package></packages></packageSet></packageSets></application>"
      "<application><name>Nimbrel</name><version>3.1.0.4</version></application>"
      "</applications>\n";
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
    const char* why;
  };
  const std::vector<Case> cases{
      {"users",
       [&](const std::string& p) {
         return e2e::writeFile(p, list, readable) && lchown(p.c_str(), kUser, kUser) == 0;
       },
       "it belongs to uid 65534"},
      {"link",
       [&](const std::string& p) {
         return e2e::writeFile(given + "/roots.xml", list, readable) &&
                symlink((given + "/roots.xml").c_str(), p.c_str()) == 0;
       },
       "it is a link"},
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, "it is a FIFO"},
      {"oversized",
       [&](const std::string& p) {
         return e2e::writeFile(p, std::string(9 << 20, ' ') + list, readable);
       },
       "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = given + "/" + c.name + ".xml";
    ASSERT_TRUE(c.make(path));
    const e2e::RunResult result =
        run.run({"--mode=silent", "--applicationXmlPath=" + path}, e2e::kPatience);
    EXPECT_EQ(result.exitCode, 48) << result.stderrText;
    const std::string log = trelltest::readAll(run.hxaLog());
    const size_t line = log.find("Applications list " + path + " refused: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(c.why), std::string::npos)
        << log.substr(line, 200);
    EXPECT_EQ(loads(run), 0);
    EXPECT_FALSE(fs::exists(run.installedLibrary()));
  }
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: a locale value holding ".." kept by root, whose locale lookups join it into paths;
// it is dropped before anything reads it, with one line that names it.
TEST(Trust, LocaleValueThatCouldNameAPathIsDropped) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("LocaleValue"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const e2e::RunResult result = run.run({"--mode=silent"}, e2e::kPatience, nullptr,
                                        {"LANGUAGE=../../x", "LC_MESSAGES=de_DE/../../y"});
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  const std::string log = trelltest::readAll(run.hxaLog());
  const std::string text = "Locale settings not used, their values hold \"/\" or \"..\": ";
  const size_t line = log.find(text);
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.find(text, line + 1), std::string::npos) << "more than one line";
  const std::string names = log.substr(line + text.size(), log.find('\n', line) - line);
  EXPECT_NE(names.find("LANGUAGE"), std::string::npos) << names;
  EXPECT_NE(names.find("LC_MESSAGES"), std::string::npos) << names;
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

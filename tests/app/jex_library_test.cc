// Choosing, downloading, checking and loading the install-manager library, against the
// stand-in libraries, nginx, the real signer tool and real dlopen.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <thread>

#include "app/jex_status_names.h"
#include "tests/app/library_support.h"
#include "tests/app/qar_test_support.h"

namespace {

using librarytest::AppXml;
using librarytest::LibraryTest;
using librarytest::loadCount;
using librarytest::ServiceLibraryTest;
using trelltest::package_service::PackageService;
namespace fs = std::filesystem;

class JexChoice : public ServiceLibraryTest {
 protected:
  size_t packageRequests() { return service->files().accessLog().size(); }
};

// Catches: the library beside the bundle losing to a download or to the installed copy.
TEST_F(JexChoice, LibraryBesideTheBundleWinsWithoutAnyRequest) {
  place("v1", (scratch / "media" / "TovinJex.dylib").string(), "maker");
  place("v2", installedPath(), "maker");
  parseList("9.0.0.0");
  int status = -1;
  ASSERT_TRUE(manager.compareAndDownloadJex(status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(manager.jexLibraryPath, (scratch / "media" / "TovinJex.dylib").string());
  EXPECT_EQ(session.workflowState.load(), ValidateJex);
  EXPECT_EQ(packageRequests(), 0u);
  EXPECT_FALSE(fs::exists(downloadFolder()));
}

// Catches: an installed library that is not older downloaded anyway, or used in place.
TEST_F(JexChoice, InstalledLibraryNotOlderIsCopiedNotDownloaded) {
  for (const char* server : {"2.0.0.7", "2.0.0.6", "1.9"}) {
    SCOPED_TRACE(server);
    place("v2", installedPath(), "maker");
    parseList(server);
    int status = -1;
    ASSERT_TRUE(manager.compareAndDownloadJex(status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(manager.jexLibraryPath, downloadFolder() + "/TovinJex.dylib");
    EXPECT_EQ(trelltest::readAll(manager.jexLibraryPath), trelltest::readAll(installedPath()));
    EXPECT_TRUE(fs::exists(manager.jexLibraryPath + ".p7s"));
    EXPECT_EQ(packageRequests(), 0u);
  }
}

// Catches: an older or unreadable installed library used instead of the offered one; the
// client id missing from the package requests; a marker's folder ignored.
TEST_F(JexChoice, OlderOrUnreadableInstalledLibraryIsDownloaded) {
  ASSERT_TRUE(
      service->publishJexPackage(librarytest::pki(), librarytest::standin("v2"), "maker", 1));
  struct Case {
    const char* name;
    std::string installed;  // stand-in variant, "garbage" or ""
  } cases[] = {{"older", "v1"}, {"unreadable", "garbage"}, {"absent", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(librarytest::desktopCommon());
    if (c.installed == "garbage") {
      librarytest::writeText(installedPath(), "not a library");
    } else if (!c.installed.empty()) {
      place(c.installed, installedPath(), "maker");
    }
    parseList("2.0.0.7");
    int status = -1;
    ASSERT_TRUE(manager.compareAndDownloadJex(status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(manager.jexLibraryPath, downloadFolder() + "/jex/TovinJex.dylib");
    EXPECT_EQ(trelltest::readAll(manager.jexLibraryPath),
              trelltest::readAll(librarytest::standin("v2")));
    EXPECT_EQ(session.workflowState.load(), ValidateJex);
  }
  for (const auto& entry : service->files().accessLog()) EXPECT_EQ(entry.status / 100, 2);
}

// Catches: a wrong choice between the marker's folder and the download folder.
TEST_F(JexChoice, MarkersDecideWhereTheLibraryIsExpected) {
  struct Case {
    int markers;
    std::string expected;
  } cases[] = {{0, "/TovinJex.dylib"}, {1, "/jex/TovinJex.dylib"}, {2, "/TovinJex.dylib"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markers);
    ASSERT_TRUE(service->publishJexPackage(librarytest::pki(), librarytest::standin("v2"), "maker",
                                           c.markers));
    parseList("2.0.0.7");
    int status = -1;
    ASSERT_TRUE(manager.compareAndDownloadJex(status));
    EXPECT_EQ(manager.jexLibraryPath, downloadFolder() + c.expected);
  }
}

// Catches: a marker whose library is a link out of the download folder taken as the library.
TEST_F(JexChoice, MarkedLibraryMustResolveInsideTheDownloadFolder) {
  const std::string outside = (scratch / "outside" / "TovinJex.dylib").string();
  place("v1", outside, "maker");
  using trelltest::package_service::ZipEntry;
  const std::string zip = (scratch / "escape.zip").string();
  ASSERT_TRUE(
      trelltest::package_service::buildZip(zip, {{"jex/", 040755, ""},
                                                 {"jex/TovinJex.jexx", 0100644, "marker"},
                                                 {"jex/TovinJex.dylib", 0120777, outside}}));
  ASSERT_TRUE(service->publish("ZIP", "jex.zip", trelltest::readAll(zip), 64 * 1024));
  parseList("2.0.0.7");
  int status = -1;
  ASSERT_TRUE(manager.compareAndDownloadJex(status));
  // The link arrived as sent; only where the marker points is refused.
  ASSERT_TRUE(fs::is_symlink(downloadFolder() + "/jex/TovinJex.dylib"));
  EXPECT_EQ(manager.jexLibraryPath, downloadFolder() + "/TovinJex.dylib");
}

// Catches: an absolute manifest URL prefixed with the cdn, or a relative one used bare.
TEST_F(JexChoice, AbsoluteManifestUrlIsUsedUnchanged) {
  ASSERT_TRUE(
      service->publishJexPackage(librarytest::pki(), librarytest::standin("v2"), "maker", 1));
  parseList("2.0.0.7", service->manifestUrl());
  int status = -1;
  ASSERT_TRUE(manager.compareAndDownloadJex(status));
  EXPECT_TRUE(fs::exists(downloadFolder() + "/jex/TovinJex.dylib"));
}

// Catches: a failed download that loses the installed copy, or reports success; an out status
// left unset.
TEST_F(JexChoice, FailedDownloadFallsBackOnTheInstalledCopy) {
  // No package published: the manifest answers 404.
  place("v1", installedPath(), "maker");
  parseList("2.0.0.7");
  int status = -1;
  EXPECT_FALSE(manager.compareAndDownloadJex(status));
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_EQ(manager.jexLibraryPath, downloadFolder() + "/TovinJex.dylib");
  EXPECT_EQ(trelltest::readAll(manager.jexLibraryPath),
            trelltest::readAll(librarytest::standin("v1")));
  EXPECT_EQ(session.workflowState.load(), ValidateJex);

  fs::remove_all(librarytest::desktopCommon());
  session.workflowState = DownloadJex;
  status = -1;
  EXPECT_FALSE(manager.compareAndDownloadJex(status));
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_EQ(session.workflowState.load(), DownloadJex);
  EXPECT_FALSE(fs::exists(downloadFolder() + "/TovinJex.dylib"));
}

// Catches: a signature that could not be put beside the installed copy ignored, so that the
// signer step later refuses the library as unsigned (42) instead of the failed copy (43).
TEST_F(JexChoice, SignatureNotCopiedInTheFallbackEndsTheStep) {
  using trelltest::package_service::ZipEntry;
  struct Case {
    const char* name;
    bool fifoSignature;  // the installed signature is no file that can be copied
    bool leftover;       // the failed package left a folder under the signature's name
  } cases[] = {{"signature not a file", true, false}, {"folder left in its place", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(librarytest::desktopCommon());
    place("v1", installedPath(), "maker");
    if (c.fifoSignature) {
      fs::remove(installedPath() + ".p7s");
      ASSERT_EQ(mkfifo((installedPath() + ".p7s").c_str(), 0600), 0);
    }
    if (c.leftover) {
      // Extraction stops at the entry that would land outside the folder.
      const std::string zip = (scratch / "leftover.zip").string();
      ASSERT_TRUE(
          trelltest::package_service::buildZip(zip, {{"TovinJex.dylib.p7s/", 040755, ""},
                                                     {"TovinJex.dylib.p7s/part", 0100644, "x"},
                                                     {"../outside", 0100644, "x"}}));
      ASSERT_TRUE(service->publish("ZIP", "jex.zip", trelltest::readAll(zip), 64 * 1024));
    }
    parseList("2.0.0.7");
    session.workflowState = DownloadJex;
    int status = -1;
    EXPECT_FALSE(manager.compareAndDownloadJex(status));
    if (c.leftover) {
      ASSERT_TRUE(fs::is_directory(downloadFolder() + "/TovinJex.dylib.p7s"));
    }
    EXPECT_NE(status, 0);
    // The step ends here (with 43 raised); the signer step never sees a library whose
    // signature went missing on the way.
    EXPECT_EQ(session.workflowState.load(), DownloadJex);
  }
}

// Catches: a refused package download left to run again on every pass with no status.
TEST_F(JexChoice, RefusedDownloadFailsWith201) {
  place("v1", installedPath(), "maker");
  parseList("2.0.0.7", "");
  // A manifest URL the package download refuses at init: empty.
  AppXml app;
  app.selfVersion = "2.0.0.7";
  app.manifestUrl = "";
  librarytest::writeText(session.tempPath + "/applications.xml", app.xml());
  ASSERT_TRUE(manager.parseApplicationsXml(session.tempPath + "/applications.xml"));
  int status = -1;
  EXPECT_FALSE(manager.compareAndDownloadJex(status));
  EXPECT_EQ(status, 201);
  EXPECT_EQ(getJexStatusName(status), "JEX_STATUS_DOWNLOAD_ERROR");
}

// Catches: a served library accepted although its own version is not the one the list offered:
// an older one under a newer claim, and a newer one (the rule weakened to "only older than the
// claim is refused" lets a library the service never named be loaded as root).
TEST_F(JexChoice, ServedLibraryMustBeTheVersionTheListOffers) {
  struct Case {
    const char* name;
    const char* served;
    const char* claim;
    int expected;
  } cases[] = {{"newer than offered", "v2", "1.0.0.5", 72},
               {"older than offered", "v1", "2.0.0.7", 72},
               {"as offered", "v2", "2.0.0.7", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JexHelperInterface::getInstance()->unload();
    fs::remove(librarytest::loadsFile());
    ASSERT_TRUE(
        service->publishJexPackage(librarytest::pki(), librarytest::standin(c.served), "maker", 1));
    parseList(c.claim);
    int status = -1;
    ASSERT_TRUE(manager.compareAndDownloadJex(status));
    ASSERT_EQ(manager.jexLibraryPath, downloadFolder() + "/jex/TovinJex.dylib");
    EXPECT_EQ(manager.validateJexLibrary(), c.expected);
    if (c.expected == 0) {
      EXPECT_TRUE(manager.loadJexLibrary());
      EXPECT_EQ(loadCount(), 1);
    } else {
      EXPECT_EQ(session.workflowState.load(), ValidateJex);
      EXPECT_EQ(loadCount(), 0);
    }
  }
}

// Catches: an installed library whose signature was lost (emptied by a crash during its own
// install) ending every run with 42 instead of fetching the offered library again; and, once
// it is fetched, a library older than the installed one accepted because it is the one offered.
TEST_F(JexChoice, DamagedInstalledSignatureFetchesTheOfferedLibraryAndNoDowngrade) {
  struct Case {
    const char* name;
    const char* served;
    const char* claim;
    int expected;
  } cases[] = {{"offered again", "v2", "2.0.0.7", 0}, {"older offered", "v1", "1.0.0.5", 72}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JexHelperInterface::getInstance()->unload();
    fs::remove(librarytest::loadsFile());
    place("v2", installedPath(), "maker");
    ASSERT_EQ(truncate((installedPath() + ".p7s").c_str(), 0), 0);
    ASSERT_TRUE(
        service->publishJexPackage(librarytest::pki(), librarytest::standin(c.served), "maker", 1));
    const size_t before = packageRequests();
    parseList(c.claim);
    int status = -1;
    ASSERT_TRUE(manager.compareAndDownloadJex(status));
    EXPECT_GT(packageRequests(), before) << "the damaged installed copy was used";
    EXPECT_EQ(manager.jexLibraryPath, downloadFolder() + "/jex/TovinJex.dylib");
    EXPECT_EQ(manager.validateJexLibrary(), c.expected);
    if (c.expected == 0) {
      ASSERT_TRUE(manager.loadJexLibrary());
      EXPECT_EQ(trelltest::readAll(librarytest::loadsFile()).substr(0, 7), "2.0.0.7");
    }
    EXPECT_EQ(loadCount(), c.expected == 0 ? 1 : 0);
  }
}

// A small tmpfs over the run's temporary folder, filled to leave about `freeBytes`.
class FullTemporaryFolder {
 public:
  FullTemporaryFolder(const std::string& folder, size_t freeBytes) : path(folder) {
    mounted = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0;
    if (!mounted) {
      why = std::strerror(errno);
      return;
    }
    struct statvfs st;
    const int fd = ::open((path + "/.filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    filled = statvfs(path.c_str(), &st) == 0 && fd >= 0 &&
             posix_fallocate(fd, 0,
                             static_cast<off_t>(static_cast<uint64_t>(st.f_bavail) * st.f_frsize -
                                                freeBytes)) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~FullTemporaryFolder() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  FullTemporaryFolder(const FullTemporaryFolder&) = delete;
  FullTemporaryFolder& operator=(const FullTemporaryFolder&) = delete;

  std::string path;
  bool mounted = false;
  bool filled = false;
  std::string why;
};

// Catches: a full disk met by the library step reported as a download failure (201) or as an
// unsigned library (42): the package's download and the library's private copy for its
// signature check each end with 208.
TEST_F(JexChoice, FullDiskEndsTheLibraryStepWith208) {
  if (geteuid() != 0) GTEST_SKIP() << "tmpfs mount not permitted: not root";
  ASSERT_TRUE(service->publishJexPackage(librarytest::pki(), librarytest::standin("v2"), "maker", 1,
                                         "jex", 2 << 20));
  parseList("2.0.0.7");
  {
    FullTemporaryFolder volume(session.tempPath, 256 << 10);
    if (!volume.mounted) GTEST_SKIP() << "tmpfs mount not permitted: " << volume.why;
    ASSERT_TRUE(volume.filled);
    int status = -1;
    EXPECT_FALSE(manager.compareAndDownloadJex(status));
    EXPECT_EQ(status, 208);
  }
  const std::string library = (scratch / "lib" / "TovinJex.dylib").string();
  place("v2", library, "maker");
  FullTemporaryFolder volume(session.tempPath, 8 << 10);
  ASSERT_TRUE(volume.mounted);
  ASSERT_TRUE(volume.filled);
  manager.jexLibraryPath = library;
  session.workflowState = ValidateJex;
  EXPECT_EQ(manager.validateJexLibrary(), 208);
  EXPECT_EQ(session.workflowState.load(), ValidateJex);
  EXPECT_EQ(loadCount(), 0);
}

// Makes every fallocate(2) of this process answer ENOSPC, as the kernel does on a full disk; the
// engine reserves the room of each segment of the library's package with it. A seccomp filter:
// no mount, no privilege.
bool reservationsMeetAFullDisk() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSPC & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Catches, on a machine without tmpfs mounts too: a full disk met by the library package's
// download reported as a download failure (201). The step runs in a child whose every disk
// reservation meets a full disk.
TEST_F(JexChoice, FullDiskAtTheDownloadEndsWith208WithoutAMount) {
  // Large enough to come in segments, each reserved as it arrives.
  ASSERT_TRUE(service->publishJexPackage(librarytest::pki(), librarytest::standin("v2"), "maker", 1,
                                         "jex", 2 << 20));
  parseList("2.0.0.7");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!reservationsMeetAFullDisk()) _exit(99);
    int status = -1;
    const bool ok = manager.compareAndDownloadJex(status);
    _exit(ok ? 0 : status & 0xff);
  }
  int waited = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (waitpid(child, &waited, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &waited, 0);
      FAIL() << "the library step did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(waited)) << "ended by signal " << WTERMSIG(waited);
  if (WEXITSTATUS(waited) == 99) GTEST_SKIP() << "seccomp filters not permitted here";
  EXPECT_EQ(WEXITSTATUS(waited), 208);
  EXPECT_EQ(loadCount(), 0);
}

// A newer package behind a proxy that wants credentials nobody gives.
class JexProxy : public JexChoice {
 protected:
  void SetUp() override {
    JexChoice::SetUp();
    if (HasFatalFailure()) return;
    proxy = std::make_unique<trelltest::TinyProxy>("jexuser", "jexpass");
    ASSERT_TRUE(proxy->ok()) << proxy->error();
    setenv("http_proxy", proxy->url().c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    ASSERT_TRUE(
        service->publishJexPackage(librarytest::pki(), librarytest::standin("v2"), "maker", 1));
    parseList("2.0.0.7");
  }
  void TearDown() override {
    unsetenv("http_proxy");
    proxy.reset();
    JexChoice::TearDown();
  }
  std::unique_ptr<trelltest::TinyProxy> proxy;
};

// Catches: an update-mode failure nobody answers that waits forever, or maps wrongly.
TEST_F(JexProxy, UnansweredProxyRefusalFailsWith212) {
  for (int mode : {InstallMode::Update, InstallMode::Legacy}) {
    SCOPED_TRACE(mode);
    session.installMode = mode;
    session.jexCallbackAction = kJexActionNone;
    int status = -1;
    EXPECT_FALSE(manager.compareAndDownloadJex(status));
    EXPECT_EQ(status, 212);
    EXPECT_EQ(getJexStatusName(status), "JEX_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED");
  }
}

// Catches: an update-mode Cancel during the pause that does not end the run.
TEST_F(JexProxy, UpdateModeCancelDuringThePauseTerminates) {
  session.installMode = InstallMode::Update;
  session.jexCallbackAction = kJexActionCancel;
  int status = -1;
  EXPECT_FALSE(manager.compareAndDownloadJex(status));
  EXPECT_EQ(status, 215);
  EXPECT_EQ(session.workflowState.load(), Terminate);
}

class JexSignature : public LibraryTest {};

// Catches: a library of the maker's older than the installed one accepted because it is signed
// (the signature says who made it, not which one it is).
TEST_F(JexSignature, OlderThanTheInstalledLibraryIsRefused) {
  place("v2", installedPath(), "maker");
  const std::string path = session.tempPath + "/NbxQar/TovinJex.dylib";
  for (const char* variant : {"v1", "v2"}) {
    SCOPED_TRACE(variant);
    place(variant, path, "maker");
    manager.jexLibraryPath = path;
    session.workflowState = ValidateJex;
    const bool older = std::string(variant) == "v1";
    EXPECT_EQ(manager.validateJexLibrary(), older ? 72 : 0);
    EXPECT_EQ(session.workflowState.load(), older ? ValidateJex : LoadJex);
  }
  EXPECT_EQ(loadCount(), 0);
}

// Catches: a library loaded whatever signed it, a non-maker chain taken for unreadable (or the
// reverse), or a refused library loaded anyway.
TEST_F(JexSignature, OnlyTheMakersLibraryIsLoaded) {
  struct Case {
    const char* name;
    std::string signer;  // "" unsigned
    bool tamper;
    int expected;
  } cases[] = {
      {"maker", "maker", false, 0},        {"trusted non-maker", "other", false, 72},
      {"outsider", "outsider", false, 42}, {"unsigned", "", false, 42},
      {"tampered", "maker", true, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JexHelperInterface::getInstance()->unload();
    fs::remove(librarytest::loadsFile());
    const std::string path = session.tempPath + "/NbxQar/TovinJex.dylib";
    place("v2", path, c.signer);
    if (c.tamper) std::ofstream(path, std::ios::app) << "x";
    manager.jexLibraryPath = path;
    session.workflowState = ValidateJex;
    EXPECT_EQ(manager.validateJexLibrary(), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(session.workflowState.load(), ValidateJex);
      EXPECT_EQ(loadCount(), 0);
      continue;
    }
    EXPECT_EQ(session.workflowState.load(), LoadJex);
    // What is loaded is the checked copy in the run's private folder.
    EXPECT_NE(manager.jexLibraryPath, path);
    struct stat st;
    ASSERT_EQ(stat(fs::path(manager.jexLibraryPath).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // Swapping the original after the check changes nothing.
    place("v1", path, "");
    ASSERT_TRUE(manager.loadJexLibrary());
    EXPECT_EQ(loadCount(), 1);
    EXPECT_EQ(trelltest::readAll(librarytest::loadsFile()).substr(0, 7), "2.0.0.7");
    auto* jex = JexHelperInterface::getInstance();
    EXPECT_NE(jex->jex_startWorkflow, nullptr);
    EXPECT_NE(jex->jex_getInstallStatus, nullptr);
    EXPECT_NE(jex->jex_freeString, nullptr);
    EXPECT_NE(jex->jex_getInstalledPackagesInfo, nullptr);
  }
}

// Catches: a copy for the check made through a link at the source (whose target may change
// after the check), or a FIFO in the signature's place waited on for ever.
TEST_F(JexSignature, SourceThatIsNoRegularFileIsRefused) {
  const std::string real = session.tempPath + "/real/TovinJex.dylib";
  place("v2", real, "maker");
  const std::string path = session.tempPath + "/lib/TovinJex.dylib";
  struct Case {
    const char* name;
    bool linkedLibrary;
  } cases[] = {{"library is a link", true}, {"signature is a FIFO", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(session.tempPath + "/lib");
    fs::create_directories(session.tempPath + "/lib");
    if (c.linkedLibrary) {
      fs::create_symlink(real, path);
      fs::copy_file(real + ".p7s", path + ".p7s");
    } else {
      fs::copy_file(real, path);
      ASSERT_EQ(mkfifo((path + ".p7s").c_str(), 0600), 0);
    }
    manager.jexLibraryPath = path;
    session.workflowState = ValidateJex;
    auto result = std::async(std::launch::async, [this] { return manager.validateJexLibrary(); });
    if (result.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
      ADD_FAILURE() << "the check waits on the FIFO";
      // A writer that comes and goes lets the blocked reader on.
      const int fd = open((path + ".p7s").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
    EXPECT_EQ(result.get(), 42);
    EXPECT_EQ(session.workflowState.load(), ValidateJex);
    EXPECT_EQ(loadCount(), 0);
  }
}

// Catches: the media copy or the traced-process copy loaded without a signer check.
TEST_F(JexSignature, MediaAndTracedCopiesAreCheckedBeforeLoading) {
  const std::string media = (scratch / "media" / "resources" / "TovinJex.dylib").string();
  const std::string traced = (scratch / "Core" / "TovinJex.dylib").string();
  struct Case {
    const char* name;
    bool tracedRun;
    std::string signer;
    bool loads;
  } cases[] = {{"media signed", false, "maker", true},
               {"media unsigned", false, "", false},
               {"media other", false, "other", false},
               {"traced signed", true, "maker", true},
               {"traced outsider", true, "outsider", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JexHelperInterface::getInstance()->unload();
    fs::remove(librarytest::loadsFile());
    place("v2", c.tracedRun ? traced : media, c.signer);
    session.installMode = c.tracedRun ? InstallMode::Legacy : InstallMode::Esd;
    const bool tracedRun = c.tracedRun;
    manager.libraryEnvironment.isTraced = [tracedRun] { return tracedRun; };
    manager.jexLibraryPath = "";
    EXPECT_EQ(manager.loadJexLibrary(), c.loads);
    EXPECT_EQ(loadCount(), c.loads ? 1 : 0);
    fs::remove(media);
    fs::remove(traced);
  }
}

class TracedRun : public ServiceLibraryTest {};

// Catches: the copy a traced run loads (beside the bundle's folder, for a debugger) taken with
// fewer rules than every other path: one another user placed, or an older one of the maker's
// than the version the service offered.
TEST_F(TracedRun, LoadsOnlyTheOfferedVersionThatRootOrTheBundlesOwnerPlaced) {
  const fs::path core = scratch / "Core";
  const std::string traced = (core / "TovinJex.dylib").string();
  struct Case {
    const char* name;
    const char* variant;
    uid_t folderOwner;
    bool loads;
  } cases[] = {{"the offered version placed by root", "v2", 0, true},
               {"the offered version in a folder of another user's", "v2", 65534, false},
               {"an older version than the one offered", "v1", 0, false}};
  ASSERT_TRUE(
      service->publishJexPackage(librarytest::pki(), librarytest::standin("v2"), "maker", 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JexHelperInterface::getInstance()->unload();
    fs::remove(librarytest::loadsFile());
    // Nothing installed yet: the run downloads the 2.0.0.7 the list offers.
    fs::remove_all(librarytest::desktopCommon());
    parseList("2.0.0.7");
    int status = -1;
    ASSERT_TRUE(manager.compareAndDownloadJex(status));
    place(c.variant, traced, "maker");
    ASSERT_EQ(chown(core.c_str(), c.folderOwner, c.folderOwner), 0);
    session.installMode = InstallMode::Legacy;
    manager.libraryEnvironment.isTraced = [] { return true; };
    EXPECT_EQ(manager.loadJexLibrary(), c.loads);
    EXPECT_EQ(loadCount(), c.loads ? 1 : 0);
    fs::remove_all(core);
  }
}

// Catches: a traced run with nothing at the debugger's path blamed on others ("ignored: others
// may have placed it") instead of said to be missing.
TEST_F(TracedRun, AMissingCopyIsSaidToBeMissing) {
  qartest::QarLogCapture log;
  const std::string traced = (scratch / "Core" / "TovinJex.dylib").string();
  fs::remove_all(scratch / "Core");
  session.installMode = InstallMode::Legacy;
  manager.libraryEnvironment.isTraced = [] { return true; };
  EXPECT_FALSE(manager.loadJexLibrary());
  EXPECT_EQ(loadCount(), 0);
  EXPECT_TRUE(log.has("Jex doesn't exist at path " + traced));
  EXPECT_EQ(log.count("Jex at path " + traced + " ignored: others may have placed it"), 0);
}

// Catches: a binding that accepts a library missing one of its four entry points.
TEST_F(JexSignature, EveryBoundEntryPointIsRequired) {
  struct Case {
    const char* variant;
    bool loads;
  } cases[] = {{"no_startWorkflow", false},    {"no_getInstalledPackagesInfo", false},
               {"no_getInstallStatus", false}, {"no_freeString", false},
               {"no_createLibraryRef", true},  {"no_freeLiraryRef", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    JexHelperInterface::getInstance()->unload();
    const std::string path = session.tempPath + "/lib/TovinJex.dylib";
    place(c.variant, path, "maker");
    manager.jexLibraryPath = path;
    ASSERT_EQ(manager.validateJexLibrary(), 0);
    EXPECT_EQ(manager.loadJexLibrary(), c.loads);
  }
}

// Catches: a status without a name shown as nothing, or a named one shown as a number.
TEST(JexStatusName, NamesOrDecimalText) {
  EXPECT_EQ(getJexStatusName(201), "JEX_STATUS_DOWNLOAD_ERROR");
  EXPECT_EQ(getJexStatusName(212), "JEX_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED");
  EXPECT_EQ(getJexStatusName(-77), "-77");
  EXPECT_EQ(getJexStatusName(100000), "100000");
}

}  // namespace

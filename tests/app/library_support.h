// Shared set-up of the applications-list and library tests: a session and workflow manager
// driven directly (no init), a bundle folder holding the signer tool and its trust store, a
// throw-away signing authority, and the stand-in install-manager libraries.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/jex_helper_interface.h"
#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"
#include "platform/root_prefix.h"
#include "tests/servers/package_service/package_service.h"
#include "tests/support/test_files.h"
#include "tests/trellutils/signing_fixture.h"

namespace librarytest {

namespace fs = std::filesystem;

inline std::string binaryDir() {
  const char* bin = std::getenv("TRELL_BINARY_DIR");
  return bin ? bin : ".";
}

// A built stand-in library: "v1" (1.0.0.5), "v2" (2.0.0.7), "no_<entry point>" (2.0.0.7).
inline std::string standin(const std::string& variant) {
  return binaryDir() + "/tests/standins/jex/jex_standin_" + variant + ".so";
}

inline bool copyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  fs::remove(to, ec);
  return fs::copy_file(from, to, ec) && !ec;
}

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every line the stand-ins' load marker holds: one per load, "<version> <pid>".
inline std::string loadsFile() { return platform::underRoot("/tmp/jex-standin-loads.txt"); }
inline int loadCount() {
  std::ifstream in(loadsFile());
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The installed library's folder below the root prefix.
inline std::string desktopCommon() {
  return platform::underRoot("/var/lib/Tovin/Tovin Desktop Common");
}

struct AppXml {
  std::string cdnSecure;  // "" leaves the cdn element out
  std::string selfVersion = "2.0.0.7";
  std::string manifestUrl = "/pkg/manifest.xml";
  std::string hxaVersion = "3.1.0.4";
  std::string script;  // the stand-in's script, inside the desktop app's element

  std::string xml() const {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<applications>";
    if (!cdnSecure.empty()) x += "<cdn><secure>" + cdnSecure + "</secure></cdn>";
    x += "<application><name>NbxQar</name><packageSets><packageSet><packages><package><version>" +
         selfVersion + "</version><manifestUrl>" + manifestUrl +
         "</manifestUrl></package></packages></packageSet></packageSets></application>";
    x += "<application><name>Nimbrel</name><version>" + hxaVersion + "</version>" + script +
         "</application>";
    return x + "</applications>\n";
  }
};

// One shared authority for the whole test binary: making it runs openssl a dozen times.
inline const trelltest::Pki& pki() {
  static trelltest::Pki* shared = [] {
    auto* p = new trelltest::Pki(trelltest::freshScratch("/tmp", "library-pki"));
    // A trusted signer that is not the maker.
    if (p->ok)
      p->ok =
          p->issue("other", "Developer ID Application: Someone Else (OTHER)", "inter", "code.ext");
    return p;
  }();
  return *shared;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki().ok);
    scratch = trelltest::freshScratch("/tmp", "library-test");
    fs::remove_all(desktopCommon());
    fs::create_directories(fs::path(loadsFile()).parent_path());
    fs::remove(loadsFile());
    bundle = (scratch / "media" / "Qar.app").string();
    tool = bundle + "/Contents/MacOS/trell-codesign";
    ASSERT_TRUE(copyFile(binaryDir() + "/tools/trell-codesign", tool));
    fs::permissions(tool, fs::perms::owner_all);
    ASSERT_TRUE(
        copyFile(pki().trustStore().string(), bundle + "/Contents/Resources/trust-store.pem"));
    session.tempPath = (scratch / "run").string();
    fs::create_directories(session.tempPath);
    fs::permissions(session.tempPath, fs::perms::owner_all);
    manager.sessionRecord = &session;
    manager.libraryEnvironment.bundlePath = bundle;
    manager.libraryEnvironment.signerToolPath = tool;
    manager.libraryEnvironment.isTraced = [] { return false; };
  }

  void TearDown() override { JexHelperInterface::getInstance()->unload(); }

  // Places a stand-in as "TovinJex.dylib" at `path`, signed by `signer` ("" for none).
  void place(const std::string& variant, const std::string& path, const std::string& signer) {
    ASSERT_TRUE(copyFile(standin(variant), path)) << standin(variant);
    std::error_code ec;
    fs::remove(path + ".p7s", ec);
    if (!signer.empty()) {
      ASSERT_TRUE(pki().sign(path, signer));
    }
  }
  std::string installedPath() const { return desktopCommon() + "/Core/TovinJex.dylib"; }
  std::string downloadFolder() const { return session.tempPath + "/NbxQar"; }

  fs::path scratch;
  std::string bundle;
  std::string tool;
  QarSessionProxy session;
  WorkflowManager manager;
};

// A library test with the package-service stand-in serving from the scratch folder.
class ServiceLibraryTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(scratch / "www");
    service =
        std::make_unique<trelltest::package_service::PackageService>((scratch / "www").string());
    ASSERT_TRUE(service->ok()) << service->error();
  }

  // Parses an applications list naming `selfVersion` whose manifest lies on the service.
  void parseList(const std::string& selfVersion, const std::string& manifestUrl = "") {
    AppXml app;
    app.cdnSecure = service->origin();
    app.selfVersion = selfVersion;
    if (!manifestUrl.empty()) app.manifestUrl = manifestUrl;
    const std::string path = session.tempPath + "/applications.xml";
    writeText(path, app.xml());
    ASSERT_TRUE(manager.parseApplicationsXml(path));
  }

  std::unique_ptr<trelltest::package_service::PackageService> service;
};

}  // namespace librarytest

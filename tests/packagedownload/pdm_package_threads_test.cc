// A package run destroyed while its manager thread is in any of its states: destroy returns
// within a bound, and neither the work folder nor a mount nor a thread is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "packagedownload/package_download.h"
#include "packagedownload/pdm_instance.h"
#include "platform/root_prefix.h"
#include "tests/packagedownload/pdm_support.h"
#include "tests/servers/package_service/package_service.h"

namespace fs = std::filesystem;
namespace pdm = tovin::PackageDownloadManager;
namespace ps = trelltest::package_service;

namespace {

std::set<std::string> workFolders() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(platform::underRoot("/tmp"), ec)) {
    names.insert(e.path().filename());
  }
  return names;
}

// Catches: a destroy that hangs on a manager thread in the middle of a download or an
// extraction, or that leaves the work folder, a mount or threads behind.
TEST(PdmPackageThreads, DestroyAtAnyPointOfAPackageRun) {
  pdmtest::TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  fs::create_directories(scratch.file("www"));
  ps::PackageService service(scratch.file("www"));
  ASSERT_TRUE(service.ok()) << service.error();
  std::vector<ps::ZipEntry> entries = {{"big.bin", 0100644, pdmtest::randomBytes(400000, 5)},
                                       {"dir/", 040755, ""},
                                       {"dir/small", 0100600, "small"}};
  ASSERT_TRUE(ps::buildZip(scratch.file("package.zip"), entries));
  ASSERT_TRUE(service.publish("ZIP", "package.zip", trelltest::readAll(scratch.file("package.zip")),
                              32 * 1024));
  // The asset comes at a limited rate, so that many destroys land during its download.
  ps::AssetNode node = service.node;
  node.assetPath = service.files().baseUrl() + "/slow/pkg/package.zip";
  ASSERT_TRUE(service.publishManifest({node}));

  const auto before = workFolders();
  const std::set<std::string> threadsBefore = pdmtest::settledThreadIds();
  std::mt19937 random(20261212);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string out = scratch.file("out" + std::to_string(round));
    pdm::PdmInitParams p;
    p.initData.operationType = pdm::ManifestPackage;
    p.initData.initiatorUrl = service.manifestUrl();
    p.initData.operationLocation = out;
    p.initData.validateSignature = 0;
    p.preferences.connectionCount = 2;
    pdm::PdmInstance* h = nullptr;
    pdm::createPdmInstance(&h);
    ASSERT_EQ(pdm::initPdmInstance(&h, p), 0);
    ASSERT_EQ(pdm::startPdm(&h), 0);
    // From before the first step to well into the asset download.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    const auto began = std::chrono::steady_clock::now();
    pdm::destroyPdmInstance(&h);
    // A hang, not a starved machine, takes a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(workFolders(), before);
  }
  EXPECT_TRUE(pdmtest::waitUntil([&] { return pdmtest::noThreadSince(threadsBefore); }))
      << pdmtest::threadCount() << " threads, " << threadsBefore.size() << " before";
  EXPECT_EQ(trelltest::readAll("/proc/self/mountinfo").find(platform::underRoot("/tmp")),
            std::string::npos);
}

}  // namespace

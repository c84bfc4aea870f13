// The library download while other threads act: the run is stopped, or the user answers a
// paused download from another thread.
#include <future>
#include <thread>

#include "tests/app/library_support.h"

namespace {

using librarytest::AppXml;
using librarytest::ServiceLibraryTest;
using trelltest::package_service::PackageService;
namespace fs = std::filesystem;

class JexDownloadThreads : public ServiceLibraryTest {
 protected:
  void TearDown() override {
    unsetenv("http_proxy");
    ServiceLibraryTest::TearDown();
  }
};

// Catches: a stopped run whose library download goes on (the stop waits forever).
TEST_F(JexDownloadThreads, StoppedRunCancelsTheDownload) {
  trelltest::ScriptedServer stall;
  ASSERT_TRUE(stall.ok());
  // A manifest that trickles in: the download is busy, not finished, when the run stops.
  trelltest::ScriptedResponse slow;
  slow.bodySize = 50 * 1000 * 1000;
  slow.rate = 2000;
  stall.script({slow});
  parseList("2.0.0.7", stall.baseUrl() + "/manifest.xml");
  manager.running = true;
  int status = -1;
  auto run = std::async(std::launch::async, [&] { return manager.compareAndDownloadJex(status); });
  ASSERT_TRUE(stall.waitForRequests(1, 60000));
  manager.running = false;
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(status, 215);
}

// Catches: an update-mode pause that ends the download while the user is asked, a Retry that
// does not carry the new proxy credentials, or a Cancel lost to the Retry's clearing.
TEST_F(JexDownloadThreads, UpdateModePauseWaitsAndRetryResumesWithCredentials) {
  trelltest::TinyProxy proxy("jexuser", "jexpass");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  setenv("http_proxy", proxy.url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  ASSERT_TRUE(
      service->publishJexPackage(librarytest::pki(), librarytest::standin("v2"), "maker", 1));
  parseList("2.0.0.7");
  session.installMode = InstallMode::Update;
  session.jexCallbackAction = kJexActionWaitForUser;
  int status = -1;
  auto run = std::async(std::launch::async, [&] { return manager.compareAndDownloadJex(status); });
  // The proxy refused the first request: the download pauses and waits for the answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (proxy.logLines().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(proxy.logLines().empty());
  // Nothing shows the poll has seen the pause: a few of its rounds, even on a starved machine.
  EXPECT_EQ(run.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  session.setProxyCredentials("jexuser", "jexpass");
  session.jexCallbackAction = kJexActionRetry;
  ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(session.jexCallbackAction.load(), kJexActionNone);
  EXPECT_TRUE(fs::exists(downloadFolder() + "/jex/TovinJex.dylib"));
}

}  // namespace

// The session record's initialisation and teardown.
#include "app/qar_session_proxy.h"

#include <gtest/gtest.h>

#include "app/qar_types.h"
#include "qar_test_support.h"

namespace fs = std::filesystem;

// Starts a session record, lets it go out of scope and then looks on the disk for what its
// destructor removed. Here init returns false for want of a dictionary but has already made the
// run's folder and set tempPath, so teardown can be tested on a session that failed to start.
// destroySession gives such a session an install mode and a list file, inside or outside that
// folder, and the table says whether the file outlives it.
TEST(QarSessionProxy, InitFailsWithoutDictionaryButMakesItsFolder) {
  // The test program sits in no bundle: no dictionary can be found beside it.
  std::string temp;
  {
    QarSessionProxy s;
    EXPECT_FALSE(s.init()) << "a session without a dictionary must not start";
    temp = s.tempPath;
    EXPECT_FALSE(temp.empty());
    EXPECT_TRUE(fs::is_directory(temp));
    EXPECT_NE(s.helperBridge, nullptr);
  }
  EXPECT_FALSE(fs::exists(temp)) << "the destructor left the run's temporary folder";
}

namespace {

struct Teardown {
  std::string temp;
  std::string xml;
};

Teardown destroySession(int mode, bool xmlInside) {
  Teardown t;
  fs::path outside = qartest::scratch("media");
  QarSessionProxy s;
  s.init();
  t.temp = s.tempPath;
  t.xml = xmlInside ? s.tempPath + "/applications.xml" : (outside / "ApplicationInfo.xml").string();
  qartest::writeFile(t.xml, "<x/>");
  s.applicationXmlPath = t.xml;
  s.installMode = mode;
  // Both paths were copied into t because s is destroyed on return, so the caller sees the disk as
  // the destructor left it.
  return t;
}

}  // namespace

TEST(QarSessionProxy, DestructorDeletesOnlyOwnDownloads) {
  struct Case {
    int mode;
    bool inside;
    bool kept;
    const char* fault;
  } cases[] = {
      {InstallMode::Legacy, true, false, "the downloaded list of a legacy run stays"},
      {InstallMode::Update, true, false, "the downloaded list of an update run stays"},
      {InstallMode::Esd, false, true, "the media's list of an ESD run was deleted"},
      {InstallMode::ProductMedia, false, true, "the media's list was deleted"},
      {InstallMode::Legacy, false, true, "a list named by an option outside the run was deleted"},
      {InstallMode::Repair, false, true, "a repair run deleted a file it did not download"},
  };
  for (const auto& c : cases) {
    Teardown t = destroySession(c.mode, c.inside);
    EXPECT_EQ(fs::exists(t.xml), c.kept) << c.fault;
    EXPECT_FALSE(fs::exists(t.temp));
  }
}

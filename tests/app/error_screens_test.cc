// The error screens over a recording window, in English (no dictionary: every key shows its
// default text).
#include "app/error_screens.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "dictionary/dictionary.h"
#include "recording_view.h"

namespace {

using Calls = std::vector<std::string>;

const std::string kDvx =
    "There seems to be a problem with the downloaded file(s). For troubleshooting tips, please "
    "visit our customer support page.";
const std::string kAccess =
    "Installer was unable to access a critical file/directory. Please try installing again.";
const std::string kDefault = "Nimbrel desktop failed to install.";
const std::string kDownload =
    "There seems to be a problem with the download process. For troubleshooting tips, please "
    "visit our customer support page.";

std::string suffix(int code) { return " (Error code: " + std::to_string(code) + ")"; }

std::string keyName(int code) {
  std::string key = errorScreenMessage(code).key;
  return key.substr(8, key.find('=') - 8);
}

class ErrorScreens : public ::testing::Test {
 protected:
  Calls show(int code, bool retryable, bool enableRetry) {
    session.lastInstallStatus = code;
    showErrorScreenOn(session, view, "10.9.0", retryable, enableRetry);
    return view.take();
  }
  QarSessionProxy session;
  RecordingView view;
};

}  // namespace

// Every code lands on its table row; codes without one fall to the default row.
TEST_F(ErrorScreens, CodeRangesToKeys) {
  struct Range {
    int from, to;
    const char* key;
  } ranges[] = {
      {-5, -1, "KivInstallFailedHxaq"},
      {1, 3, "KivInstallFailedHxaq"},
      {4, 4, "DvxFailed"},
      {5, 20, "KivInstallFailedHxaq"},
      {21, 21, "OSReqNotMet"},
      {22, 22, "VolumeCaseSensitive"},
      {23, 23, "ErrorDiskSpace"},
      {24, 24, "AdminError"},
      {25, 40, "KivInstallFailedHxaq"},
      {41, 42, "FileAccessErrorInstall"},
      {43, 43, "FileCopyErrorInstall"},
      {44, 44, "FileCreateErrorInstall"},
      {45, 49, "FileAccessErrorInstall"},
      {50, 70, "KivInstallFailedHxaq"},
      {71, 71, "NetworkLocationError"},
      {72, 73, "DvxFailed"},
      {74, 80, "KivInstallFailedHxaq"},
      {81, 81, "AnotherMSIRunning"},
      {82, 83, "WaitOrCloseOtherInstances"},
      {84, 85, "WaitOrCloseOtherInstancesNotifier"},
      {86, 86, "WaitOrCloseOtherInstancesHxaq"},
      {87, 87, "AnotherMSIRunning"},
      {88, 88, "TovinDetecPluginLoaded"},
      {89, 200, "KivInstallFailedHxaq"},
      {201, 201, "ErrorDownloadError"},
      {202, 202, "ZSJexExtractionError"},
      {203, 203, "DvxFailed"},
      {204, 204, "FileAccessError"},
      {205, 205, "DvxFailed"},
      {207, 207, "DownloadServerErr"},
      {208, 208, "DownloadDiskSpaceErr"},
      {209, 209, "DownloadPermisionErr"},
      {210, 211, "ErrorDownloadError"},
      {212, 212, "DownloadResumableErr"},
      {213, 213, "ErrorDownloadError"},
      {214, 214, "DvxFailed"},
      {215, 400, "KivInstallFailedHxaq"},
  };
  for (const auto& r : ranges) {
    for (int code = r.from; code <= r.to; ++code) EXPECT_EQ(keyName(code), r.key) << code;
  }
}

// The screen, its text with the code suffix and the support link, code by code.
TEST_F(ErrorScreens, FatalScreens) {
  struct Case {
    int code;
    std::string text;
    bool link;
  } cases[] = {
      {4, kDvx, true},
      {72, kDvx, true},
      {73, kDvx, true},
      {214, kDvx, true},
      {41, kAccess, false},
      {49, kAccess, false},
      {43, "Installer was unable to copy a critical file/directory. Please try installing again.",
       false},
      {44, "Installer was unable to create a critical file/directory. Please try installing again.",
       false},
      {50, kDefault, false},
      {-3, kDefault, false},
      {201, kDownload, true},
      {207, "The server is currently not responding. Please try after some time.", false},
      {212,
       "Download cannot proceed without successful proxy authentication. Please provide valid "
       "proxy credentials  to continue.",
       false},
      {86,
       "Another version of Nimbrel desktop is currently running.To continue, please quit that "
       "instance and click retry.",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(c.code, false, false),
              Calls{"fatal " + std::string(c.link ? "on" : "off") + " " + c.text + suffix(c.code)})
        << c.code;
  }
}

// A retryable error is a warning, with a Retry button only when asked.
TEST_F(ErrorScreens, WarningScreens) {
  const std::string busy =
      "Another installer is currently running, which must be closed before installing this "
      "product. Please close other installers.";
  EXPECT_EQ(show(81, true, false), Calls{"warning off " + busy + suffix(81)});
  EXPECT_EQ(show(81, true, true), Calls{"warning on " + busy + suffix(81)});
  // The support link belongs to the fatal screen only.
  EXPECT_EQ(show(201, true, true), Calls{"warning on " + kDownload + suffix(201)});
}

// The OS requirement replaces the whole placeholder span.
TEST_F(ErrorScreens, RequiredVersionFillsThePlaceholder) {
  EXPECT_EQ(show(21, false, false),
            Calls{"fatal off OS does not meet the minimum system requirements for this "
                  "installer. 10.9.0 is the minimum required for installation. (Error code: "
                  "21)"});
}

// Code 0 shows nothing; 206 only retitles the progress screen and asks for the downloading
// screen to come back.
TEST_F(ErrorScreens, NothingAndNetworkUnavailable) {
  EXPECT_TRUE(show(0, false, false).empty());
  EXPECT_TRUE(show(0, true, true).empty());
  for (bool retryable : {false, true}) {
    session.restoreDownloadScreen = false;
    EXPECT_EQ(show(206, retryable, retryable),
              Calls{"title Please connect to internet, then try again."});
    EXPECT_TRUE(session.restoreDownloadScreen.load());
  }
}

// A retryable proxy failure opens the sheet with its texts (never raw keys) and waits for the
// user; without retry it is the fatal message.
TEST_F(ErrorScreens, ProxyAuthentication) {
  session.jexCallbackAction = 0;
  EXPECT_EQ(show(212, true, true),
            Calls{"proxy Please provide your proxy server username and password|Username|"
                  "Password"});
  EXPECT_EQ(session.jexCallbackAction.load(), kJexActionWaitForUser);

  session.jexCallbackAction = 0;
  Calls calls = show(212, false, false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("fatal off Download cannot proceed", 0), 0u) << calls[0];
  EXPECT_EQ(session.jexCallbackAction.load(), 0);
}

// Texts come from the run's dictionary; keys it lacks show their English defaults.
TEST_F(ErrorScreens, TextsAreLocalised) {
  std::istringstream german(
      "\"$$$/QAR/AuthProxyUsernameLabel=Benutzername\"\n"
      "\"$$$/QAR/ErrorMessage= (Fehlercode: @#<error string>@#)\"\n"
      "\"$$$/QAR/ErrorDiskSpace=Zu wenig Speicherplatz.\"\n"
      "\"$$$/QAR/OSReqNotMet=Mindestens @#<version string>@# wird benötigt.\"\n");
  session.utils.dictionary = std::make_unique<dravik::Dictionary>();
  session.utils.dictionary->load(german);
  EXPECT_EQ(show(212, true, true),
            Calls{"proxy Please provide your proxy server username and password|Benutzername|"
                  "Password"});
  EXPECT_EQ(show(23, false, false), Calls{"fatal off Zu wenig Speicherplatz. (Fehlercode: 23)"});
  EXPECT_EQ(show(21, false, false),
            Calls{"fatal off Mindestens 10.9.0 wird benötigt. (Fehlercode: 21)"});
}

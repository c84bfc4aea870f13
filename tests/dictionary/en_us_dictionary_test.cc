// The bundle's en_US dictionary holds every key the sources use, with the same default text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const char kDictionaryPath[] = "/resources/Dictionary/en_US/stringTable.qdct";

// The string literals of one C++ source, unescaped; comments and character literals skipped.
std::vector<std::string> stringLiterals(const std::string& src) {
  // Adjacent literals come out one by one, not joined, so a key and its default must sit in one
  // literal to be compared whole. A prefix such as L is stepped over like other code.
  std::vector<std::string> out;
  size_t i = 0, n = src.size();
  while (i < n) {
    if (src.compare(i, 2, "//") == 0) {
      // Leaves i on the line end, which the next turn steps over. A comment on a last line without
      // a line end finishes the scan.
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (src[i] == '"' || src[i] == '\'') {
      // Character literals are scanned too: the quote in '"' would otherwise open a string and
      // swallow the code behind it.
      char quote = src[i++];
      std::string text;
      // Stopping at the line end limits a lone quote, such as the digit separator in 1'000, to the
      // rest of its line.
      while (i < n && src[i] != quote && src[i] != '\n') {
        if (src[i] == '\\' && i + 1 < n) {
          char e = src[++i];
          text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
          text += src[i];
        }
        ++i;
      }
      ++i;
      if (quote == '"') out.push_back(text);
    } else {
      ++i;
    }
  }
  return out;
}

// Key literals ("$$$/...") of the sources; the test and fuzz folders hold made-up keys.
std::vector<std::string> keyLiterals(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = it->path().filename().string();
    if (it->is_directory()) {
      // Must run before the loop's ++it, which would otherwise enter the folder. The names tested
      // are those found below root, so root itself may be called anything.
      if (name.starts_with(".") || name.starts_with("build") || name == "tests" || name == "fuzz")
        it.disable_recursion_pending();
      continue;
    }
    std::string ext = it->path().extension().string();
    if (ext != ".cc" && ext != ".h" && ext != ".cpp" && ext != ".mm") continue;
    for (const std::string& text : stringLiterals(trelltest::readAll(it->path().string()))) {
      // The key may start inside the literal; the text before it is cut off, and the rest up to
      // the literal's end counts as key and default.
      size_t at = text.find("$$$/");
      if (at != std::string::npos) out.push_back(text.substr(at));
    }
  }
  return out;
}

// Empty when the key is covered, else why not.
std::string checkKey(const dravik::Dictionary& shipped, const std::string& key) {
  // Without an = eq is npos, and the name is the whole key.
  size_t eq = key.find('=');
  std::string name = key.substr(0, eq);
  if (name.ends_with("/")) return "";  // a prefix that code completes at run time
  dravik::Dictionary empty;
  // Looked up without its default, which would otherwise hide a missing entry.
  dravik::QlexemeString found = shipped.lookup(name.c_str());
  // The name alone gives the empty text when it is absent (or stored empty).
  if (found.length() == 1) return "missing: " + key;
  // A key without a default has nothing to compare, so being present is enough.
  if (eq == std::string::npos) return "";
  // The empty dictionary has no entry to find, so the full key gives back its own default. Both
  // texts then come out of lookup and toUtf8, and whatever those do to a text happens on both
  // sides.
  std::string want = dravik::toUtf8(empty.lookup(key.c_str()));
  std::string have = dravik::toUtf8(found);
  if (have != want) return "default differs: " + key + " (dictionary: " + have + ")";
  return "";
}

dravik::Dictionary& shippedDictionary() {
  static dravik::Dictionary d;
  // Runs once, at the first call, after d has been constructed. It reports that the file could be
  // opened, not that its content was accepted; the lookups in the tests show that.
  static bool loaded = [] {
    std::ifstream in(dktest::sourceDir() + kDictionaryPath, std::ios::binary);
    d.load(in);
    return bool(in.is_open());
  }();
  // Stands outside the one-time part, so each test that calls this fails when the file can't be
  // opened, not just the first.
  EXPECT_TRUE(loaded);
  return d;
}

TEST(EnUsDictionary, EveryKeyLiteralInTheSourcesIsPresentWithItsDefault) {
  const auto& d = shippedDictionary();
  for (const std::string& key : keyLiterals(dktest::sourceDir())) EXPECT_EQ(checkKey(d, key), "");
}

TEST(EnUsDictionary, HoldsTheInstallersKnownTexts) {
  const auto& d = shippedDictionary();
  const char* keys[] = {
      "$$$/QAR/RetryButton=&Retry",
      "$$$/QAR/Title=Tovin Installer",
      "$$$/QAR/CancelButton=&Cancel",
      "$$$/QAR/CloseButton=&Close",
      "$$$/QAR/InstallPackage=Initializing Installer",
      "$$$/QAR/InstallHxaq=Installing Nimbrel desktop",
      "$$$/QAR/DownloadingHxaq=Downloading Nimbrel desktop",
      "$$$/QAR/LaunchHxaq=Launching Nimbrel desktop",
      "$$$/QAR/Launch=Launching Tovin Larkspan",
      "$$$/QAR/InternalError=Installer failed to initialize.",
      "$$$/QAR/ProgressNumber=@#<percentage>@#%",
      "$$$/QAR/ProgressComplete=complete",
      "$$$/QAR/EncounteredIssues=We've encountered the following issues",
      "$$$/QAR/NetworkUnavailable=Please connect to internet, then try again.",
      "$$$/QAR/ContactCustomerSupportText=Customer support website",
      "$$$/QAR/CustomerSupportLink=https://support.example.com/installer-errors",
      "$$$/QAR/AuthProxyErrorLabel=Please provide your proxy server username and password",
      "$$$/QAR/AuthProxyUsernameLabel=Username",
      "$$$/QAR/AuthProxyPasswordLabel=Password",
      "$$$/QAR/RememberCredentials=Remember my credentials",
      "$$$/QAR/AuthProxySubmitButton=&Continue",
      "$$$/QAR/AuthProxyCancelButton=&Cancel",
      "$$$/QAR/QuitConfirm=Are you sure you want to cancel?",
      "$$$/QAR/CancelConfirmYes=&Yes",
      "$$$/QAR/CancelConfirmNo=&No",
      "$$$/QAR/UpdateConfirm=A new version of Nimbrel desktop is available.Update now?",
      "$$$/QAR/UpdateConfirmYes=&Update",
      "$$$/QAR/LaterButton=&Later",
      "$$$/QAR/ErrorMessage= (Error code: @#<error string>@#)",
      "$$$/QAR/DvxFailed=There seems to be a problem with the downloaded file(s). For "
      "troubleshooting tips, please visit our customer support page.",
      "$$$/QAR/OSReqNotMet=OS does not meet the minimum system requirements for this installer. "
      "@#<version string>@# is the minimum required for installation.",
      "$$$/QAR/VolumeCaseSensitive=Installation on case-sensitive volumes is not supported. Please "
      "choose a different volume for installation.",
      "$$$/QAR/ErrorDiskSpace=Insufficient hard disk space. Please free up some more space and try "
      "again.",
      "$$$/QAR/AdminError=Administrator privileges are required to continue with the "
      "installation.",
      "$$$/QAR/FileAccessErrorInstall=Installer was unable to access a critical file/directory. "
      "Please try installing again.",
      "$$$/QAR/FileCopyErrorInstall=Installer was unable to copy a critical file/directory. Please "
      "try installing again.",
      "$$$/QAR/FileCreateErrorInstall=Installer was unable to create a critical file/directory. "
      "Please try installing again.",
      "$$$/QAR/NetworkLocationError=This application cannot be run from a network drive. Please "
      "copy it to a local folder and re-launch it.",
      "$$$/QAR/AnotherMSIRunning=Another installer is currently running, which must be closed "
      "before installing this product. Please close other installers.",
      "$$$/QAR/WaitOrCloseOtherInstances=Tovin Larkspan is currently running, which must be closed "
      "before installing this product. Please close or wait for it to complete.",
      "$$$/QAR/WaitOrCloseOtherInstancesNotifier=Tovin Larkspan Notifier is currently running, "
      "which must be closed before installing this product. Please close or wait for it to "
      "complete.",
      "$$$/QAR/WaitOrCloseOtherInstancesHxaq=Another version of Nimbrel desktop is currently "
      "running.To continue, please quit that instance and click retry.",
      "$$$/QAR/TovinDetecPluginLoaded=Please close Internet Browsers and relaunch Nimbrel desktop "
      "installer to complete your update",
      "$$$/QAR/ErrorDownloadError=There seems to be a problem with the download process. For "
      "troubleshooting tips, please visit our customer support page.",
      "$$$/QAR/ZSJexExtractionError=There seems to be a problem in extracting files. It could be "
      "because there is no space on the disk. For additional troubleshooting tips, please visit "
      "our customer support page.",
      "$$$/QAR/FileAccessError=There seems to be a problem accessing a critical file/directory "
      "during download. For troubleshooting tips, please visit our customer support page.",
      "$$$/QAR/DownloadServerErr=The server is currently not responding. Please try after some "
      "time.",
      "$$$/QAR/DownloadDiskSpaceErr=There seems to be a problem with the download due to limited "
      "disk space. For troubleshooting tips, please visit our customer support page.",
      "$$$/QAR/DownloadPermisionErr=You do not have permission to download a file on this system.",
      "$$$/QAR/DownloadResumableErr=Download cannot proceed without successful proxy "
      "authentication. Please provide valid proxy credentials  to continue.",
      "$$$/QAR/KivInstallFailedHxaq=Nimbrel desktop failed to install.",
      "$$$/QAR/NotLaunchedAsRoot=Installed. Start it from your own account: nothing is started "
      "as root.",
  };
  for (const char* key : keys) EXPECT_EQ(checkKey(d, key), "");
  // Every line of the file is an entry: nothing rejected, nothing extra.
  std::string file = trelltest::readAll(dktest::sourceDir() + kDictionaryPath);
  // The line ends must equal the keys above in number, so an entry added to the dictionary needs a
  // line in this list too, and the file's last line must end with a newline.
  EXPECT_EQ(size_t(std::count(file.begin(), file.end(), '\n')), std::size(keys));
}

TEST(EnUsDictionary, ScannerFindsMissingKeysAndChangedDefaults) {
  const char* rootEnv = std::getenv("TRELL_ROOT");
  // The tests write to and remove this scan folder, never the folder above it.
  fs::path root = fs::path(rootEnv ? rootEnv : "/tmp/dictionary_scan") / "scan";
  // Clears what an aborted run may have left, since old files would add keys to the result.
  fs::remove_all(root);
  fs::create_directories(root / "app");
  fs::create_directories(root / "tests");
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // scan. Its lines hold a right key, a changed default, a missing key, a bare prefix behind an L
  // literal, a missing key with escaped quotes, both kinds of comment, and a '"' that must not
  // open a string.
  std::ofstream(root / "app" / "a.cc") << "auto a = \"$$$/QAR/RetryButton=&Retry\";\n"
                                          "auto b = \"$$$/QAR/Title=Changed Title\";\n"
                                          "auto c = \"$$$/QAR/NotThere=Some text\";\n"
                                          "auto d = L\"x\" \"$$$/QAR/\";\n"
                                          "auto e = \"$$$/QAR/Quoted=say \\\"hi\\\"\";\n"
                                          "// \"$$$/QAR/InComment=x\"\n"
                                          "/* \"$$$/QAR/InBlock=x\" */ char q = '\"';\n";
  // The dictionary has no TestOnly, so this key would be reported if the tests folder were
  // scanned.
  std::ofstream(root / "tests" / "ignored.cc") << "auto t = \"$$$/QAR/TestOnly=x\";\n";
  const auto& d = shippedDictionary();
  std::vector<std::string> problems;
  for (const std::string& key : keyLiterals(root)) {
    std::string p = checkKey(d, key);
    if (!p.empty()) problems.push_back(p);
  }
  // The order is that of the literals in a.cc. No other file yields keys, so the unspecified order
  // in which folders are walked does not matter. Quoted appears with plain quotes because the
  // scanner has removed the backslashes.
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                "default differs: $$$/QAR/Title=Changed Title (dictionary: Tovin Installer)",
                "missing: $$$/QAR/NotThere=Some text", "missing: $$$/QAR/Quoted=say \"hi\""}));
  // Reached after a mismatch too, because EXPECT_EQ does not end the test.
  fs::remove_all(root);
}

}  // namespace

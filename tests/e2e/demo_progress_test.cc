// The demo's download lines: one per download, only forward, with the figures the installer
// reported and no others.
#include "tests/e2e/demo_progress.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// What a run fed to the lines: an output line or a log line, at a time in seconds.
struct Feed {
  bool log;
  std::string text;
  double at;
};

Feed out(int percent, double at) {
  return {false, "Progress of PDM is " + std::to_string(percent), at};
}
Feed started(const std::string& url, double at) {
  return {true, "12/13/26 10:55:31:941 | [INFO] |  | 14235 | The file to be downloaded is " + url,
          at};
}
Feed done(const std::string& url, unsigned long long bytes, double ms, double at) {
  return {true,
          "12/13/26 10:55:32:073 | [INFO] |  | 14246 | File download complete: " + url + " size: " +
              std::to_string(bytes) + " Bytes, Time Taken:" + std::to_string(ms) + " milliseconds ",
          at};
}

std::string play(e2e::DownloadLines& lines, const std::vector<Feed>& feeds) {
  std::string text;
  for (const Feed& f : feeds)
    text += f.log ? lines.onLog(f.text, f.at) : lines.onOutput(f.text, f.at);
  return text + lines.finish();
}

// Every drawing of each line, as the terminal saw it: split at "\r" and "\n".
std::vector<std::vector<std::string>> drawingsPerLine(const std::string& text) {
  std::vector<std::vector<std::string>> lines(1);
  std::string piece;
  auto flush = [&] {
    if (piece.find('%') != std::string::npos) lines.back().push_back(piece);
    piece.clear();
  };
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      flush();
      if (c == '\n') lines.emplace_back();
    } else {
      piece += c;
    }
  }
  flush();
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// The percent of each drawing, line by line.
std::vector<std::vector<int>> percentsPerLine(const std::string& text) {
  const std::regex percent(R"(\] +(\d+)%)");
  std::vector<std::vector<int>> lines;
  for (const std::vector<std::string>& drawings : drawingsPerLine(text)) {
    lines.emplace_back();
    for (const std::string& piece : drawings) {
      std::smatch m;
      if (std::regex_search(piece, m, percent)) lines.back().push_back(std::stoi(m[1]));
    }
  }
  return lines;
}

const std::string kList = "http://127.0.0.1:41801/tovin-ffc-external/core/v1/applications?***";
const std::string kManifest = "http://127.0.0.1:56399/pkg/manifest.xml";
const std::string kValidation = "http://127.0.0.1:56399/pkg/validation.xml";
const std::string kPackage = "http://127.0.0.1:56399/pkg/jex.zip";

// What the demo's run does: the applications list (straight to 100), then the library's package.
const std::vector<Feed> kRun = {
    started(kList, 0.1),
    done(kList, 900, 30, 0.2),
    out(100, 0.3),
    started(kManifest, 0.5),
    done(kManifest, 520, 9, 0.6),
    out(5, 0.7),
    out(10, 0.9),
    started(kPackage, 1.0),
    done(kPackage, 19077, 8.5, 1.1),
    out(80, 1.2),
    out(100, 1.5),
};

// The fault: percents of two downloads drawn over each other, 100 first and then 5, 10 ...
TEST(DemoProgressTest, EachDownloadHasItsOwnLineThatOnlyMovesForward) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "log");
    e2e::DownloadLines lines(terminal);
    const std::string text = play(lines, kRun);
    const auto drawn = percentsPerLine(text);
    ASSERT_EQ(drawn.size(), 2u) << text;
    for (const auto& line : drawn) {
      EXPECT_TRUE(std::is_sorted(line.begin(), line.end())) << text;
      EXPECT_EQ(line.back(), 100) << text;
    }
    // Only a terminal sees the line move.
    EXPECT_EQ(drawn[1].size() > 1, terminal) << text;
    EXPECT_NEAR(lines.downloadSeconds(), 1.5 - 0.1, 1e-9);
  }
}

TEST(DemoProgressTest, FiguresAreTheInstallersOwn) {
  e2e::DownloadLines lines(false);
  const std::string text = play(lines, kRun);
  const size_t second = text.find('\n');
  ASSERT_NE(second, std::string::npos);
  const std::string first = text.substr(0, second), last = text.substr(second + 1);
  // 900 bytes in 30 ms.
  EXPECT_NE(first.find("applications "), std::string::npos) << first;
  EXPECT_NE(first.find("900 B at 29.3 KiB/s"), std::string::npos) << first;
  // The package's line adds up its own files only; the manifest was logged after the list's line
  // had ended, so it is not the list's.
  EXPECT_NE(last.find("library package "), std::string::npos) << last;
  EXPECT_NE(last.find(e2e::DownloadLines::bytesText(520 + 19077) + " at " +
                      e2e::DownloadLines::bytesText((520 + 19077) / 0.0175) + "/s  (2 files)"),
            std::string::npos)
      << last;
  EXPECT_EQ(first.find("manifest"), std::string::npos) << first;
}

// Catches: the list's line drawn at "0 %  900 B" (or any percent short of 100) after the log said
// the list was in, while the manager's own 100 came later, and that 100 then taken for a download
// of its own. The manager may report 0 before the list's file starts, after, or not at all.
TEST(DemoProgressTest, TheListIsWholeOnceTheLogSaysSo) {
  const std::vector<std::pair<const char*, std::vector<Feed>>> cases = {
      {"0 reported while the list comes",
       {out(0, 0.05), started(kList, 0.1), done(kList, 900, 30, 0.2), out(100, 0.9)}},
      {"0 reported after the list was logged",
       {started(kList, 0.1), done(kList, 900, 30, 0.2), out(0, 0.3), out(100, 0.9)}},
      {"only the end reported", {started(kList, 0.1), done(kList, 900, 30, 0.2), out(100, 0.9)}},
  };
  const std::vector<Feed> package = {started(kManifest, 1.0), out(5, 1.1),
                                     done(kManifest, 520, 9, 1.2), out(100, 1.5)};
  for (const auto& [what, list] : cases) {
    SCOPED_TRACE(what);
    e2e::DownloadLines lines(true);
    std::vector<Feed> feeds = list;
    feeds.insert(feeds.end(), package.begin(), package.end());
    const std::string text = play(lines, feeds);
    const auto drawn = drawingsPerLine(text);
    ASSERT_EQ(drawn.size(), 2u) << text;
    for (const std::string& drawing : drawn[0]) {
      if (drawing.find("900 B") != std::string::npos) {
        EXPECT_NE(drawing.find("] 100%"), std::string::npos) << drawing;
      }
    }
    EXPECT_NE(drawn[0].back().find("applications "), std::string::npos) << text;
    EXPECT_NE(drawn[0].back().find("] 100%  900 B"), std::string::npos) << text;
  }
}

// Catches: the package's line named after whichever file came last while its bytes added up
// every file of the package ("validation.xml  5%  520 B", the manifest's size under the next
// file's name). It is the library package's line, each drawing naming the file being fetched.
TEST(DemoProgressTest, ThePackageIsOneLineWithTheFileItFetches) {
  const std::vector<Feed> feeds = {
      started(kManifest, 0.5),
      out(0, 0.55),
      done(kManifest, 520, 9, 0.6),
      out(5, 0.7),
      started(kValidation, 0.8),
      done(kValidation, 325, 5, 0.85),
      out(10, 0.9),
      started(kPackage, 1.0),
      done(kPackage, 19077, 8.5, 1.1),
      out(80, 1.2),
      out(100, 1.5),
  };
  e2e::DownloadLines lines(true);
  std::string text;
  std::vector<std::string> expectedDetail;
  std::string fetching;
  for (const Feed& f : feeds) {
    const std::string drawn = f.log ? lines.onLog(f.text, f.at) : lines.onOutput(f.text, f.at);
    if (f.log && f.text.find("to be downloaded is") != std::string::npos)
      fetching = f.text.substr(f.text.rfind('/') + 1);
    // The asset's bytes in, the manager still checks and unpacks it.
    if (f.log && f.text.find("complete: " + kPackage) != std::string::npos)
      fetching = "3 files, unpacking";
    if (!drawn.empty()) expectedDetail.push_back(fetching);
    text += drawn;
  }
  text += lines.finish();
  const auto drawn = drawingsPerLine(text);
  ASSERT_EQ(drawn.size(), 1u) << text;
  ASSERT_GE(drawn[0].size(), expectedDetail.size()) << text;
  for (size_t i = 0; i + 1 < expectedDetail.size(); ++i) {
    SCOPED_TRACE(drawn[0][i]);
    EXPECT_EQ(drawn[0][i].find("  library package "), 0u);
    EXPECT_NE(drawn[0][i].find("(" + expectedDetail[i] + ")"), std::string::npos);
  }
  const std::string& last = drawn[0].back();
  EXPECT_NE(last.find("] 100%  " + e2e::DownloadLines::bytesText(520 + 325 + 19077)),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("(3 files)"), std::string::npos) << last;
}

TEST(DemoProgressTest, NothingIsShownThatWasNotReported) {
  struct Case {
    const char* fault;
    std::vector<Feed> feeds;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"sizes without a download log", {out(30, 0), out(60, 2)}, {"download 1", " 60%"}, {" B"}},
      {"a rate without a transfer time",
       {started(kPackage, 0),
        {true, "File download complete: " + kPackage + " size: 2048 Bytes", 0},
        out(50, 0.5)},
       {"jex.zip", "2.0 KiB"},
       {"/s"}},
      // The percent weighs the package manager's steps, not bytes: "about 9 s left" was seen
      // 0.1 s before the end.
      {"time left from the percent's pace",
       {started(kPackage, 0), out(10, 0.5), out(25, 10), out(40, 20)},
       {" 40%"},
       {"left"}},
      {"other output taken for progress",
       {{false, "Progress of PDM is", 0}, {false, "Progress of PDM is -3", 0}, {false, "hello", 0}},
       {},
       {"%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    e2e::DownloadLines lines(false);
    const std::string text = play(lines, c.feeds);
    for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << text;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << text;
  }
}

TEST(DemoProgressTest, DownloadsThatEachJumpToTheEndGetALineEach) {
  e2e::DownloadLines lines(false);
  const std::string text = play(lines, {out(100, 0), out(100, 1), out(100, 2)});
  EXPECT_EQ(percentsPerLine(text).size(), 3u) << text;
}

TEST(DemoProgressTest, AShorterDrawingBlanksTheLongerOneBeforeIt) {
  e2e::DownloadLines lines(true);
  lines.onLog(started("http://127.0.0.1:1/pkg/a-rather-long-file-name.xml", 0).text, 0);
  const std::string longer = lines.onOutput("Progress of PDM is 40", 1);
  // The next file of the same download has a shorter name.
  const std::string shorter = lines.onLog(started(kPackage, 2).text, 2);
  ASSERT_NE(shorter.find("jex.zip"), std::string::npos) << shorter;
  EXPECT_GE(shorter.size(), longer.size()) << "[" << longer << "] [" << shorter << "]";
}

// Catches: the terminal silent at 100 % while the install runs and the app starts.
TEST(DemoProgressTest, LaterStepsGetALineEachBelowTheDownloads) {
  struct Case {
    const char* logLine;
    const char* said;
  };
  const Case cases[] = {
      {"12/14/26 08:23:31:383 | [INFO] |  | Hxa | Qar | InstallThreadProc |  |  | 3346 | "
       "Installing latest Tovin Nimbrel",
       "Installing the desktop app ..."},
      {"... | Hxa installation is completed successfully", "Installed"},
      {"... | Installation of Hxa is cancelled", "Install cancelled"},
      {"... | Launching Tovin Nimbrel", "Starting the desktop app"},
      {"... | Launched /tmp/r/opt/Nimbrel.app/Contents/MacOS/Nimbrel (pid 42) as uid 65534",
       "Started Nimbrel (pid 42) as uid 65534"},
      {"... | Launching Qar in elevated mode", ""},
      {"... | Jex loading is successful", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    EXPECT_EQ(e2e::DownloadLines::milestone(c.logLine), c.said);
  }
  // On a terminal the download's line is ended before the step's own line.
  e2e::DownloadLines lines(true);
  lines.onOutput("Progress of PDM is 100", 1);
  const std::string text = lines.onWorkflowLog(cases[0].logLine);
  EXPECT_NE(text.find("100%"), std::string::npos) << text;
  EXPECT_NE(text.find("\nInstalling the desktop app ...\n"), std::string::npos) << text;
  EXPECT_EQ(lines.finish(), "");
}

// Catches: the library's line showing all its bytes at 10 % with the asset's name, as if the
// download stood still, while the manager checks and unpacks what came.
TEST(DemoProgressTest, ThePackagesLineSaysWhatFollowsItsBytes) {
  const std::vector<Feed> feeds = {
      started(kManifest, 0.5),   done(kManifest, 520, 9, 0.6),    out(5, 0.7),
      started(kValidation, 0.8), done(kValidation, 325, 5, 0.85), out(10, 0.9),
      started(kPackage, 1.0),    done(kPackage, 19077, 8.5, 1.1)};
  // Not ended: what the line says now, as its last drawing has it.
  e2e::DownloadLines drawn(true);
  std::string last;
  for (const Feed& f : feeds) {
    const std::string d = f.log ? drawn.onLog(f.text, f.at) : drawn.onOutput(f.text, f.at);
    if (!d.empty()) last = d;
  }
  EXPECT_NE(last.find(" 10%  " + e2e::DownloadLines::bytesText(520 + 325 + 19077)),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("(3 files, unpacking)"), std::string::npos) << last;
  EXPECT_EQ(last.find("jex.zip"), std::string::npos) << last;
  // The manifest in, the next file not yet named: still the manifest's line, not "unpacking".
  e2e::DownloadLines early(true);
  early.onLog(started(kManifest, 0.5).text, 0.5);
  early.onOutput("Progress of PDM is 0", 0.55);
  const std::string afterManifest = early.onLog(done(kManifest, 520, 9, 0.6).text, 0.6);
  EXPECT_NE(afterManifest.find("(manifest.xml)"), std::string::npos) << afterManifest;
}

// Catches: the terminal sitting on "applications 0%" while the window waits for an answer.
TEST(DemoProgressTest, AQuestionOfTheWindowIsSaidAndTheLineGoesOn) {
  const std::string asks =
      "12/14/26 08:23:31:383 | [INFO] |  | Hxa | Qar | WorkflowManager |  |  | 3346 | The window "
      "asks to retry or cancel: The server is currently not responding.";
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "log");
    e2e::DownloadLines lines(terminal);
    std::string text = lines.onLog(started(kList, 0.1).text, 0.1);
    text += lines.onOutput("Progress of PDM is 0", 0.2);
    text += lines.onWorkflowLog(asks);
    EXPECT_NE(text.find("The window asks to retry or cancel: The server is currently not "
                        "responding. (answer it in the window)\n"),
              std::string::npos)
        << text;
    // The same download goes on: one line for it, not a second.
    text += lines.onLog(done(kList, 900, 30, 5).text, 5);
    text += lines.onOutput("Progress of PDM is 100", 5.1);
    text += lines.finish();
    EXPECT_EQ(percentsPerLine(text).back().back(), 100) << text;
    EXPECT_EQ(text.find("download 2"), std::string::npos) << text;
    EXPECT_NE(text.find("] 100%", text.find("answer it in the window")), std::string::npos) << text;
  }
}

// Catches: a second Ctrl-C summed up as "130: the installer was ended by a signal" above the
// installer's own "returning with erro code 215", as if the two disagreed.
TEST(DemoProgressTest, ARunEndedByASignalSaysWhichAndWhatItWasEndingWith) {
  struct Case {
    int code;
    int handed;
    const char* errors;
    const char* said;
  };
  const Case cases[] = {
      {130, 2, "Installer returning with erro code 215\n",
       "130: the second Ctrl-C ended the installer at once, as it was ending with 215 (cancelled, "
       "nothing installed)"},
      {130, 2, "", "130: the second Ctrl-C ended the installer at once"},
      {137, 0, "", "137: the installer was ended by signal SIGKILL"},
      {143, 1, "Installer returning with erro code -1\n",
       "143: the installer was ended by signal SIGTERM, as it was ending with -1 (the installer "
       "did not start (a refused location, unreadable bundle resources, or no display or the "
       "window could not start))"},
      {215, 1, "Installer returning with erro code 215\n", "215: cancelled, nothing installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(e2e::exitWords(c.code, c.handed, c.errors), c.said);
  }
}

// Catches: a failed run's code left for the reader to look up, or pointed at the wrong log.
TEST(DemoProgressTest, ExitCodesSayWhatTheyMeanAndWhereToLook) {
  struct Case {
    int code;
    std::string meaning;
    std::string log;
  };
  const std::vector<Case> cases = {
      {215, "cancelled, nothing installed", "Hxa.log"},
      {207, "the package service does not answer", "DLM.log"},
      {201, "the library's package could not be downloaded intact", "DLM.log"},
      {42,
       "the product information, the library or its signature could not be read, or the "
       "signature is not from a trusted authority",
       "Hxa.log"},
      {255,
       "the installer did not start (a refused location, unreadable bundle resources, or no "
       "display or the window could not start)",
       "Hxa.log"},
      {137, "the installer was ended by a signal", "Hxa.log"},
      {3, "an install error", "Hxa.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(e2e::exitMeaning(c.code).meaning, c.meaning);
    EXPECT_EQ(e2e::exitMeaning(c.code).log, c.log);
  }
}

TEST(DemoProgressTest, BytesText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0 B"},        {1023, "1023 B"},     {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {1048576, "1.0 MiB"}, {5.5 * 1073741824.0, "5.5 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(e2e::DownloadLines::bytesText(bytes), text);
}

}  // namespace

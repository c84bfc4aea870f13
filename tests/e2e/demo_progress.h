// The demo's terminal lines for the installer's downloads: one line per download, which only
// moves forward, then a line for each later step. Every figure comes from the installer itself:
// the percent from its "Progress of PDM is N" lines, the file names, sizes and transfer times
// from its download log, the steps from its workflow log. A figure the installer has not
// reported yet is left out, never guessed. A download of one file (the applications list) is
// named after it and is whole once the log says so; the library's package (its manifest, then
// the files it names) is one line, "library package", with the file it fetches as a detail and
// the bytes of all its files. Its percent is the manager's steps, not bytes: once the last bytes
// are in, the detail names the step that follows them until the manager reports 100.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace e2e {

class DownloadLines {
 public:
  // `terminal`: redraw the current line in place; otherwise (a log, a pipe) write each line once,
  // when it is done.
  explicit DownloadLines(bool terminal) : terminal_(terminal) {}

  // One line of the installer's standard output, at `now` seconds; answers what to write.
  std::string onOutput(const std::string& line, double now) {
    static const std::string kPrefix = "Progress of PDM is ";
    if (line.rfind(kPrefix, 0) != 0) return "";
    char* end = nullptr;
    const long value = std::strtol(line.c_str() + kPrefix.size(), &end, 10);
    if (end == line.c_str() + kPrefix.size() || value < 0) return "";
    const int percent = static_cast<int>(std::min(value, 100L));
    std::string out;
    // The end of a file the log already showed whole.
    if (active_ && current_.wholeFromLog && percent >= 100) {
      current_.wholeFromLog = false;
      return "";
    }
    // Each download reports from its own start: a lower figure, or any after 100, is the next
    // download's.
    if (!active_ || current_.percent >= 100 || percent < current_.percent) {
      out += endLine();
      current_ = pending_;
      pending_ = Download{};
      if (current_.startedAt < 0) current_.startedAt = now;
      current_.number = ++count_;
      active_ = true;
      // Its file was logged whole before the manager's first report of it.
      if (current_.wholeFromLog && percent >= 100) current_.wholeFromLog = false;
      if (firstAt_ < 0) firstAt_ = current_.startedAt;
    }
    current_.percent = current_.wholeFromLog ? 100 : percent;
    if (current_.percent >= 100) lastDoneAt_ = now;
    if (terminal_) out += draw();
    return out;
  }

  // One line of the installer's download log, read at `now` seconds; answers what to write.
  std::string onLog(const std::string& line, double now) {
    static const std::string kStart = "The file to be downloaded is ";
    static const std::string kDone = "File download complete: ";
    static const std::string kSize = " size: ";
    static const std::string kTime = "Time Taken:";
    // A file logged while no download is under way belongs to the next one.
    Download& d = active_ && current_.percent < 100 ? current_ : pending_;
    size_t at = line.find(kStart);
    if (at != std::string::npos) {
      d.file = fileName(line.substr(at + kStart.size()));
      d.fileDone = false;
      // The package download manager fetches a package's manifest first.
      if (d.files == 0 && d.file == "manifest.xml") d.package = true;
      ++d.files;
      if (d.startedAt < 0) d.startedAt = now;
    } else if ((at = line.find(kDone)) != std::string::npos) {
      const size_t size = line.rfind(kSize);
      const size_t time = line.rfind(kTime);
      if (size == std::string::npos || size < at) return "";
      d.bytes += std::strtoull(line.c_str() + size + kSize.size(), nullptr, 10);
      d.fileDone = true;
      if (time != std::string::npos && time > size)
        d.transferSeconds += std::strtod(line.c_str() + time + kTime.size(), nullptr) / 1000;
      // A file of its own is in: its line does not wait at the percent it had for the manager's
      // closing report.
      if (!d.package && d.percent < 100) {
        d.wholeFromLog = true;
        if (&d == &current_) {
          d.percent = 100;
          lastDoneAt_ = now;
        }
      }
    } else {
      return "";
    }
    if (&d == &current_ && terminal_) return draw();
    return "";
  }

  // One line of the workflow's log (Hxa.log): a step a person would otherwise wait through in
  // silence (the install, the app's start) gets a line of its own, below the downloads'. So does
  // a question the window puts, above the download's line, which goes on below it.
  std::string onWorkflowLog(const std::string& line) {
    const size_t asks = line.find(kWindowAsks);
    if (asks != std::string::npos) {
      const std::string said = line.substr(asks) + " (answer it in the window)\n";
      if (!active_ || !terminal_) return said;
      const std::string blank = "\r" + std::string(drawnLength_, ' ') + "\r";
      drawnLength_ = 0;
      return blank + said + draw();
    }
    const std::string said = milestone(line);
    return said.empty() ? "" : endLine() + said + "\n";
  }

  // How the installer's log begins the line of each question its window puts to the user.
  static constexpr const char* kWindowAsks = "The window asks ";

  // What a workflow log line tells a person, or "" for a line that is not a milestone.
  static std::string milestone(const std::string& line) {
    static const std::pair<const char*, const char*> kSteps[] = {
        {"Installing latest Tovin Nimbrel", "Installing the desktop app ..."},
        {"Hxa installation is completed successfully", "Installed"},
        {"Installation of Hxa is cancelled", "Install cancelled"},
        {"Launching Tovin Nimbrel", "Starting the desktop app"},
    };
    for (const auto& [logged, said] : kSteps)
      if (line.find(logged) != std::string::npos) return said;
    // "Launched PATH (pid P) as uid U"
    static const std::string kLaunched = "Launched ";
    const size_t at = line.find(kLaunched);
    const size_t pid = line.rfind(" (pid ");
    if (at == std::string::npos || pid == std::string::npos || pid < at) return "";
    std::string program = line.substr(at + kLaunched.size(), pid - at - kLaunched.size());
    program = program.substr(program.rfind('/') + 1);
    return "Started " + program + line.substr(pid);
  }

  // Ends the last line.
  std::string finish() { return endLine(); }

  // From the first download's start to the last time one reached 100 %, or 0.
  double downloadSeconds() const {
    return firstAt_ >= 0 && lastDoneAt_ >= firstAt_ ? lastDoneAt_ - firstAt_ : 0;
  }

  // "1.5 KiB", "3.0 MiB": binary units, one decimal.
  static std::string bytesText(double bytes) {
    char text[32];
    if (bytes < 1024) {
      std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
      std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    } else if (bytes < 1024.0 * 1024 * 1024) {
      std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
      std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
    }
    return text;
  }

 private:
  struct Download {
    int number = 0;
    std::string file;  // the file fetched last
    int files = 0;
    bool package = false;
    // Shown whole once the log said the file was complete; the manager's own 100 follows.
    bool wholeFromLog = false;
    // The file fetched last is complete, and no other has started.
    bool fileDone = false;
    int percent = -1;
    unsigned long long bytes = 0;
    double transferSeconds = 0;
    double startedAt = -1;
  };

  // The last component of a URL's path, without its query.
  static std::string fileName(std::string url) {
    url = url.substr(0, url.find_first_of("? \t"));
    const size_t slash = url.rfind('/');
    if (slash != std::string::npos) url = url.substr(slash + 1);
    if (url.size() > 24) url = url.substr(0, 23) + "~";
    return url;
  }

  std::string text() const {
    const Download& d = current_;
    std::string name = d.package        ? std::string("library package")
                       : d.file.empty() ? "download " + std::to_string(d.number)
                                        : d.file;
    name.resize(std::max<size_t>(name.size(), 16), ' ');
    const int width = 30;
    const int filled = d.percent * width / 100;
    char head[160];
    std::snprintf(head, sizeof head, "  %s [%s%s] %3d%%", name.c_str(),
                  std::string(filled, '#').c_str(), std::string(width - filled, ' ').c_str(),
                  d.percent);
    std::string out = head;
    // Sizes and times are the download log's, for the files it has finished.
    if (d.bytes > 0) {
      out += "  " + bytesText(static_cast<double>(d.bytes));
      if (d.transferSeconds > 0)
        out += " at " + bytesText(static_cast<double>(d.bytes) / d.transferSeconds) + "/s";
    }
    if (d.package) {
      const std::string files = std::to_string(d.files) + " files";
      // The manifest and the validation data lead to the assets; once an asset's bytes are in,
      // what remains is to check and unpack it.
      const bool assetIn = d.fileDone && d.file != "manifest.xml" && d.file != "validation.xml";
      out += d.percent >= 100 ? "  (" + files + ")"
             : assetIn        ? "  (" + files + ", unpacking)"
                              : "  (" + d.file + ")";
    }
    // No time left: the percent weighs the package manager's steps, not bytes, and the bytes
    // are known only once a file is done.
    return out;
  }

  std::string draw() {
    std::string line = text();
    const size_t length = line.size();
    // Blanks over what a longer earlier drawing left.
    if (length < drawnLength_) line.append(drawnLength_ - length, ' ');
    drawnLength_ = length;
    return "\r" + line;
  }

  std::string endLine() {
    if (!active_) return "";
    active_ = false;
    std::string out = terminal_ ? draw() : text();
    drawnLength_ = 0;
    return out + "\n";
  }

  bool terminal_;
  bool active_ = false;
  int count_ = 0;
  Download current_;
  Download pending_;
  size_t drawnLength_ = 0;
  double firstAt_ = -1;
  double lastDoneAt_ = -1;
};

// What an exit code of the installer means and which log tells more ("Hxa.log", "DLM.log"),
// as the README's table has it; the code as the shell sees it (-1 reads 255).
struct ExitMeaning {
  const char* meaning;
  const char* log;
};

inline ExitMeaning exitMeaning(int code) {
  switch (code) {
    case 0: return {"installed", "Hxa.log"};
    case 255:
      return {
          "the installer did not start (a refused location, unreadable bundle resources, or no "
          "display or the window could not start)",
          "Hxa.log"};
    case 24: return {"the user-level instance could not start itself as root", "Hxa.log"};
    case 42:
      return {
          "the product information, the library or its signature could not be read, or the "
          "signature is not from a trusted authority",
          "Hxa.log"};
    case 48: return {"the applications list could not be read", "DLM.log"};
    case 72: return {"the library is signed, but not by the maker", "Hxa.log"};
    case 81: return {"another installer holds the install lock", "Hxa.log"};
    case 201: return {"the library's package could not be downloaded intact", "DLM.log"};
    case 206: return {"no network", "DLM.log"};
    case 207: return {"the package service does not answer", "DLM.log"};
    case 208: return {"the disk is full", "DLM.log"};
    case 212: return {"the proxy asks for credentials and none were given", "DLM.log"};
    case 215: return {"cancelled, nothing installed", "Hxa.log"};
    default:
      return {code > 128 && code < 160 ? "the installer was ended by a signal" : "an install error",
              "Hxa.log"};
  }
}

// The summary's words for a run that ended with `code` (as the shell sees it), after the demo
// handed the installer `signalsHanded` Ctrl-Cs; `installerErrors` is its standard error. A run
// ended by a signal may have said already what it was about to return: the second Ctrl-C lands
// while a cancelled run ends. Then both are said, in the order they happened.
inline std::string exitWords(int code, int signalsHanded, const std::string& installerErrors) {
  if (code <= 128 || code >= 160) return std::to_string(code) + ": " + exitMeaning(code).meaning;
  const int signal = code - 128;
  const char* name = sigabbrev_np(signal);
  std::string words = std::to_string(code) + ": " +
                      (signal == SIGINT && signalsHanded >= 2
                           ? std::string("the second Ctrl-C ended the installer at once")
                           : "the installer was ended by signal " +
                                 (name ? "SIG" + std::string(name) : std::to_string(signal)));
  static const std::string kReturning = "Installer returning with erro code ";
  const size_t at = installerErrors.rfind(kReturning);
  if (at != std::string::npos) {
    const int said = std::atoi(installerErrors.c_str() + at + kReturning.size());
    words += ", as it was ending with " + std::to_string(said) + " (" +
             exitMeaning(said & 0xff).meaning + ")";
  }
  return words;
}

}  // namespace e2e

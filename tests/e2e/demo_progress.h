// The demo's terminal lines for the installer's downloads: one line per download, which only
// moves forward. Every figure comes from the installer itself: the percent from its
// "Progress of PDM is N" lines, the file names, sizes and transfer times from its download log.
// A figure the installer has not reported yet is left out, never guessed.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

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
    // Each download reports from its own start: a lower figure, or any after 100, is the next
    // download's.
    if (!active_ || current_.percent >= 100 || percent < current_.percent) {
      out += endLine();
      current_ = pending_;
      pending_ = Download{};
      if (current_.startedAt < 0) current_.startedAt = now;
      current_.number = ++count_;
      active_ = true;
      if (firstAt_ < 0) firstAt_ = current_.startedAt;
    }
    current_.percent = percent;
    current_.now = now;
    if (percent >= 100) lastDoneAt_ = now;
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
      d.name = fileName(line.substr(at + kStart.size()));
      if (d.startedAt < 0) d.startedAt = now;
    } else if ((at = line.find(kDone)) != std::string::npos) {
      const size_t size = line.rfind(kSize);
      const size_t time = line.rfind(kTime);
      if (size == std::string::npos || size < at) return "";
      d.bytes += std::strtoull(line.c_str() + size + kSize.size(), nullptr, 10);
      if (time != std::string::npos && time > size)
        d.transferSeconds += std::strtod(line.c_str() + time + kTime.size(), nullptr) / 1000;
    } else {
      return "";
    }
    if (&d == &current_) {
      current_.now = std::max(current_.now, now);
      if (terminal_) return draw();
    }
    return "";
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
    std::string name;
    int percent = -1;
    unsigned long long bytes = 0;
    double transferSeconds = 0;
    double startedAt = -1;
    double now = 0;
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
    std::string name = d.name.empty() ? "download " + std::to_string(d.number) : d.name;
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
    // Time left at the pace the installer's own percent has moved since this download began.
    const double elapsed = d.now - d.startedAt;
    if (d.percent > 0 && d.percent < 100 && elapsed >= 1) {
      char left[48];
      std::snprintf(left, sizeof left, ", about %.0f s left",
                    elapsed * (100 - d.percent) / d.percent);
      out += left;
    }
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

}  // namespace e2e

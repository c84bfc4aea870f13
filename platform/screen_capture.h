// Pictures of a whole X display, taken from outside the program that draws on it: the demo
// records each screen an installer shows.
#pragma once

#include <string>

namespace platform {

// Opens `display` (":N") for the capturer's own use.
class ScreenCapture {
 public:
  explicit ScreenCapture(const std::string& display);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  bool ok() const { return handle != nullptr; }
  // The display's pixels now, as raw RGB rows; empty when they cannot be read.
  std::string pixels() const;
  // Saves the display as a PNG file.
  bool savePng(const std::string& path) const;

 private:
  void* handle = nullptr;
};

}  // namespace platform

// Pictures of a whole X display, taken from outside the program that draws on it: the demo
// records each screen an installer shows.
#pragma once

#include <string>
#include <utility>

namespace platform {

// One grab of the display. What a caller compares is what it saves: the bytes are not read
// again.
class ScreenPicture {
 public:
  ScreenPicture() = default;
  ScreenPicture(std::string rgb, int width, int height)
      : rgb_(std::move(rgb)), width_(width), height_(height) {}

  bool empty() const { return rgb_.empty(); }
  // Rows of RGB, without padding.
  const std::string& pixels() const { return rgb_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Nothing drawn yet: every pixel the same.
  bool oneColour() const;
  bool savePng(const std::string& path) const;

 private:
  std::string rgb_;
  int width_ = 0;
  int height_ = 0;
};

// Opens `display` (":N") for the capturer's own use.
class ScreenCapture {
 public:
  explicit ScreenCapture(const std::string& display);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  bool ok() const { return handle != nullptr; }
  // The display's pixels now, one for one; empty when they cannot be read.
  ScreenPicture grab() const;

 private:
  void* handle = nullptr;
};

}  // namespace platform

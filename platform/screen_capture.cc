/*
 * Grabs the root window of an X display through GDK and repacks it as tight RGB rows, which can
 * then be compared or written as PNG. The capturer holds the display connection from construction
 * to destruction; a picture owns its bytes and outlives it. Failure to open shows up later as an
 * empty picture.
 */
#include "platform/screen_capture.h"

#include <gdk/gdk.h>

namespace platform {

bool ScreenPicture::oneColour() const {
  // Compares each later pixel with the first, so an empty or one-pixel picture also counts as one
  // colour.
  for (size_t i = 3; i + 2 < rgb_.size(); i += 3)
    if (rgb_.compare(i, 3, rgb_, 0, 3) != 0) return false;
  return true;
}

bool ScreenPicture::savePng(const std::string& path) const {
  if (empty()) return false;
  // The pixbuf borrows rgb_ without copying or freeing it, so it must be released before the
  // picture changes or goes. The row length is width * 3, as the rows have no padding.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(rgb_.data()), GDK_COLORSPACE_RGB,
                               FALSE, 8, width_, height_, width_ * 3, nullptr, nullptr);
  if (!pixbuf) return false;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

ScreenCapture::ScreenCapture(const std::string& display) {
  // Only X11 can read another client's pixels.
  gdk_set_allowed_backends("x11");
  handle = gdk_display_open(display.c_str());
}

ScreenCapture::~ScreenCapture() {
  if (handle) gdk_display_close(static_cast<GdkDisplay*>(handle));
}

ScreenPicture ScreenCapture::grab() const {
  if (!handle) return {};
  GdkDisplay* display = static_cast<GdkDisplay*>(handle);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  if (!root) return {};
  gdk_display_sync(display);
  // The size in points; the picture comes at the display's own pixels, whatever GDK_SCALE says.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
  if (!pixbuf) return {};
  // Measured on the pixbuf, not the window: at a scale of 2, a window of 960x540 points gives
  // 1920x1080 pixels.
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  std::string rgb;
  rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    // Rows may be padded, so each one is found by the stride, not by width * channels.
    const guchar* row = data + static_cast<size_t>(y) * stride;
    if (channels == 3) {
      rgb.append(reinterpret_cast<const char*>(row), static_cast<size_t>(width) * 3);
      continue;
    }
    // With an alpha channel, only the first three bytes of each pixel are kept.
    for (int x = 0; x < width; ++x)
      rgb.append(reinterpret_cast<const char*>(row + x * channels), 3);
  }
  g_object_unref(pixbuf);
  return ScreenPicture(std::move(rgb), width, height);
}

}  // namespace platform

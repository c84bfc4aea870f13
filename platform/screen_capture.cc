#include "platform/screen_capture.h"

#include <gdk/gdk.h>

namespace platform {

namespace {

GdkPixbuf* grab(void* handle) {
  if (!handle) return nullptr;
  GdkDisplay* display = static_cast<GdkDisplay*>(handle);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  if (!root) return nullptr;
  gdk_display_sync(display);
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                    gdk_window_get_height(root));
}

}  // namespace

ScreenCapture::ScreenCapture(const std::string& display) {
  // Only X11 can read another client's pixels.
  gdk_set_allowed_backends("x11");
  handle = gdk_display_open(display.c_str());
}

ScreenCapture::~ScreenCapture() {
  if (handle) gdk_display_close(static_cast<GdkDisplay*>(handle));
}

std::string ScreenCapture::pixels() const {
  GdkPixbuf* pixbuf = grab(handle);
  if (!pixbuf) return "";
  const int rows = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::string out(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf)),
                  static_cast<size_t>(stride) * static_cast<size_t>(rows));
  g_object_unref(pixbuf);
  return out;
}

bool ScreenCapture::savePng(const std::string& path) const {
  GdkPixbuf* pixbuf = grab(handle);
  if (!pixbuf) return false;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace platform

/*
 * Drives a GTK 3 window on X11 whose widgets come from a GtkBuilder file, with a reusable sheet
 * and one-off alerts in front of it. initWindowSystem has to succeed before load, which checks
 * that the file holds each element and connects the signals; from then on GTK's events pass
 * through small handlers into the WindowActions callbacks. Those handlers and the methods share
 * one Impl. runSheet and runAlert block in nested main loops and note in Impl what is up, so that
 * a callback running inside them can end them. The remaining methods read back what the widgets
 * show, and comparePngs measures how far two pictures differ.
 */
#include "platform/window.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/console_user.h"

namespace platform {

void setProgramName(const std::string& name) { g_set_prgname(name.c_str()); }

bool initWindowSystem(const std::optional<uid_t>& displayServer, std::string& error) {
  // Only X11 is supported: the keep-above level and the tests' input tools rely on it. Set once:
  // GDK keeps (and never frees) a copy per call.
  static const bool x11Only = (gdk_set_allowed_backends("x11"), true);
  (void)x11Only;
  const char* name = getenv("DISPLAY");
  const std::string display = name ? name : "";
  // GDK alone first: GTK reads the display's settings, and loads the modules they name, as it
  // starts; by then the connection must have shown whose server it reached.
  if (!gdk_init_check(nullptr, nullptr)) {
    error = "cannot open display '" + display + "'";
    return false;
  }
  // Without an expected uid any server is accepted. With one, the uid at the other end of the open
  // connection must equal it.
  if (displayServer) {
    GdkDisplay* opened = gdk_display_get_default();
    uid_t server = 0;
    std::string why;
    // The backend test comes first because the Xlib handle exists only for an X display. When that
    // test fails, why is still empty, which selects the "not an X display" text.
    if (!GDK_IS_X11_DISPLAY(opened) ||
        !connectionServerUid(ConnectionNumber(gdk_x11_display_get_xdisplay(opened)), server, why)) {
      error = "cannot tell who serves display " + display + ": " +
              (why.empty() ? "it is not an X display" : why);
      return false;
    }
    if (server != *displayServer) {
      error = "the server of display " + display + " is uid " + std::to_string(server) +
              ", not uid " + std::to_string(*displayServer) + " as decided";
      return false;
    }
  }
  // GTK takes up the default display GDK has already opened, so it talks to the connection checked
  // above.
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open display '" + display + "'";
    return false;
  }
  return true;
}

void runMainLoop() { gtk_main(); }

void quitMainLoop() {
  // gtk_main_quit needs a running gtk_main. A dialog's nested loop is not counted in this level:
  // quitting while a dialog is up takes effect only after the dialog has ended, which closeDialogs
  // can bring about.
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool mainScreenResolution(int& x, int& y) {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return false;
  double dpi = gdk_screen_get_resolution(screen);
  // -1 means nobody set one: X's own default applies.
  if (dpi <= 0) dpi = 96.0;
  // One resolution serves both axes, and the fraction is cut off: 120.7 gives 120.
  x = y = static_cast<int>(dpi);
  return true;
}

// FALSE keeps an iteration from waiting for new events. Handlers run in here, so the window's
// callbacks may fire before this returns, and a source that keeps making itself ready keeps the
// loop going.
void drainPendingEvents() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

std::string makeValidUtf8(const std::string& text) {
  // GTK takes only valid UTF-8. With the length given, a NUL byte counts as invalid too. Each
  // invalid byte becomes U+FFFD, so "a", 0xFF, "b" turns into "a", the replacement character, "b".
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

namespace {

// The object ids the builder file must use. A new Element needs an entry here: load checks only
// what this map lists, and Impl::widget looks up with at(), which throws on a missing key.
const std::map<Element, const char*>& elementIds() {
  static const std::map<Element, const char*> ids = {
      {Element::Window, "window"},
      {Element::PctLabel, "pctLabel"},
      {Element::ErrorMessageLabel, "errorMessageLabel"},
      {Element::InfoIcon, "infoIcon"},
      {Element::ProgressBar, "progressBar"},
      {Element::QuitButton, "quitButton"},
      {Element::RetryButton, "retryButton"},
      {Element::ProgressValue, "progressValue"},
      {Element::Hyperlink, "yphHyperlink"},
      {Element::AlertIcon, "alertIcon"},
      {Element::Sheet, "authDialogSheet"},
      {Element::SheetPrompt, "authDialogErrorLabel"},
      {Element::SheetUsernameLabel, "authDialogUsernameLabel"},
      {Element::SheetPasswordLabel, "authDialogPasswordLabel"},
      {Element::RememberCheckBox, "rememberCredentialsCheckBox"},
      {Element::SheetUsernameText, "authDialogUsernameText"},
      {Element::SheetPasswordText, "authDialogPasswordText"},
      {Element::SheetCancelButton, "authDialogCancelButton"},
      {Element::SheetSubmitButton, "authDialogSubmitButton"},
  };
  return ids;
}

// Quotes are escaped along with &, < and >, so the result fits inside an attribute value as well
// as between tags; setLink uses it for both.
std::string escapeMarkup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// The widget's rectangle in screen coordinates, or a default Rect when it has no place yet. The
// width test works because GTK gives a widget a width of 1 before its first layout.
Rect rectOf(GtkWidget* widget) {
  Rect r;
  GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  // Unmapped or not yet laid out: no place on the screen to point at.
  if (!top || !gtk_widget_get_mapped(widget) || gtk_widget_get_allocated_width(widget) <= 1) {
    return r;
  }
  int ox = 0, oy = 0;
  gdk_window_get_origin(top, &ox, &oy);
  int wx = 0, wy = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &wx, &wy);
  // The toplevel's origin on the screen plus the widget's offset inside it: origin (100, 50) and
  // offset (20, 30) give (120, 80).
  r.x = ox + wx;
  r.y = oy + wy;
  r.width = gtk_widget_get_allocated_width(widget);
  r.height = gtk_widget_get_allocated_height(widget);
  return r;
}

bool screenshot(GtkWidget* toplevel, const std::string& path) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (!window || !gtk_widget_get_mapped(toplevel)) return false;
  // Paint what is pending first, so the picture shows the current state.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(window, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gdk_display_sync(gdk_window_get_display(window));
  // The sync before this waits until the X server has carried out the drawing requests; reading
  // the pixels earlier could catch the previous state.
  int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  if (!pixbuf) return false;
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// One picture at several sizes, as `pixels` pixels square: from the smallest file that covers
// them (scaling down stays sharp), else from the largest. Null when none can be read.
GdkPixbuf* loadPicture(const std::vector<std::string>& pngPaths, int pixels) {
  // Files whose header cannot be read drop out. For 48 pixels and sides of 16, 32, 64 and 128,
  // `covering` gets 64 and 128 and `smaller` gets 16 and 32.
  std::vector<std::pair<int, std::string>> covering, smaller;
  for (const std::string& path : pngPaths) {
    int width = 0, height = 0;
    if (!gdk_pixbuf_get_file_info(path.c_str(), &width, &height)) continue;
    // The shorter side decides: a 64x32 picture counts as 32, since it would not fill a 48-pixel
    // square in both directions.
    const int side = std::min(width, height);
    (side >= pixels ? covering : smaller).emplace_back(side, path);
  }
  std::sort(covering.begin(), covering.end());
  // Reverse iterators sort from largest to smallest, so the files are tried in the order 64, 128,
  // 32, 16 in the example above.
  std::sort(smaller.rbegin(), smaller.rend());
  covering.insert(covering.end(), smaller.begin(), smaller.end());
  for (const auto& [side, path] : covering) {
    // A file with a good header can still fail to decode; the next candidate is then tried. The
    // aspect ratio is kept, so a picture that is not square comes out smaller than `pixels` on one
    // side.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(path.c_str(), pixels, pixels, nullptr);
    if (pixbuf) return pixbuf;
  }
  return nullptr;
}

// `size` points of the picture at `scale` pixels per point, to be drawn without resampling.
cairo_surface_t* pictureSurface(const std::vector<std::string>& pngPaths, int size, int scale) {
  // 48 points at scale 2 load 96 pixels, and the surface carries the scale 2, so it still takes up
  // 48 points. The surface has its own copy of the pixels, which lets the pixbuf go; the caller
  // destroys the surface.
  GdkPixbuf* pixbuf = loadPicture(pngPaths, size * scale);
  if (!pixbuf) return nullptr;
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(pixbuf, scale, nullptr);
  g_object_unref(pixbuf);
  return surface;
}

}  // namespace

// State shared by the window's methods and the signal handlers. The handlers hold its raw address,
// so it must stay where it was allocated for as long as the widgets can emit signals.
struct ProgressWindow::Impl {
  GtkBuilder* builder = nullptr;
  WindowActions actions;
  std::string linkUrl;
  // Kept beside GTK's own deletable setting, because onDelete needs it to turn down close requests
  // that arrive without a close button.
  bool closeBoxEnabled = false;
  bool keepAbove = false;
  // True only while runSheet is inside gtk_dialog_run; endSheet and closeDialogs send a response
  // only then.
  bool sheetRunning = false;
  // The four alert pointers are set only during runAlert and null otherwise. They are borrowed:
  // the alert dialog owns the other three widgets.
  GtkWidget* alert = nullptr;
  GtkWidget* alertYes = nullptr;
  GtkWidget* alertNo = nullptr;
  GtkWidget* alertImage = nullptr;
  // What each image element shows, to draw it anew at another scale.
  std::map<Element, std::pair<std::vector<std::string>, int>> images;

  GtkWidget* widget(Element e) const {
    return GTK_WIDGET(gtk_builder_get_object(builder, elementIds().at(e)));
  }
  GtkWindow* window() const { return GTK_WINDOW(widget(Element::Window)); }
  GtkDialog* sheet() const { return GTK_DIALOG(widget(Element::Sheet)); }
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(widget(Element::Window))); }

  // Leaves `images` untouched: setImage records what was shown, and onScaleChanged walks that map
  // while calling this. On failure the widget keeps its earlier picture.
  bool showImage(Element element, const std::vector<std::string>& pngPaths, int size) const {
    if (element == Element::Window) {
      // A window icon is a plain pixbuf with no scale attached, so it takes this path instead of
      // the surface below. GTK holds its own reference, so ours is dropped.
      GdkPixbuf* pixbuf = loadPicture(pngPaths, size * scale());
      if (!pixbuf) return false;
      gtk_window_set_icon(window(), pixbuf);
      g_object_unref(pixbuf);
      return true;
    }
    cairo_surface_t* surface = pictureSurface(pngPaths, size, scale());
    if (!surface) return false;
    gtk_image_set_from_surface(GTK_IMAGE(widget(element)), surface);
    cairo_surface_destroy(surface);
    return true;
  }
};

namespace {

void onQuit(GtkButton*, gpointer data) {
  auto* impl = static_cast<ProgressWindow::Impl*>(data);
  // Calling an empty std::function throws, so this handler and the ones after it test the callback
  // first; an action left unset is ignored.
  if (impl->actions.quitClicked) impl->actions.quitClicked();
}

void onRetry(GtkButton*, gpointer data) {
  auto* impl = static_cast<ProgressWindow::Impl*>(data);
  if (impl->actions.retryClicked) impl->actions.retryClicked();
}

// Escape does what the Cancel button does, and nothing while that button cannot be pressed.
gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* impl = static_cast<ProgressWindow::Impl*>(data);
  // FALSE passes the key on to GTK's normal handling, so typing, Tab and Enter keep working.
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  GtkWidget* quit = impl->widget(Element::QuitButton);
  if (!gtk_widget_is_visible(quit) || !gtk_widget_is_sensitive(quit)) return FALSE;
  // Emits "clicked" on the button, so the key takes the same path through onQuit as the mouse.
  gtk_button_clicked(GTK_BUTTON(quit));
  return TRUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<ProgressWindow::Impl*>(data);
  // A window manager can send a close request even when the window shows no close button, hence
  // the test of the flag here.
  if (impl->closeBoxEnabled && impl->actions.closeBoxClicked) impl->actions.closeBoxClicked();
  // The window stays: the workflow decides whether the run ends.
  return TRUE;
}

void onRemember(GtkToggleButton* button, gpointer data) {
  auto* impl = static_cast<ProgressWindow::Impl*>(data);
  // "toggled" comes after the change, so the callback gets the new state. The signal also fires
  // for changes made in code, which is why setChecked blocks this handler.
  if (impl->actions.rememberToggled)
    impl->actions.rememberToggled(gtk_toggle_button_get_active(button));
}

void onSubmit(GtkButton*, gpointer data) {
  auto* impl = static_cast<ProgressWindow::Impl*>(data);
  if (impl->actions.sheetSubmitClicked) impl->actions.sheetSubmitClicked();
}

void onCancel(GtkButton*, gpointer data) {
  auto* impl = static_cast<ProgressWindow::Impl*>(data);
  if (impl->actions.sheetCancelClicked) impl->actions.sheetCancelClicked();
}

gboolean onLink(GtkLabel*, gchar* uri, gpointer data) {
  auto* impl = static_cast<ProgressWindow::Impl*>(data);
  // GTK hands over the address with the markup escapes undone, so the callback gets the text that
  // setLink stored in linkUrl.
  if (impl->actions.linkClicked) impl->actions.linkClicked(uri ? uri : "");
  // Handled here: GTK's own handler would open the link as whoever runs us.
  return TRUE;
}

// The window moved to a screen of another scale, or the desktop's scale changed: its pictures
// are drawn again at the new one.
void onScaleChanged(GObject*, GParamSpec*, gpointer data) {
  auto* impl = static_cast<ProgressWindow::Impl*>(data);
  for (const auto& [element, image] : impl->images)
    impl->showImage(element, image.first, image.second);
}

}  // namespace

ProgressWindow::ProgressWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ProgressWindow> ProgressWindow::load(const std::string& builderFile,
                                                     WindowActions actions, std::string& error) {
  GError* gerror = nullptr;
  GtkBuilder* builder = gtk_builder_new();
  if (!gtk_builder_add_from_file(builder, builderFile.c_str(), &gerror)) {
    error = gerror ? gerror->message : "cannot read " + builderFile;
    if (gerror) g_error_free(gerror);
    g_object_unref(builder);
    return nullptr;
  }
  // Once this loop has passed, Impl::widget finds an object for each listed element, so the
  // methods do not test for null.
  for (const auto& [element, id] : elementIds()) {
    if (!gtk_builder_get_object(builder, id)) {
      error = builderFile + " has no object '" + id + "'";
      g_object_unref(builder);
      return nullptr;
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->builder = builder;
  impl->actions = std::move(actions);
  // The handlers get the Impl, not the ProgressWindow. Moving the unique_ptr into the window below
  // does not change the Impl's address, so p stays valid.
  Impl* p = impl.get();
  g_signal_connect(p->widget(Element::QuitButton), "clicked", G_CALLBACK(onQuit), p);
  g_signal_connect(p->widget(Element::RetryButton), "clicked", G_CALLBACK(onRetry), p);
  g_signal_connect(p->widget(Element::Window), "delete-event", G_CALLBACK(onDelete), p);
  g_signal_connect(p->widget(Element::Window), "key-press-event", G_CALLBACK(onKeyPress), p);
  g_signal_connect(p->widget(Element::RememberCheckBox), "toggled", G_CALLBACK(onRemember), p);
  g_signal_connect(p->widget(Element::SheetSubmitButton), "clicked", G_CALLBACK(onSubmit), p);
  g_signal_connect(p->widget(Element::SheetCancelButton), "clicked", G_CALLBACK(onCancel), p);
  g_signal_connect(p->widget(Element::Hyperlink), "activate-link", G_CALLBACK(onLink), p);
  g_signal_connect(p->widget(Element::Window), "notify::scale-factor", G_CALLBACK(onScaleChanged),
                   p);
  // The sheet hides on Escape or a close request instead of being destroyed; it is reused.
  g_signal_connect(p->widget(Element::Sheet), "delete-event", G_CALLBACK(gtk_widget_hide_on_delete),
                   nullptr);
  // Matches the initial closeBoxEnabled of false; setCloseBoxEnabled changes the two together.
  gtk_window_set_deletable(p->window(), FALSE);
  return std::unique_ptr<ProgressWindow>(new ProgressWindow(std::move(impl)));
}

ProgressWindow::~ProgressWindow() {
  closeDialogs();
  // Toplevels are owned by GTK's list of windows, not by the builder: destroy them ourselves.
  gtk_widget_destroy(impl_->widget(Element::Sheet));
  gtk_widget_destroy(impl_->widget(Element::Window));
  // The builder goes last, because widget() looks up both toplevels through it.
  g_object_unref(impl_->builder);
}

void ProgressWindow::setContentSize(int width, int height) {
  // The size request sets the minimum, and the resize brings a window that is already larger down
  // to the new size. The request alone would only make it grow.
  gtk_widget_set_size_request(impl_->widget(Element::Window), width, height);
  gtk_window_resize(impl_->window(), width, height);
}

void ProgressWindow::setKeepAbove(bool above) {
  // Remembered because runAlert gives its dialog the same level; otherwise the alert could end up
  // beneath this window.
  impl_->keepAbove = above;
  gtk_window_set_keep_above(impl_->window(), above);
}

void ProgressWindow::setTitle(const std::string& title) {
  gtk_window_set_title(impl_->window(), makeValidUtf8(title).c_str());
}

// Shows the text literally. With underlines off, a button shows "a_b" as written instead of taking
// the "_" as a mnemonic mark, and gtk_label_set_text treats a label likewise. Widgets of other
// kinds are left unchanged.
void ProgressWindow::setText(Element element, const std::string& text) {
  GtkWidget* w = impl_->widget(element);
  std::string valid = makeValidUtf8(text);
  if (GTK_IS_ENTRY(w)) {
    gtk_entry_set_text(GTK_ENTRY(w), valid.c_str());
  } else if (GTK_IS_LABEL(w)) {
    gtk_label_set_text(GTK_LABEL(w), valid.c_str());
  } else if (GTK_IS_BUTTON(w)) {
    gtk_button_set_use_underline(GTK_BUTTON(w), FALSE);
    gtk_button_set_label(GTK_BUTTON(w), valid.c_str());
  }
}

// The counterpart of setText for labels with an access key: "_Quit" shows as "Quit" and answers to
// Alt+Q, and "__" gives a real underscore. Entries are ignored.
void ProgressWindow::setMnemonicLabel(Element element, const std::string& label) {
  GtkWidget* w = impl_->widget(element);
  std::string valid = makeValidUtf8(label);
  if (GTK_IS_BUTTON(w)) {
    gtk_button_set_use_underline(GTK_BUTTON(w), TRUE);
    gtk_button_set_label(GTK_BUTTON(w), valid.c_str());
  } else if (GTK_IS_LABEL(w)) {
    gtk_label_set_text_with_mnemonic(GTK_LABEL(w), valid.c_str());
  }
}

void ProgressWindow::setVisible(Element element, bool visible) {
  gtk_widget_set_visible(impl_->widget(element), visible);
}

void ProgressWindow::setEnabled(Element element, bool enabled) {
  gtk_widget_set_sensitive(impl_->widget(element), enabled);
}

void ProgressWindow::setChecked(Element element, bool checked) {
  GtkWidget* w = impl_->widget(element);
  // Set quietly: only the user's clicks are actions.
  g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(onRemember), impl_.get());
  // "toggled" is emitted inside this call, so the block has to enclose it. Block and unblock match
  // on both function and data, and must stay paired or the user's clicks would no longer be
  // reported.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), checked);
  g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(onRemember), impl_.get());
}

void ProgressWindow::setSelectable(Element element, bool selectable) {
  GtkWidget* w = impl_->widget(element);
  if (GTK_IS_LABEL(w)) gtk_label_set_selectable(GTK_LABEL(w), selectable);
}

void ProgressWindow::setProgress(double value) {
  double fraction = value / 100.0;
  // Written as a negation so that NaN, which fails every comparison, also becomes 0. A value of
  // 42.5 gives 0.425, -5 gives 0 and 150 gives 1.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(impl_->widget(Element::ProgressBar)), fraction);
}

void ProgressWindow::focus(Element element) {
  GtkWidget* w = impl_->widget(element);
  // GTK lets a widget become the default only if its can-default property is set, so the two
  // buttons need it.
  if (element == Element::QuitButton || element == Element::RetryButton) {
    // Enter presses the button that has the focus, and the default one when none has.
    gtk_widget_grab_default(w);
  }
  gtk_widget_grab_focus(w);
}

void ProgressWindow::setCloseBoxEnabled(bool enabled) {
  impl_->closeBoxEnabled = enabled;
  gtk_window_set_deletable(impl_->window(), enabled);
}

bool ProgressWindow::setImage(Element element, const std::vector<std::string>& pngPaths, int size) {
  // The entry is recorded only after the picture was shown. A failed call leaves the earlier
  // entry, so a change of scale redraws the picture still on screen.
  if (!impl_->showImage(element, pngPaths, size)) return false;
  impl_->images[element] = {pngPaths, size};
  return true;
}

bool ProgressWindow::setWindowIcons(const std::vector<std::string>& pngPaths) {
  GList* icons = nullptr;
  for (const std::string& path : pngPaths) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    // Unreadable files are skipped; the call fails only when none could be loaded, and the window
    // then keeps the icons it had.
    if (pixbuf) icons = g_list_append(icons, pixbuf);
  }
  if (!icons) return false;
  gtk_window_set_icon_list(impl_->window(), icons);
  // GTK has copied the list and taken its own references, so our list and our reference to each
  // picture are both released.
  g_list_free_full(icons, g_object_unref);
  return true;
}

std::vector<int> ProgressWindow::windowIconSizes() const {
  std::vector<int> sizes;
  GList* icons = gtk_window_get_icon_list(impl_->window());
  for (GList* i = icons; i; i = i->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
  // Only the list itself is ours here. The pixbufs belong to the window and must not be released,
  // unlike in setWindowIcons.
  g_list_free(icons);
  return sizes;
}

namespace {
// Counts real pixels, not points: a 48-point picture drawn at scale 2 gives 96. Without a widget,
// for a widget that is not an image, or with no picture set, it gives 0.
int pictureWidth(GtkWidget* widget) {
  if (!widget || !GTK_IS_IMAGE(widget)) return 0;
  GtkImage* image = GTK_IMAGE(widget);
  int width = 0;
  if (gtk_image_get_storage_type(image) == GTK_IMAGE_SURFACE) {
    cairo_surface_t* surface = nullptr;
    g_object_get(image, "surface", &surface, nullptr);
    if (surface && cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE)
      width = cairo_image_surface_get_width(surface);
    // g_object_get returned a reference of our own, so it is dropped here; the pixbuf read below
    // is borrowed and is not.
    if (surface) cairo_surface_destroy(surface);
  } else if (gtk_image_get_storage_type(image) == GTK_IMAGE_PIXBUF) {
    width = gdk_pixbuf_get_width(gtk_image_get_pixbuf(image));
  }
  return width;
}
}  // namespace

int ProgressWindow::imagePixelWidth(Element element) const {
  return pictureWidth(impl_->widget(element));
}

int ProgressWindow::alertImagePixelWidth() const { return pictureWidth(impl_->alertImage); }

int ProgressWindow::scaleFactor() const { return impl_->scale(); }

void ProgressWindow::setLink(const std::string& text, const std::string& url) {
  // Kept unescaped for linkTarget; only the markup gets the escaped form. An "&" in the address
  // must become "&amp;" there, or GTK could not parse the markup.
  impl_->linkUrl = makeValidUtf8(url);
  std::string markup = "<a href=\"" + escapeMarkup(impl_->linkUrl) +
                       "\"><span foreground=\"blue\" "
                       "underline=\"single\">" +
                       escapeMarkup(makeValidUtf8(text)) + "</span></a>";
  gtk_label_set_markup(GTK_LABEL(impl_->widget(Element::Hyperlink)), markup.c_str());
}

void ProgressWindow::show() {
  gtk_widget_show(impl_->widget(Element::Window));
  gtk_window_present(impl_->window());
}

void ProgressWindow::queueRedraw() { gtk_widget_queue_draw(impl_->widget(Element::Window)); }

// Blocks until the sheet gets a response, while a nested main loop keeps the handlers running;
// endSheet is called from one of them. The sheet is hidden afterwards, not destroyed, so that it
// can run again.
int ProgressWindow::runSheet() {
  GtkDialog* sheet = impl_->sheet();
  impl_->sheetRunning = true;
  gtk_widget_grab_focus(impl_->widget(Element::SheetUsernameText));
  int response = gtk_dialog_run(sheet);
  impl_->sheetRunning = false;
  gtk_widget_hide(GTK_WIDGET(sheet));
  // GTK's own responses, such as a close request or the Cancel sent by closeDialogs, are negative
  // and all become -1. endSheet(3) makes this return 3, so its codes have to be 0 or more to be
  // told apart.
  return response >= 0 ? response : -1;
}

void ProgressWindow::endSheet(int code) {
  if (impl_->sheetRunning) gtk_dialog_response(impl_->sheet(), code);
}

bool ProgressWindow::runAlert(const AlertSpec& spec) {
  // The message goes through "%s" because GTK takes a printf format here; a "%" in the text would
  // otherwise be read as a conversion.
  GtkWidget* alert =
      gtk_message_dialog_new(impl_->window(), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE,
                             "%s", makeValidUtf8(spec.message).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s",
                                           makeValidUtf8(spec.information).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(alert), impl_->keepAbove);
  // Without a readable icon the alert is still shown, only with no picture.
  if (cairo_surface_t* icon = pictureSurface(spec.iconPaths, 48, impl_->scale())) {
    GtkWidget* image = gtk_image_new_from_surface(icon);
    cairo_surface_destroy(icon);
    gtk_widget_show(image);
    impl_->alertImage = image;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(alert), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  impl_->alertNo = gtk_dialog_add_button(GTK_DIALOG(alert), makeValidUtf8(spec.noLabel).c_str(),
                                         GTK_RESPONSE_NO);
  impl_->alertYes = gtk_dialog_add_button(GTK_DIALOG(alert), makeValidUtf8(spec.yesLabel).c_str(),
                                          GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_YES);
  gtk_widget_grab_focus(impl_->alertYes);
  // Set before the loop starts, so that callbacks running inside it can find the alert through
  // closeDialogs and the alert methods.
  impl_->alert = alert;
  int response = gtk_dialog_run(GTK_DIALOG(alert));
  impl_->alert = nullptr;
  // Cleared before the dialog is destroyed, so no method can reach widgets that are going away.
  impl_->alertYes = impl_->alertNo = impl_->alertImage = nullptr;
  gtk_widget_destroy(alert);
  // Escape, a close request and closeDialogs all count as No; only the Yes response gives true.
  return response == GTK_RESPONSE_YES;
}

// Only sends the responses. runAlert and runSheet take their dialogs down once control is back
// with them, so dialogUp can still be true right after this call. The alert then returns false and
// the sheet -1.
void ProgressWindow::closeDialogs() {
  if (impl_->alert) gtk_dialog_response(GTK_DIALOG(impl_->alert), GTK_RESPONSE_NO);
  if (impl_->sheetRunning) gtk_dialog_response(impl_->sheet(), GTK_RESPONSE_CANCEL);
}

bool ProgressWindow::dialogUp() const { return impl_->alert || impl_->sheetRunning; }

std::string ProgressWindow::text(Element element) const {
  GtkWidget* w = impl_->widget(element);
  const char* t = nullptr;
  if (GTK_IS_ENTRY(w)) {
    t = gtk_entry_get_text(GTK_ENTRY(w));
  } else if (GTK_IS_LABEL(w)) {
    t = gtk_label_get_text(GTK_LABEL(w));
  } else if (GTK_IS_BUTTON(w)) {
    // What is shown: the label without its mnemonic marks.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    // A button whose child is not a plain label gives an empty string.
    if (child && GTK_IS_LABEL(child)) t = gtk_label_get_text(GTK_LABEL(child));
  } else if (GTK_IS_PROGRESS_BAR(w)) {
    t = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(w));
  }
  return t ? t : "";
}

std::string ProgressWindow::title() const {
  const char* t = gtk_window_get_title(impl_->window());
  return t ? t : "";
}

bool ProgressWindow::isVisible(Element element) const {
  // Takes the parents into account: an element inside a hidden sheet is not visible, whatever
  // setVisible last gave it. isEnabled works the same way with insensitive parents.
  return gtk_widget_is_visible(impl_->widget(element));
}

bool ProgressWindow::isEnabled(Element element) const {
  return gtk_widget_is_sensitive(impl_->widget(element));
}

bool ProgressWindow::isChecked(Element element) const {
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(impl_->widget(element)));
}

bool ProgressWindow::hasFocus(Element element) const {
  GtkWidget* w = impl_->widget(element);
  GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(w));
  // The focus within the element's own toplevel, so this can be true while another window has the
  // keyboard.
  return gtk_window_get_focus(top) == w;
}

bool ProgressWindow::textHidden(Element element) const {
  GtkWidget* w = impl_->widget(element);
  return GTK_IS_ENTRY(w) && !gtk_entry_get_visibility(GTK_ENTRY(w));
}

bool ProgressWindow::keepAbove() const { return impl_->keepAbove; }

bool ProgressWindow::closeBoxEnabled() const {
  // Both must agree: the flag is what onDelete obeys, and GTK's setting is what the window manager
  // is told.
  return impl_->closeBoxEnabled && gtk_window_get_deletable(impl_->window());
}

// The text of the label that names the element, found by going through the known elements. A label
// counts only if its mnemonic leads to the element and its accessible object says so too;
// otherwise the result is empty.
std::string ProgressWindow::labelledBy(Element element) const {
  GtkWidget* target = impl_->widget(element);
  for (const auto& [e, id] : elementIds()) {
    GtkWidget* w = impl_->widget(e);
    if (GTK_IS_LABEL(w) && gtk_label_get_mnemonic_widget(GTK_LABEL(w)) == target) {
      // Screen readers read the same relation.
      AtkObject* label = gtk_widget_get_accessible(w);
      AtkRelationSet* relations = atk_object_ref_relation_set(label);
      bool related = atk_relation_set_contains_target(relations, ATK_RELATION_LABEL_FOR,
                                                      gtk_widget_get_accessible(target));
      // The relation set is a reference handed to us, while the accessible objects are borrowed
      // from their widgets.
      g_object_unref(relations);
      if (related) return gtk_label_get_text(GTK_LABEL(w));
    }
  }
  return "";
}

// The access key as a lower-case Unicode value, from the label itself or from the label inside a
// button: "_Quit" gives 113, the code of "q".
unsigned ProgressWindow::mnemonicKey(Element element) const {
  GtkWidget* w = impl_->widget(element);
  GtkWidget* label = GTK_IS_LABEL(w) ? w : nullptr;
  if (!label && GTK_IS_BIN(w)) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && GTK_IS_LABEL(child)) label = child;
  }
  if (!label) return 0;
  guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(label));
  // GTK reports VoidSymbol for a label without a mnemonic; it becomes 0 here.
  return key == GDK_KEY_VoidSymbol ? 0 : gdk_keyval_to_unicode(gdk_keyval_to_lower(key));
}

std::string ProgressWindow::linkTarget() const { return impl_->linkUrl; }

double ProgressWindow::progress() const {
  // Undoes the division in setProgress, but after its clamping: a value set as 150 reads back as
  // 100.
  return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(impl_->widget(Element::ProgressBar))) *
         100.0;
}

void ProgressWindow::contentSize(int& width, int& height) const {
  GtkWidget* w = impl_->widget(Element::Window);
  width = gtk_widget_get_allocated_width(w);
  height = gtk_widget_get_allocated_height(w);
}

Rect ProgressWindow::screenRect(Element element) const { return rectOf(impl_->widget(element)); }

bool ProgressWindow::alertUp() const { return impl_->alert != nullptr; }

std::string ProgressWindow::alertText() const {
  if (!impl_->alert) return "";
  gchar* primary = nullptr;
  gchar* secondary = nullptr;
  g_object_get(impl_->alert, "text", &primary, "secondary-text", &secondary, nullptr);
  // The newline is there even when one part is empty, so a caller can always split the text at it.
  // g_object_get returned copies, which are freed below.
  std::string out = std::string(primary ? primary : "") + "\n" + (secondary ? secondary : "");
  g_free(primary);
  g_free(secondary);
  return out;
}

std::string ProgressWindow::alertButtonLabel(bool yes) const {
  GtkWidget* button = yes ? impl_->alertYes : impl_->alertNo;
  // Null when no alert is up, since runAlert clears the pointers.
  if (!button) return "";
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
  return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

Rect ProgressWindow::alertRect() const { return impl_->alert ? rectOf(impl_->alert) : Rect{}; }

Rect ProgressWindow::alertButtonRect(bool yes) const {
  GtkWidget* button = yes ? impl_->alertYes : impl_->alertNo;
  return button ? rectOf(button) : Rect{};
}

bool ProgressWindow::alertButtonFocused(bool yes) const {
  GtkWidget* button = yes ? impl_->alertYes : impl_->alertNo;
  return button && gtk_window_get_focus(GTK_WINDOW(impl_->alert)) == button;
}

namespace {
// The X11 id of the toplevel's window. It gives 0, which is no valid window id, for a null widget,
// a window not yet realized or another backend.
unsigned long xidOf(GtkWidget* toplevel) {
  GdkWindow* w = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
  return w && GDK_IS_X11_WINDOW(w) ? gdk_x11_window_get_xid(w) : 0;
}
}  // namespace

unsigned long ProgressWindow::xid() const { return xidOf(impl_->widget(Element::Window)); }
unsigned long ProgressWindow::sheetXid() const { return xidOf(impl_->widget(Element::Sheet)); }
unsigned long ProgressWindow::alertXid() const { return xidOf(impl_->alert); }

// Takes the same path as a real close request: the event reaches onDelete, so nothing is reported
// while the close box is disabled. A window not yet realized is left alone.
void ProgressWindow::pressCloseBox() {
  GdkWindow* window = gtk_widget_get_window(impl_->widget(Element::Window));
  if (!window) return;
  // What GDK makes of the window manager's WM_DELETE_WINDOW message.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops the event's reference to the window, so one is taken here; without it the
  // window would lose a reference it still needs.
  event->any.window = GDK_WINDOW(g_object_ref(window));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

bool ProgressWindow::saveScreenshot(Element element, const std::string& pngPath) const {
  // A widget without a GdkWindow of its own is drawn into its parent's, so the picture then shows
  // that whole window.
  return screenshot(impl_->widget(element), pngPath);
}

bool ProgressWindow::saveAlertScreenshot(const std::string& pngPath) const {
  return impl_->alert && screenshot(impl_->alert, pngPath);
}

// The share of pixels that differ, from 0 to 1: 5 of 100 pixels give 0.05. A file that cannot be
// read or a difference in size gives 1, and no diff picture is written.
double comparePngs(const std::string& actualPath, const std::string& expectedPath, int tolerance,
                   const std::string& diffPath) {
  GdkPixbuf* a = gdk_pixbuf_new_from_file(actualPath.c_str(), nullptr);
  GdkPixbuf* b = gdk_pixbuf_new_from_file(expectedPath.c_str(), nullptr);
  double share = 1.0;
  if (a && b && gdk_pixbuf_get_width(a) == gdk_pixbuf_get_width(b) &&
      gdk_pixbuf_get_height(a) == gdk_pixbuf_get_height(b)) {
    int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
    // One file may have an alpha channel and the other not, so each keeps its own pixel step of 3
    // or 4 bytes.
    int na = gdk_pixbuf_get_n_channels(a), nb = gdk_pixbuf_get_n_channels(b);
    const guchar* pa = gdk_pixbuf_read_pixels(a);
    const guchar* pb = gdk_pixbuf_read_pixels(b);
    int sa = gdk_pixbuf_get_rowstride(a), sb = gdk_pixbuf_get_rowstride(b);
    GdkPixbuf* diff = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* pd = gdk_pixbuf_get_pixels(diff);
    int sd = gdk_pixbuf_get_rowstride(diff);
    long off = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows can be padded, so the row stride is used to step down, not the width times the
        // channels.
        const guchar* ca = pa + y * sa + x * na;
        const guchar* cb = pb + y * sb + x * nb;
        bool differs = false;
        // Only red, green and blue are compared, not alpha. The tolerance is inclusive: with 8,
        // the values 100 and 108 match and 100 and 109 differ.
        for (int c = 0; c < 3; ++c) differs |= std::abs(int(ca[c]) - int(cb[c])) > tolerance;
        guchar* cd = pd + y * sd + x * 3;
        // Differing pixels are pure red; the others show the actual picture at a quarter of its
        // brightness, 200 becoming 50, so that the red stands out.
        cd[0] = differs ? 255 : ca[0] / 4;
        cd[1] = differs ? 0 : ca[1] / 4;
        cd[2] = differs ? 0 : ca[2] / 4;
        off += differs;
      }
    }
    // Multiplying as double keeps the pixel count of a very large picture from overflowing an int.
    share = double(off) / (double(width) * height);
    if (!diffPath.empty()) gdk_pixbuf_save(diff, diffPath.c_str(), "png", nullptr, nullptr);
    g_object_unref(diff);
  }
  if (a) g_object_unref(a);
  if (b) g_object_unref(b);
  return share;
}

}  // namespace platform

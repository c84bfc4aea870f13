/* Plays the console user's session on a display: a settings manager owning _XSETTINGS_S0 that
 * publishes Gtk/Modules naming MODULE, and the root window's AT_SPI_BUS set to ADDRESS. Prints
 * "ready" once both are in place, then stays until it is ended.
 *   xsettings_manager MODULE ADDRESS */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static size_t put32(unsigned char* at, uint32_t v) {
  memcpy(at, &v, 4); /* in this machine's order, which the first byte names */
  return 4;
}

static size_t padded(size_t n) { return (n + 3) & ~(size_t)3; }

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* module = argv[1];
  const char* address = argv[2];
  Display* display = XOpenDisplay(NULL);
  if (!display) return 3;
  Window root = DefaultRootWindow(display);
  Window owner = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);

  /* One string setting: byte order, serial, count, then type, name and value. */
  static unsigned char blob[8192];
  const char* name = "Gtk/Modules";
  const size_t nameLength = strlen(name), valueLength = strlen(module);
  if (padded(nameLength) + padded(valueLength) + 64 > sizeof blob) return 4;
  size_t n = 0;
  const uint16_t probe = 1;
  blob[n++] = *(const unsigned char*)&probe == 1 ? LSBFirst : MSBFirst;
  n += 3;
  n += put32(blob + n, 1);
  n += put32(blob + n, 1);
  blob[n++] = 1; /* string */
  blob[n++] = 0;
  const uint16_t length16 = (uint16_t)nameLength;
  memcpy(blob + n, &length16, 2);
  n += 2;
  memcpy(blob + n, name, nameLength);
  n += padded(nameLength);
  n += put32(blob + n, 0);
  n += put32(blob + n, (uint32_t)valueLength);
  memcpy(blob + n, module, valueLength);
  n += padded(valueLength);

  Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  Atom selection = XInternAtom(display, "_XSETTINGS_S0", False);
  XChangeProperty(display, owner, settings, settings, 8, PropModeReplace, blob, (int)n);
  XSetSelectionOwner(display, selection, owner, CurrentTime);
  if (XGetSelectionOwner(display, selection) != owner) return 5;
  XClientMessageEvent announce;
  memset(&announce, 0, sizeof announce);
  announce.type = ClientMessage;
  announce.window = root;
  announce.message_type = XInternAtom(display, "MANAGER", False);
  announce.format = 32;
  announce.data.l[0] = CurrentTime;
  announce.data.l[1] = (long)selection;
  announce.data.l[2] = (long)owner;
  XSendEvent(display, root, False, StructureNotifyMask, (XEvent*)&announce);

  Atom bus = XInternAtom(display, "AT_SPI_BUS", False);
  XChangeProperty(display, root, bus, XA_STRING, 8, PropModeReplace,
                  (const unsigned char*)address, (int)strlen(address));
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}

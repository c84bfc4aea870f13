// DISPLAY values of any content (root's environment, or what a user handed over), each compared
// with what the X client library reads: a value root decides on names, as given and as handed to
// the window, the display, screen and transport the library opens.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/console_user.h"

namespace {

// Whether the client library reads `value` as `display`.
bool clientReadsAs(const std::string& value, const platform::PlainDisplay& display) {
  char* host = nullptr;
  int number = -1, screen = -1;
  if (!xcb_parse_display(value.c_str(), &host, &number, &screen)) return false;
  const std::string named = host;
  std::free(host);
  const bool loopback = named == "localhost" || named == "127.0.0.1";
  const bool local = named.empty() || named == "unix";
  return number >= 0 && static_cast<unsigned>(number) == display.number && screen >= 0 &&
         static_cast<unsigned>(screen) == display.screen &&
         (display.loopbackTcp ? loopback && 6000u + display.number <= 65535u : local);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  // An environment value holds no NUL.
  if (value.find('\0') != std::string::npos) return 0;
  const std::optional<platform::PlainDisplay> plain = platform::plainDisplay(value);
  if (!plain) return 0;
  if (!clientReadsAs(value, *plain) || !clientReadsAs(plain->value, *plain)) std::abort();
  // The value handed over is decided on again as itself.
  const std::optional<platform::PlainDisplay> again = platform::plainDisplay(plain->value);
  if (!again || again->value != plain->value) std::abort();
  return 0;
}

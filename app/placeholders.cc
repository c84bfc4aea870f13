/*
 * Edits `text` in place and then copies it to `out`; a span with no closing "@#" stays as it is.
 */
#include "app/placeholders.h"

void replacePlaceholder(std::string& out, std::string& text, const std::string& value,
                        const std::string& name) {
  const std::string marker = "@#" + name;
  size_t p = text.find(marker);
  if (p != std::string::npos) {
    size_t q = text.find("@#", p + 1);
    if (q != std::string::npos) text.replace(p, q + 2 - p, value);
  }
  out = text;
}

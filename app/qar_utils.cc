#include "app/qar_utils.h"

#include "dictionary/dictionary.h"

QarUtils::QarUtils() = default;

QarUtils::~QarUtils() = default;

void QarUtils::getLocalizedString(const std::string& key, std::string& text) const {
  if (!dictionary) {
    // Without a dictionary the English default after "=" is the answer.
    size_t eq = key.find('=');
    text = eq == std::string::npos ? std::string() : key.substr(eq + 1);
    return;
  }
  text = dravik::toUtf8(dictionary->lookup(key.c_str()));
}

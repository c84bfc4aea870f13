// String dictionary: a key carrying its English default ("$$$/QAR/Key=Default") is looked up in
// the dictionary of the chosen locale, and the default is the answer when the name is absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

#include "dictionary/dk_error.h"

namespace dravik_private {
class DictionaryImpl;
class UnicodeString;
}  // namespace dravik_private

namespace dravik {

// A shared, reference-counted UTF-16 text.
class QlexemeString {
 public:
  QlexemeString();
  explicit QlexemeString(const dravik_private::UnicodeString& text);
  QlexemeString(const QlexemeString& other);
  QlexemeString& operator=(const QlexemeString& other);
  ~QlexemeString();

  // Code units plus one for the terminator: the empty text has length 1.
  uint32_t length() const;
  // Copies min(length, size) - 1 units and a 0 unit; 'BUFF' after copying when the text did not
  // fit and throwIfShort is set. A size of 0 writes nothing.
  void copyTo(char16_t* buffer, unsigned size, bool throwIfShort) const;

 private:
  dravik_private::UnicodeString* text_;
};

class Dictionary {
 public:
  Dictionary();
  ~Dictionary();
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Adds the entries of a whole dictionary file (text form or binary); malformed parts are
  // skipped and what was read stays.
  void load(std::istream& in);
  // Never changes the dictionary: safe from several threads once loading is over.
  QlexemeString lookup(const char* key, const int* encoding = nullptr) const;

  dravik_private::DictionaryImpl* impl() const { return impl_; }

 private:
  dravik_private::DictionaryImpl* impl_;
};

// UTF-16 to UTF-8 for display; lone surrogates and NUL become U+FFFD.
std::string utf16ToUtf8(const char16_t* units, size_t count);
std::string toUtf8(const QlexemeString& text);

}  // namespace dravik

// Symbolic names of the status codes that travel through the installer: the install-manager
// library's statuses and the download engine's error codes. Events carry the names; a code
// without a row is written as its signed decimal text.
#pragma once

#include <map>
#include <string>

// One fixed table from code to name. It never changes after construction, so concurrent
// lookups need no lock.
class StatusNameTable {
 public:
  // The name of the code; false (out unchanged) when the code has no row.
  bool find(int code, std::string& out) const;
  // The name of the code, or its signed decimal text when it has none.
  std::string nameOrDecimal(int code) const;
  size_t size() const { return names.size(); }

 protected:
  void add(int code, const char* name) { names.emplace(code, name); }

 private:
  std::map<int, std::string> names;
};

// The install-manager library's statuses, 0 to 215.
class JexStatusNames : public StatusNameTable {
 public:
  JexStatusNames();
};

// The download engine's error codes, -100 to 0.
class EngineErrorNames : public StatusNameTable {
 public:
  EngineErrorNames();
};

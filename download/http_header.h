// One extra request header: a name and a value.
#pragma once

#include <string>

namespace dle {

class HTTPHeader {
 public:
  HTTPHeader() = default;
  HTTPHeader(std::string name, std::string value)
      : name(std::move(name)), value(std::move(value)) {}

  const std::string& headerName() const { return name; }
  const std::string& headerValue() const { return value; }
  void setHeaderName(const std::string& n) { name = n; }
  void setHeaderValue(const std::string& v) { value = v; }

 private:
  std::string name;
  std::string value;
};

}  // namespace dle

// Parses "--key=value" program arguments into a table of options.
#pragma once

#include <map>
#include <string>

#include "trellutils/logger.h"

namespace trell {

class CommandLineParser {
 public:
  CommandLineParser();
  ~CommandLineParser();

  // False only for an empty argument vector; bad arguments are logged and skipped.
  bool parse(int argc, const char* const* argv);
  bool hasArgument(const std::string& key) const;
  // Leaves `value` alone when the key is absent.
  bool getArgumentValue(const std::string& key, std::string& value) const;
  // The whole table, walked in key order (callers forward every option).
  const std::map<std::string, std::string>& getArguments() const { return options; }

 private:
  std::map<std::string, std::string> options;
  // Stays null: messages go through the TrellUtils log hook.
  AbstractLogger* logger;
};

}  // namespace trell

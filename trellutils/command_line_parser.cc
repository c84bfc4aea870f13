/*
 * Collects "--key=value" arguments into a map that the lookups then read. parse takes the
 * arguments one by one, and an argument that fails a check is passed over without stopping the
 * rest. The map is not cleared between calls, so a second parse adds to the first.
 */
#include "trellutils/command_line_parser.h"

#include <cstring>

namespace trell {

namespace {
constexpr const char* kParserComponent = "CommandLineParser";
}

CommandLineParser::CommandLineParser() : logger(nullptr) {}
CommandLineParser::~CommandLineParser() = default;

bool CommandLineParser::parse(int argc, const char* const* argv) {
  utilsLog(logger, kLogInfo, kParserComponent,
           "Parsing the command line provided. Number of command line arguments is %d", argc);
  if (argc < 1 || argv == nullptr) {
    utilsLog(logger, kLogError, kParserComponent,
             "Argument count is zero. There should be at least one i.e. name of application.");
    return false;
  }
  utilsLog(logger, kLogDebug, kParserComponent,
           "First command line argument is %s, Assuming the first argument to be executable "
           "address ignoring it.",
           argv[0] ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string arg = argv[i];
    utilsLog(logger, kLogDebug, kParserComponent, "Argument specified is %s", arg.c_str());
    // macOS can pass a process serial number argument ("-psn_...") when it launches an
    // application; it is no option and is skipped without an error.
    if (arg.compare(0, 4, "-psn") == 0) continue;
    // The first "=" splits the argument, so a value may hold more of them: "--a=b=c" gives key "a"
    // and value "b=c".
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      utilsLog(logger, kLogError, kParserComponent, "The argument does not contain any \"=\"");
      continue;
    }
    std::string keyPart = arg.substr(0, eq);
    std::string value = arg.substr(eq + 1);
    if (keyPart.compare(0, 2, "--") != 0) {
      utilsLog(logger, kLogError, kParserComponent,
               "The \"--\" is not there for the argument. Every argument should have \"--\"");
      continue;
    }
    std::string key = keyPart.substr(2);
    // Both halves are required: "--=v" and "--k=" are skipped.
    if (key.empty() || value.empty()) {
      utilsLog(logger, kLogError, kParserComponent, "The argument key or value is empty for %s",
               arg.c_str());
      continue;
    }
    // The first value of a key wins; a repeat is logged and dropped.
    if (options.count(key)) {
      utilsLog(logger, kLogError, kParserComponent, "The argument %s already sepecified",
               key.c_str());
      continue;
    }
    options.emplace(std::move(key), std::move(value));
  }
  return true;
}

bool CommandLineParser::hasArgument(const std::string& key) const { return options.count(key); }

bool CommandLineParser::getArgumentValue(const std::string& key, std::string& value) const {
  auto it = options.find(key);
  if (it == options.end()) return false;
  value = it->second;
  return true;
}

}  // namespace trell

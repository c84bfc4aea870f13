// An event of any text, as it is stamped and wrapped for its post: the user GUID and workflow id
// come from the command line, parameters from the library and the system. Input: the nine
// fields of the event, then pairs of parameter name and value, all separated by NUL. The
// document must always be made, and read back it holds every value, with only what no XML
// document can hold replaced.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/hosted_event.h"
#include "trellutils/xml_parser.h"

namespace {

std::string textAt(trell::XMLParser& parser, const std::string& query) {
  std::string value;
  parser.stringValueForXQuery(query, value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= input.size();) {
    const size_t nul = std::min(input.find('\0', at), input.size());
    parts.push_back(input.substr(at, nul - at));
    at = nul + 1;
  }
  parts.resize(std::max<size_t>(parts.size(), 9));

  EVSFramework::HostedEvent event;
  std::string* fields[] = {&event.eventGuid,          &event.eventDts,    &event.eventCode,
                           &event.eventSubCode,       &event.eventSource, &event.userGuid,
                           &event.eventReqActionCode, &event.userTID,     &event.blob};
  for (size_t i = 0; i < 9; ++i) *fields[i] = parts[i];
  for (size_t i = 9; i + 1 < parts.size(); i += 2)
    event.addParam(parts[i].c_str(), parts[i + 1].c_str());
  const auto given = event.params;

  std::string list;
  if (!stampAndWrapEvent(
          event, "hxaq", [] { return std::string("{WID}"); }, list))
    __builtin_trap();
  trell::XMLParser parser;
  if (!parser.initWithXMLString(list)) __builtin_trap();
  const char* names[] = {"eventGuid",          "eventDts",    "eventCode",
                         "eventSubCode",       "eventSource", "userGuid",
                         "eventReqActionCode", "userTID",     "blob"};
  for (size_t i = 0; i < 9; ++i) {
    if (textAt(parser, std::string("/eventList/HostedEvent/") + names[i]) !=
        trell::xmlSafeText(*fields[i])) {
      __builtin_trap();
    }
  }
  unsigned count = 0;
  void* nodes =
      parser.getNodeListForXQuery("/eventList/HostedEvent/eventParamData/eventParam", &count);
  if (count != event.params.size()) __builtin_trap();
  std::vector<std::pair<std::string, std::string>> read;
  for (unsigned i = 0; i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(nodes, static_cast<int>(i));
    read.emplace_back(parser.getAttributeMapFromNode(node)["name"],
                      parser.getMapOfNode(node)["eventParam"]);
  }
  for (const auto& [name, value] : given) {
    // Stamping sets these two; an empty workflow id counts as none.
    if (name == "TimeStamp" || (name == "qarWorkflowID" && value.empty())) continue;
    bool found = false;
    for (const auto& r : read)
      found =
          found || (r.first == trell::xmlSafeText(name) && r.second == trell::xmlSafeText(value));
    if (!found) __builtin_trap();
  }
  return 0;
}

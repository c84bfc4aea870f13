// What both stand-in peers share: the packet form, a record file written line by line, and the
// fields of a received document in their order.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "trellutils/communication_bridge.h"
#include "trellutils/xml_parser.h"

namespace peer {

inline trell::CommunicationBridge::CBPacket packetOf(const std::string& text) {
  trell::CommunicationBridge::CBPacket p;
  p.type = 10;
  p.id = 65535;
  p.length = static_cast<uint32_t>(text.size() + 1);
  p.payload = text;
  return p;
}

// A root element with one child per (name, value); a "-" value leaves the element out.
inline std::string document(const std::string& root,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
  trell::XMLParser parser;
  void* node = nullptr;
  std::string xml;
  if (!parser.initWithXMLString("<" + root + "/>") || !parser.getRootNode(node)) return xml;
  for (const auto& [name, value] : fields) {
    if (value != "-") parser.addChildToNode(name, value, node);
  }
  parser.getXMLString(xml);
  return xml;
}

// The children of the root as (name, text) in document order; false when it is not XML.
inline bool fieldsOf(const std::string& payload,
                     std::vector<std::pair<std::string, std::string>>& out) {
  trell::XMLParser parser;
  if (!parser.initWithXMLString(payload)) return false;
  unsigned count = 0;
  void* list = parser.getNodeListForXQuery("/*/*", &count);
  for (unsigned i = 0; i < count; ++i) {
    for (const auto& kv :
         parser.getMapOfNode(parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i))))
      out.push_back(kv);
  }
  return true;
}

// Appends whole lines, each flushed at once, so a test can read the record while we run.
class Record {
 public:
  explicit Record(const std::string& path) {
    if (!path.empty()) file = std::fopen(path.c_str(), "a");
  }
  ~Record() {
    if (file) std::fclose(file);
  }
  void line(std::string text) {
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    if (file) {
      std::fprintf(file, "%s\n", text.c_str());
      std::fflush(file);
    }
  }

 private:
  FILE* file = nullptr;
};

}  // namespace peer

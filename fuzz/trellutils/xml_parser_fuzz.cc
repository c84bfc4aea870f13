// XML text from the network and from pipes, queried and serialised as callers do.
#include <cstddef>
#include <cstdint>
#include <string>

#include "trellutils/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trell::XMLParser parser;
  if (!parser.initWithXMLString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  std::string out;
  (void)parser.getXMLString(out);
  unsigned int count = 0;
  void* list = parser.getNodeListForXQuery("//*", &count);
  // The query matches every element, and serialising a node may write out its whole subtree again,
  // so deeply nested input would cost quadratic time. Looking at 64 nodes at most keeps one input
  // cheap however many elements it has.
  for (unsigned int i = 0; i < count && i < 64; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    (void)parser.getMapFromNode(node);
    (void)parser.getAttributeMapFromNode(node);
    (void)parser.getNodeXMLString(node, out);
  }
  return 0;
}

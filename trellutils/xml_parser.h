// One XML document, loaded from a file or text, with XPath look-ups, node-to-map conversion,
// building and serialising. Node and node-list handles stay valid until the parser is destroyed.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "trellutils/logger.h"

namespace trell {

// The largest document each use reads, each well above its real size: anything bigger is
// refused before it is parsed.
namespace XmlLimits {
inline constexpr size_t kDefault = 16u << 20;
inline constexpr size_t kPipeMessage = 409600;  // one packet of the named-pipe bridge
inline constexpr size_t kManifest = 4u << 20;
inline constexpr size_t kValidationData = 64u << 20;
inline constexpr size_t kApplicationsList = 8u << 20;
inline constexpr size_t kServiceAnswer = 1u << 20;
}  // namespace XmlLimits

// The text with each byte that is not well-formed UTF-8, and each character no XML document may
// hold (a control character other than tab, line feed and carriage return, U+FFFE, U+FFFF),
// replaced by U+FFFD: libxml2 writes such a text empty, or an attribute no parser reads back.
std::string xmlSafeText(const std::string& text);

class XMLParser {
 public:
  XMLParser();
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  bool initWithXMLPath(const std::string& path);
  bool initWithXMLString(const std::string& xml);
  // The cap on the document the next init reads (XmlLimits::kDefault until set).
  void setMaxDocumentSize(size_t bytes) { maxDocumentSize = bytes; }
  bool isInitialized() const { return document != nullptr; }

  bool saveToFile(const std::string& path);
  bool getXMLString(std::string& out);

  bool nodeExistsXQuery(const std::string& query);
  bool stringValueForXQuery(const std::string& query, std::string& out);
  void* getNodeForXQuery(const std::string& query);
  void* getNodeListForXQuery(const std::string& query, unsigned int* count);
  void* getNodeAtIndexFromNodeList(void* nodeList, int index);

  bool getNodeXMLString(void* node, std::string& out);
  bool getNodeXMLStringOfNode(void* node, std::string& out);
  std::map<std::string, std::string> getMapFromNode(void* node);
  std::map<std::string, std::string> getMapOfNode(void* node);
  std::map<std::string, std::string> getAttributeMapFromNode(void* node);
  bool getRootNode(void*& out);

  bool createNodeWithNameAndValue(const std::string& name, const std::string& value, void*& out);
  bool addChildToNode(const std::string& name, const std::string& value, void* parent);
  bool addChildToNode(const std::string& name, const std::string& value, void* parent, void*& out);
  bool addChildToNode(void* child, void* parent);
  bool addAttributeToNode(void* element, const std::string& name, const std::string& value);

 private:
  enum class Owned { kDocument, kNodeList, kElement };
  struct OwnedObject {
    Owned kind;
    void* object;
  };

  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool checkInitialized();
  // A document and a node: each missing one logs its own line.
  bool checkNode(void* node, const char* notInitialized, const char* nullNode);
  std::vector<void*>* queryNodes(const std::string& query, std::string& error, bool& ok);
  std::map<std::string, std::string> mapOf(const std::vector<void*>& nodes);

  // The document from data, or null after the failure's log lines.
  void* parse(const char* data, size_t size, std::string& error, bool& refused);

  AbstractLogger* logger;
  std::vector<OwnedObject> ownedObjects;
  void* document;
  size_t maxDocumentSize = XmlLimits::kDefault;
};

}  // namespace trell

// XML documents over libxml2. Input comes from the network and from pipes and is parsed as
// root, so no network access, no DTD loading and no entity substitution; documents that
// declare or reference entities are refused, and any parse error is a failure.
//
// Documents and nodes are handed out as untyped handles so that callers outside platform/
// never see libxml2 types.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform::xml {

enum class NodeKind { kDocument, kElement, kAttribute, kText, kComment, kOther };

// Shapes no document of ours comes near and that cost the parser far more than their size
// (its attribute checks grow with the square of their number).
struct ShapeLimits {
  unsigned maxAttributes = 1000;  // on one element
  unsigned maxDepth = 256;        // elements open at once
};

// A linear pre-scan of the markup: false with `reason` when an element has too many attributes
// or the nesting is too deep. It does not check well-formedness; the parser does.
bool checkShape(const char* data, size_t size, std::string& reason, const ShapeLimits& limits = {});

// A parsed document, or null with `error` set; `refused` (when given) tells a document turned
// away by checkShape from one that failed to parse.
void* parseDocument(const char* data, size_t size, std::string& error, bool* refused = nullptr);
void freeDocument(void* doc);

// Evaluates an XPath 1.0 expression with the document node as context. False with `error`
// on an evaluation error; true otherwise, with the resulting nodes (none for a result that is
// not a node set). Namespace nodes are left out: libxml2 frees them with the result.
bool evaluate(void* doc, const std::string& query, std::vector<void*>& nodes, std::string& error);

NodeKind kind(void* node);
std::string name(void* node);
// Text content of the node and its descendants (an attribute's value).
std::string stringValue(void* node);
std::vector<void*> children(void* node);
std::vector<void*> attributes(void* node);
void* rootElement(void* doc);
// The node's own markup, not indented.
bool nodeMarkup(void* node, std::string& out);
// The whole document, indented. `encoding` non-null re-encodes and declares that encoding for
// this serialisation only.
bool documentMarkup(void* doc, const char* encoding, std::string& out);
// The encoding named by the document's declaration; empty when there is none.
std::string declaredEncoding(void* doc);

// A free-standing element with a text value; null on failure.
void* newElement(const std::string& name, const std::string& value);
// True when the node belongs to no tree: its owner must free it with freeNode.
bool isDetached(void* node);
void freeNode(void* node);
// Moves `child` (detaching it from where it is) to the end of `parent`'s children.
bool appendChild(void* parent, void* child);
bool addAttribute(void* element, const std::string& name, const std::string& value);

// Property lists (the XML form), enough for reports and embedded bundle information.
struct PlistEntry;
struct PlistValue {
  enum class Type { kOther, kString, kDict, kArray };
  Type type = Type::kOther;
  std::string string;
  std::vector<PlistEntry> dict;
  std::vector<PlistValue> array;

  // The dictionary entry for `key`, or null.
  const PlistValue* find(const std::string& key) const;
};
struct PlistEntry {
  std::string key;
  PlistValue value;
};
bool parsePlist(const char* data, size_t size, PlistValue& out);

}  // namespace platform::xml

/*
 * Wraps the platform's XML functions behind a parser that holds one document and hands out nodes
 * and node lists as untyped handles. An init call reads and parses the input within the size cap,
 * after which queries, conversions and serialising work on that document. Documents, node lists
 * and created elements are recorded in ownedObjects, and the destructor releases them from there,
 * so callers free nothing. Failures come back as false, null or an empty map, mostly with a log
 * line.
 */
#include "trellutils/xml_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/xml.h"
#include "trellutils/atomic_file.h"
#include "trellutils/fd_io.h"
#include "trellutils/utf8.h"

namespace trell {

namespace {

namespace px = platform::xml;

// What an XML 1.0 document may hold.
bool isXmlChar(uint32_t cp) {
  // What matters is the gaps: surrogates, 0xFFFE and 0xFFFF fall between the ranges. DEL and the
  // C1 controls pass, so this is a looser test than isHiddenControl.
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool caseInsensitiveEquals(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  // The loop stops at the end of the shorter text, so both must have ended here: "utf-8" equals
  // "UTF-8", but "UTF-1" does not equal "UTF-16".
  return i == a.size() && !b[i];
}

}  // namespace

std::string xmlSafeText(const std::string& text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = decodeUtf8(text, i, cp);
    if (len == 0 || !isXmlChar(cp)) {
      out += kReplacement;
      // After a malformed byte decoding resumes at the very next one, so C0 80 becomes two
      // replacement characters. A well-formed but forbidden character is skipped whole, so the
      // three bytes of U+FFFE become one.
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

XMLParser::XMLParser() : logger(nullptr), document(nullptr) {}

XMLParser::~XMLParser() {
  // Created elements that ended up inside a document (or inside another created element) are
  // freed with that tree; freeing them again here would be a double free. Which ones stand
  // alone must be decided before any tree is released.
  std::vector<void*> freeStanding;
  // Appending an element to a tree does not take its record out of ownedObjects, so the node
  // itself has to be asked whether it still stands alone.
  for (const OwnedObject& o : ownedObjects) {
    if (o.kind == Owned::kElement && px::isDetached(o.object)) freeStanding.push_back(o.object);
  }
  for (void* e : freeStanding) px::freeNode(e);
  for (const OwnedObject& o : ownedObjects) {
    if (o.kind == Owned::kDocument) px::freeDocument(o.object);
    // The cast restores the type queryNodes allocated. Deleting the vector frees none of the nodes
    // it points to.
    if (o.kind == Owned::kNodeList) delete static_cast<std::vector<void*>*>(o.object);
  }
}

void XMLParser::log(int level, const char* format, ...) {
  // A message longer than 2047 characters is cut off here. The finished text then goes on as an
  // argument of "%s", so a percent sign in a query or path is not read as a format a second time.
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  utilsLog(logger, level, "XMLParser", "%s", buffer);
}

bool XMLParser::checkInitialized() {
  if (document) return true;
  log(kLogDebug, "XML Not initialized");
  return false;
}

// The document is checked first, so a null node is reported only when a document is loaded. With
// no document two lines appear: the one from checkInitialized and the caller's own.
bool XMLParser::checkNode(void* node, const char* notInitialized, const char* nullNode) {
  if (!checkInitialized()) {
    log(kLogDebug, "%s", notInitialized);
    return false;
  }
  if (!node) {
    log(kLogDebug, "%s", nullNode);
    return false;
  }
  return true;
}

// Tells two kinds of failure apart for the init methods. A refusal, by the cap or by the platform
// parser, is logged here and sets refused; an ordinary parse error only fills error and is left
// for the caller to log. A document of exactly maxDocumentSize bytes still passes.
void* XMLParser::parse(const char* data, size_t size, std::string& error, bool& refused) {
  refused = false;
  if (size > maxDocumentSize) {
    refused = true;
    error = "more than " + std::to_string(maxDocumentSize) + " bytes";
  } else if (void* doc = px::parseDocument(data, size, error, &refused)) {
    return doc;
  }
  if (refused) log(kLogWarn, "XML document refused: %s", error.c_str());
  return nullptr;
}

bool XMLParser::initWithXMLPath(const std::string& path) {
  // A parser takes one document in its life, which keeps the handles already given out valid.
  // After a failed init document is still null, so another attempt is allowed.
  if (document) {
    log(kLogWarn, "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  // One byte beyond the cap is enough to know the file is too large: it is never read whole.
  std::string data;
  bool readOk = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // With the default cap of 16777216 up to 16777217 bytes are read, and parse refuses the file
    // if the last one is there. A cap of SIZE_MAX is passed unchanged because adding one would
    // wrap to 0.
    readOk = fdio::readUpTo(fd, maxDocumentSize == SIZE_MAX ? SIZE_MAX : maxDocumentSize + 1, data);
    close(fd);
  }
  std::string error;
  // An empty file is reported like an unreadable one and never reaches the parser.
  if (!readOk || data.empty()) {
    log(kLogWarn, "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
    error = "could not read the file";
  } else {
    bool refused = false;
    void* doc = parse(data.data(), data.size(), error, refused);
    if (doc) {
      // ownedObjects is what frees the document later; the document member is just the pointer the
      // other methods work on.
      ownedObjects.push_back({Owned::kDocument, doc});
      document = doc;
      return true;
    }
    // parse has already logged the refusal, so the lines below are kept for other errors.
    if (refused) return false;
    log(kLogWarn, "Error in initWithXMLPath %s", path.c_str());
  }
  log(kLogWarn, "Error Description %s", error.c_str());
  return false;
}

bool XMLParser::initWithXMLString(const std::string& xml) {
  if (document) {
    log(kLogWarn, "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  std::string error;
  bool refused = false;
  void* doc = parse(xml.data(), xml.size(), error, refused);
  if (!doc) {
    if (!refused)
      log(kLogDebug, "Error in initWithXMLString, error description - %s", error.c_str());
    return false;
  }
  ownedObjects.push_back({Owned::kDocument, doc});
  document = doc;
  return true;
}

bool XMLParser::saveToFile(const std::string& path) {
  if (path.empty() || !document) return false;
  std::string declared = px::declaredEncoding(document);
  std::string bytes;
  bool ok;
  // A document that declares, say, ISO-8859-1 is asked for as UTF-8. One that declares UTF-8 in
  // any letter case, or nothing, is serialised with no encoding requested.
  if (!declared.empty() && !caseInsensitiveEquals(declared, "UTF-8")) {
    ok = px::documentMarkup(document, "UTF-8", bytes);
  } else {
    ok = px::documentMarkup(document, nullptr, bytes);
  }
  // The file is touched only once the whole document has been serialised in memory.
  return ok && writeFileAtomically(path, bytes);
}

bool XMLParser::getXMLString(std::string& out) {
  std::string bytes;
  if (!document || !px::documentMarkup(document, nullptr, bytes)) {
    log(kLogDebug, "Error in getXMLString");
    return false;
  }
  // A document kept in another encoding does not decode as UTF-8; say so rather than hand
  // out bytes the caller would misread.
  if (!isValidUtf8(bytes)) {
    log(kLogDebug, "Error in getXMLString");
    return false;
  }
  out = bytes;
  return true;
}

std::vector<void*>* XMLParser::queryNodes(const std::string& query, std::string& error, bool& ok) {
  auto* nodes = new std::vector<void*>();
  // The list is recorded before the query runs, so it has an owner even when evaluation fails. It
  // lives until the destructor, which lets getNodeListForXQuery hand it out as a handle.
  ownedObjects.push_back({Owned::kNodeList, nodes});
  ok = px::evaluate(document, query, *nodes, error);
  return nodes;
}

bool XMLParser::nodeExistsXQuery(const std::string& query) {
  if (!checkInitialized()) {
    log(kLogDebug, "Error in nodeExistsXQuery for query - %s", query.c_str());
    return false;
  }
  // No handle leaves this method, so a local list does and nothing is added to ownedObjects.
  std::vector<void*> nodes;
  std::string error;
  if (px::evaluate(document, query, nodes, error) && !nodes.empty()) return true;
  log(kLogDebug, "Node count < 0 in nodeExistsXQuery for query - %s", query.c_str());
  return false;
}

bool XMLParser::stringValueForXQuery(const std::string& query, std::string& out) {
  if (!checkInitialized()) {
    log(kLogDebug, "Error in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  std::vector<void*> nodes;
  std::string error;
  if (!px::evaluate(document, query, nodes, error) || nodes.empty()) {
    log(kLogDebug, "Node count < 0 in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  // Only the first match counts; further ones are ignored.
  out = px::stringValue(nodes[0]);
  return true;
}

void* XMLParser::getNodeForXQuery(const std::string& query) {
  if (!checkInitialized()) {
    log(kLogDebug, "Error in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  std::string error;
  bool ok;
  std::vector<void*>* nodes = queryNodes(query, error, ok);
  if (!ok || nodes->empty()) {
    log(kLogDebug, "Node count < 0 in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  return (*nodes)[0];
}

void* XMLParser::getNodeListForXQuery(const std::string& query, unsigned int* count) {
  // Cleared before any check, so each path that returns null leaves a count of 0.
  if (count) *count = 0;
  if (!checkInitialized()) {
    log(kLogDebug, "Error in getNodeListForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  std::string error;
  bool ok;
  std::vector<void*>* nodes = queryNodes(query, error, ok);
  if (!ok) {
    log(kLogDebug, "Node Not found in getNodeListForXQuery for query - %s - err( %s )",
        query.c_str(), error.c_str());
    return nullptr;
  }
  // No match gives null just as a failed query does, but without a log line.
  if (nodes->empty()) return nullptr;
  if (count) *count = static_cast<unsigned int>(nodes->size());
  return nodes;
}

void* XMLParser::getNodeAtIndexFromNodeList(void* nodeList, int index) {
  if (!checkInitialized()) {
    log(kLogDebug, "Error in getNodeAtIndexFromNodeList");
    return nullptr;
  }
  if (!nodeList) {
    log(kLogDebug, "Error in getNodeAtIndexFromNodeList, QBNodeList is NULL");
    return nullptr;
  }
  // The cast is unchecked: the handle must be one that getNodeListForXQuery returned and whose
  // parser still exists.
  auto* nodes = static_cast<std::vector<void*>*>(nodeList);
  if (index < 0 || static_cast<size_t>(index) >= nodes->size()) {
    log(kLogDebug, "Error in getNodeAtIndexFromNodeList, invalid index - %d ", index);
    return nullptr;
  }
  return (*nodes)[static_cast<size_t>(index)];
}

bool XMLParser::getNodeXMLString(void* node, std::string& out) {
  if (!checkNode(node, "Error in getNodeXMLString", "Error in getNodeXMLString, node is null"))
    return false;
  std::vector<void*> kids = px::children(node);
  if (kids.empty()) {
    log(kLogDebug, "Error in getNodeXMLString, current node is null");
    return false;
  }
  // The result is the markup of the first child that is not a comment, not of the node itself: for
  // <a><!--x--><b/></a> it is that of b. With nothing but comments inside, the result is false.
  for (void* child : kids) {
    if (px::kind(child) == px::NodeKind::kComment) continue;
    return getNodeXMLStringOfNode(child, out);
  }
  return false;
}

bool XMLParser::getNodeXMLStringOfNode(void* node, std::string& out) {
  if (!checkNode(node, "Error invalid access in getNodeXMLStringOfNode",
                 "Error in getNodeXMLString, node is null"))
    return false;
  // Filled separately so that out keeps its old value when serialising fails.
  std::string markup;
  if (!px::nodeMarkup(node, markup)) return false;
  out = markup;
  return true;
}

std::map<std::string, std::string> XMLParser::mapOf(const std::vector<void*>& nodes) {
  std::map<std::string, std::string> map;
  for (void* n : nodes) {
    px::NodeKind k = px::kind(n);
    // Text and comments have no name to key them by.
    if (k != px::NodeKind::kElement && k != px::NodeKind::kAttribute) continue;
    // emplace keeps the first entry for a name: children <a>1</a><a>2</a> give a single pair, a
    // with 1.
    map.emplace(px::name(n), px::stringValue(n));
  }
  return map;
}

std::map<std::string, std::string> XMLParser::getMapFromNode(void* node) {
  if (!checkNode(node, "Error in getMapFromNode", "getMapFromNode ... node is null")) return {};
  return mapOf(px::children(node));
}

std::map<std::string, std::string> XMLParser::getAttributeMapFromNode(void* node) {
  if (!checkNode(node, "Error in getMapFromNode", "getMapFromNode ... node is null")) return {};
  return mapOf(px::attributes(node));
}

std::map<std::string, std::string> XMLParser::getMapOfNode(void* node) {
  if (!checkNode(node, "Error in getMapOfNode", "getMapFromNode ... node is null")) return {};
  px::NodeKind k = px::kind(node);
  if (k == px::NodeKind::kComment || k == px::NodeKind::kText) return {};
  return {{px::name(node), px::stringValue(node)}};
}

bool XMLParser::getRootNode(void*& out) {
  if (!document) {
    log(kLogDebug, "Error in getRootNode");
    return false;
  }
  // True says that a document is loaded; the pointer is passed on as the platform returned it.
  out = px::rootElement(document);
  return true;
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                           void*& out) {
  // No document is needed for this. The new element stands alone until it is appended somewhere,
  // and the destructor frees it if that never happens.
  void* element = px::newElement(name, value);
  if (!element) {
    log(kLogDebug, "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  ownedObjects.push_back({Owned::kElement, element});
  out = element;
  return true;
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value, void* parent) {
  void* ignored = nullptr;
  return addChildToNode(name, value, parent, ignored);
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value, void* parent,
                               void*& out) {
  if (!parent) {
    log(kLogDebug, "Error in createNodeWithNameAndValue, node is null!");
    return false;
  }
  void* element = nullptr;
  if (!createNodeWithNameAndValue(name, value, element)) {
    log(kLogDebug, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  // Set before the append, so when appendChild fails the caller still has the new element, which
  // the parser goes on owning.
  out = element;
  return px::appendChild(parent, element);
}

bool XMLParser::addChildToNode(void* child, void* parent) {
  if (!child || !parent) {
    log(kLogDebug, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  return px::appendChild(parent, child);
}

bool XMLParser::addAttributeToNode(void* element, const std::string& name,
                                   const std::string& value) {
  if (!element) {
    log(kLogDebug, "Error in addAttributeToNode, node is null!");
    return false;
  }
  return px::addAttribute(element, name, value);
}

}  // namespace trell

/*
 * Parses XML with libxml2 and lets callers query, read, edit and write the resulting tree, passing
 * documents and nodes around as untyped pointers. Input goes through a raw byte scan that caps
 * nesting and attribute counts before the parser builds a tree, and a tree that involves entities
 * is then refused. Nodes found by a query or by walking belong to their document and end with it,
 * while a newly made element belongs to the caller until it is appended. A small property-list
 * reader sits on the same parser and copies what it needs, so its result outlives the document.
 */
#include "platform/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include <cstring>
#include <mutex>

namespace platform::xml {

namespace {

// libxml2's global state has to be set up once before threads use it, so the paths that start from
// nothing, parseDocument and newElement, both come through here.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Without a handler libxml2 prints errors to stderr. The text is still kept in the context's
// lastError, where parseDocument and evaluate read it.
void ignoreError(void*, xmlErrorPtr) {}

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Takes ownership of a string allocated by libxml2, which must be released with xmlFree; null
// becomes "".
std::string takeString(xmlChar* s) {
  std::string out = s ? reinterpret_cast<const char*>(s) : "";
  if (s) xmlFree(s);
  return out;
}

// The result borrows the string's buffer, so it is valid only while `s` lives unchanged.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// An entity reference anywhere in the tree means the document relies on a DTD we refuse to
// read; such text would otherwise be expanded by whoever asks for string values.
bool hasEntityReference(xmlNodePtr node) {
  // Siblings are walked by the loop and only children recurse, so the stack grows with nesting
  // depth, which checkShape has already capped, and not with document length.
  for (xmlNodePtr n = node; n; n = n->next) {
    if (n->type == XML_ENTITY_REF_NODE || n->type == XML_ENTITY_NODE ||
        n->type == XML_ENTITY_DECL) {
      return true;
    }
    if (n->type == XML_ELEMENT_NODE) {
      // Attributes hang off `properties`, not `children`, and a reference in an attribute value is
      // a child node of that attribute.
      for (xmlAttrPtr a = n->properties; a; a = a->next) {
        if (hasEntityReference(a->children)) return true;
      }
    }
    if (n->children && n->type != XML_ATTRIBUTE_NODE && hasEntityReference(n->children)) {
      return true;
    }
  }
  return false;
}

// A declaration is enough, even if nothing refers to it; a DOCTYPE that declares no entities
// passes.
bool declaresEntities(xmlDocPtr doc) {
  for (xmlDtdPtr dtd : {doc->intSubset, doc->extSubset}) {
    if (dtd && (dtd->entities || dtd->pentities)) return true;
  }
  return false;
}

}  // namespace

// One forward pass over the bytes that tracks only depth and attribute counts, so excessive input
// is turned away before libxml2 allocates a tree. Well-formedness is left to the parser: an
// unterminated construct just ends the scan with true. `reason` is written only on refusal.
bool checkShape(const char* data, size_t size, std::string& reason, const ShapeLimits& limits) {
  const char* p = data;
  const char* end = data + size;
  auto startsWith = [&](const char* at, const char* text) {
    size_t n = std::strlen(text);
    return static_cast<size_t>(end - at) >= n && std::memcmp(at, text, n) == 0;
  };
  // Moves past the first occurrence of text; false when there is none.
  auto skipPast = [&](const char* text) {
    size_t n = std::strlen(text);
    for (; p + n <= end; ++p) {
      if (std::memcmp(p, text, n) == 0) {
        p += n;
        return true;
      }
    }
    p = end;
    return false;
  };
  unsigned depth = 0;
  while (p < end) {
    const char* lt = static_cast<const char*>(std::memchr(p, '<', end - p));
    if (!lt) break;
    p = lt + 1;
    if (startsWith(p, "!--")) {
      skipPast("-->");
    } else if (startsWith(p, "![CDATA[")) {
      skipPast("]]>");
    } else if (startsWith(p, "?")) {
      skipPast("?>");
    } else if (startsWith(p, "!")) {
      // A declaration; its internal subset may hold '>' inside brackets or quotes.
      int brackets = 0;
      // In <!DOCTYPE a [<!ENTITY b "]>">]> the '[' raises the count to 1, the quoted ]> is
      // ignored, the '>' ending the inner declaration is passed over, and only after ']' brings
      // the count back to 0 does the last '>' end the scan.
      char quote = 0;
      for (; p < end; ++p) {
        if (quote) {
          if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
          quote = *p;
        } else if (*p == '[') {
          ++brackets;
        } else if (*p == ']') {
          --brackets;
        } else if (*p == '>' && brackets <= 0) {
          ++p;
          break;
        }
      }
    } else if (startsWith(p, "/")) {
      // `depth` is unsigned, so a stray closing tag at depth 0 must not decrement it or it would
      // wrap and trip the limit on the next element.
      if (depth > 0) --depth;
      skipPast(">");
    } else {
      // The limit is inclusive: with maxDepth 2, <a><b> passes and a third level is refused, even
      // as a self-closing <c/>, because depth is raised before the tag's end is seen.
      if (++depth > limits.maxDepth) {
        reason = "elements nested deeper than " + std::to_string(limits.maxDepth);
        return false;
      }
      unsigned attributes = 0;
      char quote = 0;
      bool selfClosing = false;
      for (; p < end; ++p) {
        if (quote) {
          if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
          quote = *p;
        } else if (*p == '=') {
          // Attributes are counted by their '=' outside quotes, so b="x=y" counts once.
          if (++attributes > limits.maxAttributes) {
            reason =
                "more than " + std::to_string(limits.maxAttributes) + " attributes on one element";
            return false;
          }
        } else if (*p == '>') {
          selfClosing = p > lt && p[-1] == '/';
          ++p;
          break;
        }
      }
      if (selfClosing) --depth;
    }
  }
  return true;
}

// Returns a document the caller must release with freeDocument, or null with `error` set.
// `refused` becomes true only when checkShape turns the input down; malformed input and entities
// leave it false.
void* parseDocument(const char* data, size_t size, std::string& error, bool* refused) {
  initOnce();
  error.clear();
  if (refused) *refused = false;
  // xmlCtxtReadMemory takes the length as an int, so a larger size would not survive the cast
  // below.
  if (!data || size == 0 || size > static_cast<size_t>(INT32_MAX)) {
    error = "empty or oversized document";
    return nullptr;
  }
  if (!checkShape(data, size, error)) {
    if (refused) *refused = true;
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    error = "out of memory";
    return nullptr;
  }
  ctxt->sax->serror = ignoreError;
  ctxt->sax->warning = nullptr;
  ctxt->sax->error = nullptr;
  ctxt->vctxt.error = nullptr;
  ctxt->vctxt.warning = nullptr;
  // NODICT: names are owned by their nodes, so a node moved out of its document survives it.
  const int options = XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR |
                      XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data, static_cast<int>(size), nullptr, nullptr, options);
  // Stricter than a non-null tree: an undeclared namespace prefix clears nsWellFormed, and errNo
  // catches errors after which the parser still carried on.
  bool ok = doc && ctxt->wellFormed && ctxt->nsWellFormed && ctxt->errNo == XML_ERR_OK;
  if (!ok) {
    // Copied now because the message belongs to the context, which is freed below.
    error = trimmed(ctxt->lastError.message);
    if (error.empty()) error = "malformed document";
  } else if (declaresEntities(doc) || hasEntityReference(doc->children)) {
    ok = false;
    error = "entities are not accepted";
  } else if (!xmlDocGetRootElement(doc)) {
    ok = false;
    error = "no root element";
  }
  xmlFreeParserCtxt(ctxt);
  if (!ok) {
    // Freeing the parser context does not free the tree it built, so a rejected document is
    // released separately.
    if (doc) xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}

void freeDocument(void* doc) {
  if (doc) xmlFreeDoc(static_cast<xmlDocPtr>(doc));
}

// Fills `nodes` with pointers into the document, valid only until those nodes or the document are
// freed. An expression that yields a number, string or boolean, such as count(//a), succeeds with
// no nodes. No namespace prefixes are registered, so a query like //p:a fails.
bool evaluate(void* doc, const std::string& query, std::vector<void*>& nodes, std::string& error) {
  nodes.clear();
  error.clear();
  if (!doc) {
    error = "no document";
    return false;
  }
  xmlXPathContextPtr ctx = xmlXPathNewContext(static_cast<xmlDocPtr>(doc));
  if (!ctx) {
    error = "out of memory";
    return false;
  }
  ctx->error = ignoreError;
  xmlXPathObjectPtr result = xmlXPathEvalExpression(X(query), ctx);
  bool ok = result != nullptr;
  if (!ok) {
    error = trimmed(ctx->lastError.message);
    if (error.empty()) error = "invalid expression";
  } else if (result->type == XPATH_NODESET && result->nodesetval) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr n = result->nodesetval->nodeTab[i];
      // Namespace nodes are copies owned by the result object and would dangle once it is freed
      // below.
      if (n && n->type != XML_NAMESPACE_DECL) nodes.push_back(n);
    }
  }
  if (result) xmlXPathFreeObject(result);
  xmlXPathFreeContext(ctx);
  return ok;
}

NodeKind kind(void* node) {
  switch (static_cast<xmlNodePtr>(node)->type) {
    case XML_DOCUMENT_NODE: return NodeKind::kDocument;
    case XML_ELEMENT_NODE: return NodeKind::kElement;
    case XML_ATTRIBUTE_NODE: return NodeKind::kAttribute;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE: return NodeKind::kText;
    case XML_COMMENT_NODE: return NodeKind::kComment;
    default: return NodeKind::kOther;
  }
}

std::string name(void* node) {
  xmlNodePtr n = static_cast<xmlNodePtr>(node);
  // libxml2 gives text and comment nodes internal names of its own; they are reported as "" here.
  if (n->type != XML_ELEMENT_NODE && n->type != XML_ATTRIBUTE_NODE) return "";
  const char* local = reinterpret_cast<const char*>(n->name);
  if (n->ns && n->ns->prefix) {
    return std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + (local ? local : "");
  }
  return local ? local : "";
}

std::string stringValue(void* node) {
  return takeString(xmlNodeGetContent(static_cast<xmlNodePtr>(node)));
}

std::vector<void*> children(void* node) {
  std::vector<void*> out;
  xmlNodePtr n = static_cast<xmlNodePtr>(node);
  // An attribute's value is stored as child text nodes; they are hidden here and read through
  // stringValue.
  if (n->type == XML_ATTRIBUTE_NODE) return out;
  for (xmlNodePtr c = n->children; c; c = c->next) out.push_back(c);
  return out;
}

std::vector<void*> attributes(void* node) {
  std::vector<void*> out;
  xmlNodePtr n = static_cast<xmlNodePtr>(node);
  if (n->type != XML_ELEMENT_NODE) return out;
  for (xmlAttrPtr a = n->properties; a; a = a->next) out.push_back(a);
  return out;
}

void* rootElement(void* doc) { return xmlDocGetRootElement(static_cast<xmlDocPtr>(doc)); }

// Writes the node without added indentation, unlike documentMarkup. `out` is untouched on failure.
bool nodeMarkup(void* node, std::string& out) {
  xmlNodePtr n = static_cast<xmlNodePtr>(node);
  xmlBufferPtr buf = xmlBufferCreate();
  if (!buf) return false;
  bool ok;
  if (n->type == XML_DOCUMENT_NODE) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(reinterpret_cast<xmlDocPtr>(n), &mem, &size);
    ok = mem != nullptr;
    if (ok) out.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
  } else {
    // Dumping starts at indentation level 0 with formatting off, so the element's text comes back
    // without extra whitespace.
    ok = xmlNodeDump(buf, n->doc, n, 0, 0) >= 0;
    if (ok) out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
  }
  xmlBufferFree(buf);
  return ok;
}

// Indents the output, which works on parsed trees because NOBLANKS dropped the whitespace-only
// nodes. A null `encoding` keeps the document's own; a name libxml2 does not know gives no buffer,
// hence false.
bool documentMarkup(void* doc, const char* encoding, std::string& out) {
  if (!doc) return false;
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocPtr d = static_cast<xmlDocPtr>(doc);
  if (encoding) {
    xmlDocDumpFormatMemoryEnc(d, &mem, &size, encoding, 1);
  } else {
    xmlDocDumpFormatMemory(d, &mem, &size, 1);
  }
  if (!mem) return false;
  out.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
  xmlFree(mem);
  return true;
}

std::string declaredEncoding(void* doc) {
  const xmlChar* e = static_cast<xmlDocPtr>(doc)->encoding;
  return e ? reinterpret_cast<const char*>(e) : "";
}

void* newElement(const std::string& elementName, const std::string& value) {
  initOnce();
  // An NCName has no colon, so a prefixed name such as p:a is refused; addAttribute accepts one.
  if (elementName.empty() || xmlValidateNCName(X(elementName), 0) != 0) return nullptr;
  xmlNodePtr n = xmlNewNode(nullptr, X(elementName));
  if (!n) return nullptr;
  if (!value.empty()) {
    // A text node takes the value literally, so "a&b" is stored as is and escaped only when
    // written out.
    xmlNodePtr text = xmlNewText(X(value));
    if (!text || !xmlAddChild(n, text)) {
      if (text) xmlFreeNode(text);
      xmlFreeNode(n);
      return nullptr;
    }
  }
  return n;
}

// A root element has the document as its parent, so it does not count as detached.
bool isDetached(void* node) {
  xmlNodePtr n = static_cast<xmlNodePtr>(node);
  return n->parent == nullptr;
}

// Frees the whole subtree without unlinking it, so the node must be detached first or its parent
// would keep a dangling pointer.
void freeNode(void* node) { xmlFreeNode(static_cast<xmlNodePtr>(node)); }

// Moves `child` to the end of `parent`, which then owns it; the caller must no longer free it on
// its own.
bool appendChild(void* parent, void* child) {
  xmlNodePtr p = static_cast<xmlNodePtr>(parent);
  xmlNodePtr c = static_cast<xmlNodePtr>(child);
  if (p == c || (p->type != XML_ELEMENT_NODE && p->type != XML_DOCUMENT_NODE)) return false;
  // Text is merged into a neighbouring text node and freed by libxml2, which would leave the
  // caller's handle dangling, so only elements and comments move.
  if (c->type != XML_ELEMENT_NODE && c->type != XML_COMMENT_NODE) return false;
  // A node may not become its own descendant.
  for (xmlNodePtr a = p; a; a = a->parent) {
    if (a == c) return false;
  }
  // xmlAddChild does not remove the node from its old place, which would leave it linked in two
  // trees.
  xmlUnlinkNode(c);
  return xmlAddChild(p, c) == c;
}

bool addAttribute(void* element, const std::string& attrName, const std::string& value) {
  xmlNodePtr n = static_cast<xmlNodePtr>(element);
  if (n->type != XML_ELEMENT_NODE || attrName.empty()) return false;
  if (xmlValidateQName(X(attrName), 0) != 0) return false;
  // Sets rather than adds: an existing attribute of that name gets the new value.
  return xmlSetProp(n, X(attrName), X(value)) != nullptr;
}

// With duplicate keys the first entry wins. The pointer refers into `dict` and is invalidated when
// that changes.
const PlistValue* PlistValue::find(const std::string& key) const {
  if (type != Type::kDict) return nullptr;
  for (const PlistEntry& e : dict) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

namespace {

bool isElement(xmlNodePtr n, const char* elementName) {
  return n && n->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(n->name), elementName) == 0;
}

xmlNodePtr nextElement(xmlNodePtr n) {
  while (n && n->type != XML_ELEMENT_NODE) n = n->next;
  return n;
}

// Recurses through containers, with the top value at depth 0, so depth 64 is still read and 65
// fails. On failure `out` may be half filled; parsePlist therefore reads into a local. Other
// element types become kOther without content instead of failing.
bool readPlistValue(xmlNodePtr n, PlistValue& out, int depth) {
  if (depth > 64) return false;
  if (isElement(n, "string")) {
    out.type = PlistValue::Type::kString;
    out.string = stringValue(n);
  } else if (isElement(n, "dict")) {
    out.type = PlistValue::Type::kDict;
    for (xmlNodePtr c = nextElement(n->children); c; c = nextElement(c->next)) {
      if (!isElement(c, "key")) return false;
      // Keys and values must alternate: for <key>a</key><string>b</string> `c` is the key and `v`
      // the string, then `c` moves to `v` so the loop steps on to the next key. A key with no
      // value fails the whole list.
      xmlNodePtr v = nextElement(c->next);
      if (!v) return false;
      PlistValue value;
      if (!readPlistValue(v, value, depth + 1)) return false;
      out.dict.push_back({stringValue(c), std::move(value)});
      c = v;
    }
  } else if (isElement(n, "array")) {
    out.type = PlistValue::Type::kArray;
    for (xmlNodePtr c = nextElement(n->children); c; c = nextElement(c->next)) {
      PlistValue value;
      if (!readPlistValue(c, value, depth + 1)) return false;
      out.array.push_back(std::move(value));
    }
  } else {
    out.type = PlistValue::Type::kOther;
  }
  return true;
}

}  // namespace

// Accepts exactly one value under the plist root, and leaves `out` unchanged on failure.
bool parsePlist(const char* data, size_t size, PlistValue& out) {
  std::string error;
  void* doc = parseDocument(data, size, error);
  if (!doc) return false;
  xmlNodePtr root = xmlDocGetRootElement(static_cast<xmlDocPtr>(doc));
  bool ok = false;
  if (isElement(root, "plist")) {
    xmlNodePtr top = nextElement(root->children);
    PlistValue value;
    if (top && !nextElement(top->next) && readPlistValue(top, value, 0)) {
      out = std::move(value);
      ok = true;
    }
  }
  freeDocument(doc);
  return ok;
}

}  // namespace platform::xml

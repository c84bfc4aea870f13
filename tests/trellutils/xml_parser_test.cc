/*
 * Drives trell::XMLParser through its public calls, from parsing text or a file to querying,
 * building, serialising and saving, and then probes the limits on document shape and size. A
 * parser takes one document, after which queries hand out opaque void pointers that later calls on
 * the same parser accept as nodes or lists. Log text is checked as part of the behaviour: a
 * HookCapture is created before the calls whose messages matter and cleared when an earlier
 * message could satisfy a later check. Tests that need files write them under their own scratch
 * directory.
 */
#include "trellutils/xml_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using trell::XMLParser;

namespace {

// Every caller passes a different name, so tests that write files do not see each other's. The
// callers write straight into the returned path without creating it, so it has to exist as a
// directory on return.
fs::path scratch(const std::string& name) {
  return trelltest::freshScratch("/tmp/trell-xml-test", fs::path("xml") / name);
}

using trelltest::readAll;

// Adds both timespec fields as whole nanoseconds, so 2 s and 5 ns become 2,000,000,005. Only the
// difference between two readings taken on the same thread means anything.
std::chrono::nanoseconds threadCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(XMLParserTest, MalformedTextFailsAndParserCanBeInitialisedLater) {
  trelltest::HookCapture log;
  XMLParser p;
  // Each text breaks a different rule: crossed tags, no content, no markup, an unclosed root, two
  // roots, and a prefix y that was never declared. The same parser is used throughout, so a failed
  // attempt must leave nothing behind that blocks the next one.
  for (const char* bad :
       {"<a><b></a>", "", "not xml", "<a>", "<a/><b/>", "<a xmlns:x='u'><y:b/></a>"}) {
    EXPECT_FALSE(p.initWithXMLString(bad)) << bad;
    EXPECT_FALSE(p.isInitialized());
  }
  EXPECT_TRUE(p.initWithXMLString("<a><b>t</b></a>"));
  EXPECT_TRUE(p.isInitialized());
  // The second text is well formed and is refused only because a document is already loaded. The
  // query below then shows that the first document was kept.
  EXPECT_FALSE(p.initWithXMLString("<z/>"));
  EXPECT_TRUE(
      log.has("Error Description : XML is already initialized, tring to initilize again.", 40));
  std::string v;
  EXPECT_TRUE(p.stringValueForXQuery("//a/b", v));
  EXPECT_EQ(v, "t");
}

// Input comes from the network and is parsed as root: a declared external entity must never
// pull a local file into the document.
TEST(XMLParserTest, ExternalEntityIsNotExpanded) {
  fs::path dir = scratch("xxe");
  fs::path secret = dir / "secret.txt";
  std::ofstream(secret) << "TOPSECRET";
  // The first two name the secret by URL and by bare path, the third pulls it in through a
  // parameter entity and the fourth as an external DTD subset. The last uses internal entities
  // only, one nested in the other, and runs through the same checks.
  const std::string cases[] = {
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret.string() + "\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + secret.string() + "\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + secret.string() + "\"> %p;]><a>x</a>",
      "<!DOCTYPE a SYSTEM \"file://" + secret.string() + "\"><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY y \"zz\"><!ENTITY x \"&y;&y;&y;\">]><a>&x;</a>",
  };
  for (const std::string& xml : cases) {
    XMLParser p;
    // Refusing the document and accepting it without the secret both pass. Serialised text can
    // still show an unexpanded reference, so the string value of the element is checked
    // separately.
    if (p.initWithXMLString(xml)) {
      std::string all, value;
      ASSERT_TRUE(p.getXMLString(all));
      EXPECT_EQ(all.find("TOPSECRET"), std::string::npos) << xml;
      if (p.stringValueForXQuery("/a", value)) {
        EXPECT_EQ(value.find("TOPSECRET"), std::string::npos);
      }
    }
    // Same through a file.
    fs::path f = dir / "doc.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it. Truncation replaces the document of the previous case.
    std::ofstream(f, std::ios::trunc) << xml;
    XMLParser q;
    if (q.initWithXMLPath(f.string())) {
      std::string all;
      ASSERT_TRUE(q.getXMLString(all));
      EXPECT_EQ(all.find("TOPSECRET"), std::string::npos) << xml;
    }
  }
}

TEST(XMLParserTest, QueriesOnMissingNodes) {
  trelltest::HookCapture log;
  XMLParser p;
  ASSERT_TRUE(p.initWithXMLString("<EventListAck><EventAck eventGuid='g1'/></EventListAck>"));
  EXPECT_FALSE(p.nodeExistsXQuery("//nothing"));
  EXPECT_TRUE(p.nodeExistsXQuery("/EventListAck/EventAck/@eventGuid"));
  // The starting value shows that a query without a match leaves the output string untouched.
  std::string v = "keep";
  EXPECT_FALSE(p.stringValueForXQuery("//nothing", v));
  EXPECT_EQ(v, "keep");
  EXPECT_TRUE(p.stringValueForXQuery("/EventListAck/EventAck/@eventGuid", v));
  EXPECT_EQ(v, "g1");

  log.clear();
  // Starting from 99 proves that the call itself writes the zero when nothing matches.
  unsigned int count = 99;
  EXPECT_EQ(p.getNodeListForXQuery("//nothing", &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(log.snapshot().size(), 0u);  // no item and no error: silent

  count = 99;
  // A query that cannot be compiled returns the same null and zero as one without a match, and
  // only the log line tells them apart. Comparing rfind(text, 0) with 0 means "starts with", which
  // leaves the error detail after the prefix open.
  EXPECT_EQ(p.getNodeListForXQuery("//[bad", &count), nullptr);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(log.snapshot().size(), 1u);
  EXPECT_EQ(log.snapshot()[0].text.rfind(
                "Node Not found in getNodeListForXQuery for query - //[bad - err( ", 0),
            0u);
}

TEST(XMLParserTest, UninitialisedParserLogsAndFails) {
  trelltest::HookCapture log;
  XMLParser p;
  std::string s;
  EXPECT_FALSE(p.nodeExistsXQuery("/a"));
  EXPECT_TRUE(log.has("XML Not initialized", 20));
  EXPECT_TRUE(log.has("Error in nodeExistsXQuery for query - /a", 20));
  // The earlier query logged "XML Not initialized", so the capture is emptied before checking that
  // getXMLString reports only its own error.
  log.clear();
  EXPECT_FALSE(p.getXMLString(s));
  EXPECT_FALSE(log.has("XML Not initialized"));
  EXPECT_TRUE(log.has("Error in getXMLString"));
  void* root = nullptr;
  EXPECT_FALSE(p.getRootNode(root));
  EXPECT_EQ(p.getNodeForXQuery("/a"), nullptr);
  unsigned int count = 5;
  EXPECT_EQ(p.getNodeListForXQuery("/a", &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(p.getMapFromNode(nullptr).empty());
  EXPECT_FALSE(p.saveToFile("/tmp/never-written.xml"));
}

TEST(XMLParserTest, NodeListIndexing) {
  trelltest::HookCapture log;
  XMLParser p;
  ASSERT_TRUE(p.initWithXMLString("<r><i>0</i><i>1</i><i>2</i></r>"));
  unsigned int count = 0;
  void* list = p.getNodeListForXQuery("//r/i", &count);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 3u);
  // The indexes sit on both sides of each end of a three-item list: -1 and 3 are just outside, 0
  // and 2 just inside.
  struct Case {
    int index;
    bool valid;
  } cases[] = {{-1, false}, {0, true}, {2, true}, {3, false}, {1000, false}};
  for (const Case& c : cases) {
    log.clear();
    void* node = p.getNodeAtIndexFromNodeList(list, c.index);
    EXPECT_EQ(node != nullptr, c.valid) << c.index;
    if (c.valid) {
      // Each item's text equals its position, so the value proves that the right node came back
      // and not merely some node.
      EXPECT_EQ(p.getMapOfNode(node).at("i"), std::to_string(c.index));
    } else {
      // The trailing space closes the number, so a message about index 30 could not pass for one
      // about index 3.
      EXPECT_TRUE(log.has("Error in getNodeAtIndexFromNodeList, invalid index - " +
                          std::to_string(c.index) + " "));
    }
  }
  EXPECT_EQ(p.getNodeAtIndexFromNodeList(nullptr, 0), nullptr);
  EXPECT_TRUE(log.has("Error in getNodeAtIndexFromNodeList, QBNodeList is NULL"));
}

TEST(XMLParserTest, MapsFromNodes) {
  XMLParser p;
  ASSERT_TRUE(
      p.initWithXMLString("<a k='1' j='2'><x>1</x><!--c--><x>2</x><y/><z>a<b>b</b></z></a>"));
  void* a = p.getNodeForXQuery("/a");
  ASSERT_NE(a, nullptr);
  auto m = p.getMapFromNode(a);
  // For the repeated x the first value wins, the comment adds no entry, the empty y maps to an
  // empty string, and z joins its own text with that of its child to give "ab".
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"x", "1"}, {"y", ""}, {"z", "ab"}}));
  auto attrs = p.getAttributeMapFromNode(a);
  EXPECT_EQ(attrs, (std::map<std::string, std::string>{{"k", "1"}, {"j", "2"}}));
  // getMapOfNode describes the node it is given, whereas getMapFromNode above describes the
  // children. A comment yields an empty map and an attribute yields its name and value.
  void* comment = p.getNodeForXQuery("/a/comment()");
  ASSERT_NE(comment, nullptr);
  EXPECT_TRUE(p.getMapOfNode(comment).empty());
  void* attr = p.getNodeForXQuery("/a/@k");
  EXPECT_EQ(p.getMapOfNode(attr), (std::map<std::string, std::string>{{"k", "1"}}));
}

TEST(XMLParserTest, NodeXmlStringSkipsComments) {
  trelltest::HookCapture log;
  XMLParser p;
  ASSERT_TRUE(p.initWithXMLString("<r><a><!--c--><b>t</b></a><e><!--c--></e><f/></r>"));
  std::string out;
  // The result holds what is inside the element, without the a tags themselves.
  EXPECT_TRUE(p.getNodeXMLString(p.getNodeForXQuery("//a"), out));
  EXPECT_EQ(out, "<b>t</b>");
  log.clear();
  out = "keep";
  // An element holding only a comment fails silently and leaves the output alone, while the
  // childless f below also fails but logs an error.
  EXPECT_FALSE(p.getNodeXMLString(p.getNodeForXQuery("//e"), out));
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(log.snapshot().size(), 0u);
  EXPECT_FALSE(p.getNodeXMLString(p.getNodeForXQuery("//f"), out));
  EXPECT_TRUE(log.has("Error in getNodeXMLString, current node is null"));
  EXPECT_FALSE(p.getNodeXMLString(nullptr, out));
  EXPECT_TRUE(log.has("Error in getNodeXMLString, node is null"));
}

// The fragment text of a node is parsed again on its own, so queries run against it alone.
TEST(XMLParserTest, FragmentReparse) {
  XMLParser p;
  ASSERT_TRUE(
      p.initWithXMLString("<manifest><assets><asset><asset_type>zip</asset_type></asset>"
                          "<asset><asset_type>dmg</asset_type></asset></assets></manifest>"));
  unsigned int n = 0;
  void* list = p.getNodeListForXQuery("//asset", &n);
  ASSERT_EQ(n, 2u);
  std::string text;
  // Unlike getNodeXMLString, this call includes the node's own tag, which the query for //asset
  // below depends on. Index 1 is the second asset, so finding "zip" would mean that the first one
  // had leaked into the fragment.
  ASSERT_TRUE(p.getNodeXMLStringOfNode(p.getNodeAtIndexFromNodeList(list, 1), text));
  XMLParser q;
  ASSERT_TRUE(q.initWithXMLString(text));
  std::string type;
  ASSERT_TRUE(q.stringValueForXQuery("//asset/asset_type", type));
  EXPECT_EQ(type, "dmg");
}

// A created element attached to the document is freed by the document; freeing it again from
// the parser's own list would be a double free (caught by ASan).
TEST(XMLParserTest, BuildAndSerialiseWithoutDoubleFree) {
  XMLParser p;
  ASSERT_TRUE(p.initWithXMLString("<validationInfo/>"));
  void* root = nullptr;
  ASSERT_TRUE(p.getRootNode(root));
  ASSERT_NE(root, nullptr);
  void* seg = nullptr;
  // This overload also returns the new element, so that later calls can add to it. The
  // three-argument form used for "algorithm" does not.
  ASSERT_TRUE(p.addChildToNode("segment", "abc", root, seg));
  ASSERT_NE(seg, nullptr);
  EXPECT_TRUE(p.addAttributeToNode(seg, "segmentNumber", "1"));
  ASSERT_TRUE(p.addChildToNode("algorithm", "md5", root));
  void* loose = nullptr;
  ASSERT_TRUE(p.createNodeWithNameAndValue("loose", "v", loose));  // never attached
  void* nested = nullptr;
  // Now loose owns inner, although the parser created both. At destruction the pair must be
  // released once, through loose.
  ASSERT_TRUE(p.addChildToNode("inner", "w", loose, nested));  // attached to a loose element
  void* moved = nullptr;
  ASSERT_TRUE(p.createNodeWithNameAndValue("moved", "m", moved));
  // The overload taking a node attaches an existing element instead of creating one, so moved ends
  // up after the text "abc" inside segment.
  ASSERT_TRUE(p.addChildToNode(moved, seg));
  // Re-parent a node of the document under the loose element.
  ASSERT_TRUE(p.addChildToNode(p.getNodeForXQuery("//algorithm"), loose));
  EXPECT_FALSE(p.addChildToNode(root, seg));  // a node cannot go below itself
  EXPECT_FALSE(p.addChildToNode(nullptr, root));
  std::string xml;
  ASSERT_TRUE(p.getXMLString(xml));
  EXPECT_NE(xml.find("<segment segmentNumber=\"1\">abc<moved>m</moved></segment>"),
            std::string::npos)
      << xml;
  // The algorithm element left the document when it was moved under loose, which was never
  // attached, so serialising from the root no longer reaches it.
  EXPECT_EQ(xml.find("algorithm"), std::string::npos);
  std::string v;
  EXPECT_TRUE(p.stringValueForXQuery("//validationInfo/segment/@segmentNumber", v));
  EXPECT_EQ(v, "1");
  void* bad = nullptr;
  // An empty name and a name containing a space are not valid XML names, so no element is created.
  EXPECT_FALSE(p.createNodeWithNameAndValue("", "x", bad));
  EXPECT_FALSE(p.createNodeWithNameAndValue("a b", "x", bad));
}

TEST(XMLParserTest, SaveDeclaresUtf8AndKeepsDocumentEncoding) {
  fs::path dir = scratch("save");
  XMLParser p;
  // Byte E9 is the accented e in ISO-8859-1. The saved file must carry it as the UTF-8 pair C3 A9,
  // with the declaration changed to match.
  ASSERT_TRUE(p.initWithXMLString("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>"));
  fs::path out = dir / "out.xml";
  ASSERT_TRUE(p.saveToFile(out.string()));
  std::string saved = readAll(out);
  EXPECT_NE(saved.find("encoding=\"UTF-8\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("caf\xC3\xA9"), std::string::npos) << saved;
  // The declaration was changed for that serialisation only.
  std::string again;
  EXPECT_FALSE(p.getXMLString(again));  // ISO-8859-1 bytes are not UTF-8
  // With the same declaration but only ASCII content, getXMLString succeeds, which makes it
  // possible to see that the original encoding name is still reported.
  XMLParser ascii;
  ASSERT_TRUE(ascii.initWithXMLString("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>x</a>"));
  ASSERT_TRUE(ascii.getXMLString(again));
  EXPECT_NE(again.find("ISO-8859-1"), std::string::npos);
  // Round trip through the file.
  XMLParser r;
  ASSERT_TRUE(r.initWithXMLPath(out.string()));
  std::string v;
  ASSERT_TRUE(r.stringValueForXQuery("/a", v));
  EXPECT_EQ(v, "caf\xC3\xA9");
  // No temporary files stay behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++files;
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(p.saveToFile(""));
  // The parent folder does not exist, and saving fails rather than creating it.
  EXPECT_FALSE(p.saveToFile((dir / "missing-folder" / "x.xml").string()));
}

TEST(XMLParserTest, InitWithPathErrors) {
  trelltest::HookCapture log;
  fs::path dir = scratch("path");
  XMLParser p;
  std::string missing = (dir / "nope.xml").string();
  // One parser goes through a missing file, a malformed file and a good one in that order, so both
  // failures must leave it ready to load. Only the fourth call meets a loaded document.
  EXPECT_FALSE(p.initWithXMLPath(missing));
  EXPECT_TRUE(log.has("ERROR invalid xml file path. Could not read data from path " + missing, 40));
  std::ofstream(dir / "bad.xml") << "<a><b></a>";
  EXPECT_FALSE(p.initWithXMLPath((dir / "bad.xml").string()));
  EXPECT_TRUE(log.has("Error in initWithXMLPath " + (dir / "bad.xml").string(), 40));
  std::ofstream(dir / "good.xml") << "<a>1</a>";
  EXPECT_TRUE(p.initWithXMLPath((dir / "good.xml").string()));
  EXPECT_FALSE(p.initWithXMLPath((dir / "good.xml").string()));
  EXPECT_TRUE(
      log.has("Error Description : XML is already initialized, trying to initilize again.", 40));
}

// Handles stay valid across further queries (each query result is held until destruction).
TEST(XMLParserTest, HandlesSurviveLaterQueries) {
  XMLParser p;
  ASSERT_TRUE(p.initWithXMLString("<a><b>1</b><c>2</c></a>"));
  void* b = p.getNodeForXQuery("//b");
  // The first handle is read only after a hundred more queries, so one that lived just until the
  // next query would fail here.
  for (int i = 0; i < 100; ++i) ASSERT_NE(p.getNodeForXQuery("//c"), nullptr);
  EXPECT_EQ(p.getMapOfNode(b).at("b"), "1");
}

}  // namespace

namespace {

// The names run from a0 upwards without repeats, because a duplicate attribute is an XML error and
// would get the document refused for another reason. The leading space lets the result follow a
// tag name directly.
std::string attributes(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += " a" + std::to_string(i) + "=\"v\"";
  return text;
}

std::string manyAttributes(int n) { return "<a" + attributes(n) + "/>"; }

// A depth of 2 gives <e><e></e></e>, so the innermost element sits exactly at the requested depth.
std::string nested(int depth) {
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<e>";
  for (int i = 0; i < depth; ++i) xml += "</e>";
  return xml;
}

// Catches: a hostile document costing minutes of CPU (libxml2's attribute checks grow with the
// square of the count) or a deep one exhausting the stack, instead of a quick refusal.
TEST(XMLParserLimits, HostileShapesAreRefusedQuickly) {
  // Each limit is tested on both sides: 1,000 and 1,001 attributes, 256 and 257 levels. Spreading
  // 600 + 401 = 1,001 attributes over two elements is accepted, so the count is per element. In
  // the leaf case, 255 opening tags of 3 bytes put the insertion point at offset 765, inside the
  // innermost element, where three siblings at level 256 must not add up to more depth. The last
  // case must not have its quoted, commented or CDATA text counted as markup.
  struct Case {
    const char* what;
    std::string xml;
    bool accepted;
  } cases[] = {
      {"40,000 attributes", manyAttributes(40000), false},
      {"1,001 attributes", manyAttributes(1001), false},
      {"1,000 attributes", manyAttributes(1000), true},
      {"1,001 attributes over two elements",
       "<r><a" + attributes(600) + "/><b" + attributes(401) + "></b></r>", true},
      {"nesting 257 deep", nested(257), false},
      {"nesting 20,000 deep", nested(20000), false},
      {"nesting 256 deep", nested(256), true},
      {"256 deep beside self-closed leaves", nested(255).insert(255 * 3, "<x/><x/><x/>"), true},
      {"markup-like text in values, comments and CDATA",
       "<a k=\"a=1 b=2 c>d\"><!-- <d> <d> x=1 --><![CDATA[<e><e><e> y=2]]>t</a>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trelltest::HookCapture log;
    XMLParser p;
    // This thread's CPU time: wall time on a loaded machine says nothing of the work done.
    const auto start = threadCpuNow();
    EXPECT_EQ(p.initWithXMLString(c.xml), c.accepted);
    EXPECT_LT(threadCpuNow() - start, std::chrono::milliseconds(900));
    // The log line ties the refusal to the limits. A document rejected merely as malformed would
    // not produce it, and an accepted one must not either.
    EXPECT_EQ(log.hasPrefix("XML document refused: ", 40), !c.accepted);
  }
}

// Catches: a document read in whole however large it is, beyond what its use can need.
TEST(XMLParserLimits, SizeCapPerUse) {
  // The tags take 3 + 4 bytes and the filler 93, which makes exactly 100.
  const std::string xml = "<a>" + std::string(93, 'x') + "</a>";  // 100 bytes
  ASSERT_EQ(xml.size(), 100u);
  fs::path file = scratch("cap") / "doc.xml";
  std::ofstream(file) << xml;
  // One cap is a byte too small and the other an exact fit, so the limit is inclusive. It is set
  // before loading, and text and file input must agree.
  for (size_t cap : {99, 100}) {
    SCOPED_TRACE(cap);
    trelltest::HookCapture log;
    XMLParser fromText, fromFile;
    fromText.setMaxDocumentSize(cap);
    fromFile.setMaxDocumentSize(cap);
    EXPECT_EQ(fromText.initWithXMLString(xml), cap == 100);
    EXPECT_EQ(fromFile.initWithXMLPath(file.string()), cap == 100);
    EXPECT_EQ(log.hasPrefix("XML document refused: ", 40), cap == 99);
  }
  // Without a cap of its own a parser still has one.
  XMLParser plain;
  // The tags add 7 bytes to kDefault characters of text, so the document is just over that size.
  EXPECT_FALSE(
      plain.initWithXMLString("<a>" + std::string(trell::XmlLimits::kDefault, 'x') + "</a>"));
}

}  // namespace

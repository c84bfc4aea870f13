#include "telemetry/hosted_event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "shape.h"
#include "trellutils/xml_parser.h"

using EVSFramework::HostedEvent;

namespace {

std::vector<std::string> childNames(const std::string& xml, const std::string& query) {
  trell::XMLParser parser;
  std::vector<std::string> names;
  if (!parser.initWithXMLString(xml)) return names;
  unsigned int count = 0;
  void* list = parser.getNodeListForXQuery(query, &count);
  for (unsigned int i = 0; i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    std::string text;
    parser.getNodeXMLStringOfNode(node, text);
    // "<name..." -> name
    size_t end = text.find_first_of(" />", 1);
    names.push_back(text.substr(1, end - 1));
  }
  return names;
}

std::string valueOf(const std::string& xml, const std::string& query) {
  trell::XMLParser parser;
  std::string value = "<absent>";
  if (parser.initWithXMLString(xml)) parser.stringValueForXQuery(query, value);
  return value;
}

std::vector<std::pair<std::string, std::string>> paramsOf(const HostedEvent& e) { return e.params; }

// Sets TZ for the lifetime of the object.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld = old != nullptr;
    if (old) oldValue = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (hadOld) {
      setenv("TZ", oldValue.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld = false;
  std::string oldValue;
};

}  // namespace

// Catches a parameter that is duplicated instead of replaced, or replaced in place instead of
// moving to the end.
TEST(HostedEvent, AddParamReplacesAndMovesToTheEnd) {
  HostedEvent e;
  EXPECT_TRUE(e.addParam("OS", "first"));
  EXPECT_TRUE(e.addParam("osVersion", "10.5"));
  EXPECT_TRUE(e.addParam("OS", "second"));
  std::vector<std::pair<std::string, std::string>> expected = {{"osVersion", "10.5"},
                                                               {"OS", "second"}};
  EXPECT_EQ(paramsOf(e), expected);

  EXPECT_FALSE(e.addParam(nullptr, "x"));
  EXPECT_FALSE(e.addParam("x", nullptr));
  EXPECT_EQ(e.params.size(), 2u);
  EXPECT_TRUE(e.addParam("", ""));  // empty names and values are stored
  EXPECT_EQ(e.params.size(), 3u);
}

TEST(HostedEvent, HasParamNeedsANonEmptyValue) {
  HostedEvent e;
  e.addParam("set", "v");
  e.addParam("empty", "");
  EXPECT_TRUE(e.hasParam("set"));
  EXPECT_FALSE(e.hasParam("empty"));
  EXPECT_FALSE(e.hasParam("absent"));
  EXPECT_FALSE(e.hasParam("SET"));
  EXPECT_FALSE(e.hasParam(nullptr));
}

// The service reads elements by position: a wrong order, an empty optional element or a
// missing "eventParamData" breaks it.
TEST(HostedEvent, XmlOrderOptionalFieldsAndEmptyParamData) {
  HostedEvent e;
  e.eventGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.eventCode = "CODE";
  e.eventSubCode = "SUB";
  e.blob = "b";
  std::string xml;
  ASSERT_TRUE(e.toXml(xml));
  std::vector<std::string> expected = {"eventGuid", "eventCode", "eventSubCode", "blob",
                                       "eventParamData"};
  EXPECT_EQ(childNames(xml, "/HostedEvent/*"), expected);
  EXPECT_EQ(childNames(xml, "/HostedEvent/eventParamData/*").size(), 0u);

  e.eventDts = "dts";
  e.eventSource = "src";
  e.userGuid = "u";
  e.eventReqActionCode = "a";
  e.userTID = "t";
  e.addParam("p1", "v1");
  e.addParam("p2", "v2");
  ASSERT_TRUE(e.toXml(xml));
  expected = {"eventGuid", "eventDts",           "eventCode", "eventSubCode", "eventSource",
              "userGuid",  "eventReqActionCode", "userTID",   "blob",         "eventParamData"};
  EXPECT_EQ(childNames(xml, "/HostedEvent/*"), expected);
  EXPECT_EQ(valueOf(xml, "/HostedEvent/eventParamData/eventParam[1]/@name"), "p1");
  EXPECT_EQ(valueOf(xml, "/HostedEvent/eventParamData/eventParam[2]"), "v2");
}

// Values holding markup must be escaped by the serialiser, never break the document.
TEST(HostedEvent, XmlEscapesTextAndAttributes) {
  HostedEvent e;
  e.eventGuid = "g";
  e.eventCode = "A&B";
  e.eventSubCode = "<sub>";
  e.addParam("na\"me<", "x < y & z");
  std::string xml;
  ASSERT_TRUE(e.toXml(xml));
  EXPECT_EQ(xml.find("A&B"), std::string::npos);
  EXPECT_NE(xml.find("A&amp;B"), std::string::npos);
  EXPECT_NE(xml.find("x &lt; y &amp; z"), std::string::npos);
  EXPECT_EQ(valueOf(xml, "/HostedEvent/eventCode"), "A&B");
  EXPECT_EQ(valueOf(xml, "/HostedEvent/eventSubCode"), "<sub>");
  EXPECT_EQ(valueOf(xml, "/HostedEvent/eventParamData/eventParam/@name"), "na\"me<");
  EXPECT_EQ(valueOf(xml, "/HostedEvent/eventParamData/eventParam"), "x < y & z");
}

// Catches: a value with a control character or ill-formed UTF-8 (the user GUID and workflow id
// come from the command line) written as an empty text, or a parameter name that makes the whole
// event unparseable, so that it is never posted. Such characters are replaced; the rest stays.
TEST(HostedEvent, ControlCharactersAndIllFormedUtf8AreReplacedNotLost) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;
    std::string sent;
  } cases[] = {
      {"user\x01guid", "user" + r + "guid"},
      {"a\x1b[31mred", "a" + r + "[31mred"},
      {std::string("nul\0in", 6), "nul" + r + "in"},
      {"bad\xff\xfe"
       "bytes",
       "bad" + r + r + "bytes"},
      {"cut \xE2\x82", "cut " + r + r},
      {"overlong \xC0\xAF", "overlong " + r + r},
      {"surrogate \xED\xA0\x80", "surrogate " + r + r + r},
      {"not a character \xEF\xBF\xBF", "not a character " + r},
      {"kept: tab\tline\ncaf\xC3\xA9 \xF0\x9F\x98\x80",
       "kept: tab\tline\ncaf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HostedEvent e;
    e.eventGuid = "g";
    e.eventCode = "CODE";
    e.userGuid = c.text;
    e.params = {{"qarWorkflowID", c.text}, {c.text, "named"}};
    std::string list;
    ASSERT_TRUE(stampAndWrapEvent(e, "src", nullptr, list));
    EXPECT_EQ(valueOf(list, "/eventList/HostedEvent/userGuid"), c.sent);
    EXPECT_EQ(valueOf(list, "/eventList/HostedEvent/eventParamData/eventParam[1]"), c.sent);
    EXPECT_EQ(valueOf(list, "/eventList/HostedEvent/eventParamData/eventParam[2]/@name"), c.sent);
    EXPECT_EQ(valueOf(list, "/eventList/HostedEvent/eventParamData/eventParam[2]"), "named");
  }
}

TEST(ClientAppDescriptor, AlwaysHasItsThreeElements) {
  ClientAppDescriptor d;
  d.clientAppName = "hxaq_client";
  d.clientAppVersion = "4.0.1.188";
  std::string xml;
  ASSERT_TRUE(d.toXml(xml));
  std::vector<std::string> expected = {"clientAppName", "clientAppVersion", "evsPrefix"};
  EXPECT_EQ(childNames(xml, "/ClientAppDescriptor/*"), expected);
  EXPECT_EQ(valueOf(xml, "/ClientAppDescriptor/clientAppVersion"), "4.0.1.188");
  EXPECT_EQ(valueOf(xml, "/ClientAppDescriptor/evsPrefix"), "");
}

TEST(Guid, LowerCaseCanonicalAndFresh) {
  std::string a, b;
  ASSERT_TRUE(generateGuid(a));
  ASSERT_TRUE(generateGuid(b));
  EXPECT_TRUE(hasShape(a, kLowerGuidShape)) << a;
  EXPECT_NE(a, b);
}

// The zone offset gets a colon, with the sign of the zone; half-hour zones keep their minutes.
TEST(Timestamp, ZoneOffsetsAndShape) {
  // 2026-12-06T10:45:14.123Z
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1796553914123LL));
  struct Case {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"UTC0", "2026-12-06T10:45:14.123+00:00"},
      {"NST3:30", "2026-12-06T07:15:14.123-03:30"},
      {"IST-5:30", "2026-12-06T16:15:14.123+05:30"},
      {"CET-1", "2026-12-06T11:45:14.123+01:00"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    std::string text;
    formatEventTimestamp(when, text);
    EXPECT_EQ(text, c.expected) << c.zone;
  }
  ZoneScope zone("NST3:30");
  std::string now;
  getEventTimestamp(now);
  EXPECT_TRUE(hasShape(now, "9999-99-99T99:99:99.999-03:30")) << now;
  // Milliseconds before 1970 must not turn negative.
  formatEventTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)), now);
  EXPECT_EQ(now, "1969-12-31T20:29:59.999-03:30");
}

// Stamping twice (a re-post after a failed send) must replace "TimeStamp", not add another,
// and a caller's "qarWorkflowID" wins over the client's unless it is empty.
TEST(Stamping, TimeStampReplacedAndWorkflowIdRules) {
  HostedEvent e;
  e.eventGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.eventCode = "C";
  e.eventSubCode = "S";
  e.addParam("first", "1");
  int asked = 0;
  auto workflowId = [&] {
    ++asked;
    return std::string("{WF}");
  };
  std::string list;
  ASSERT_TRUE(stampAndWrapEvent(e, ".app.1", workflowId, list));
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(e.params.size(), 3u);
  EXPECT_EQ(e.params[0].first, "first");
  EXPECT_EQ(e.params[1].first, "TimeStamp");
  EXPECT_EQ(e.params[1].second, e.eventDts);
  EXPECT_EQ(e.params[2], (std::pair<std::string, std::string>("qarWorkflowID", "{WF}")));
  EXPECT_EQ(e.eventSource, ".app.1");

  // The posted document: one eventList holding the one event, stamped.
  std::vector<std::string> root = childNames(list, "/*");
  EXPECT_EQ(root, std::vector<std::string>{"eventList"});
  EXPECT_EQ(childNames(list, "/eventList/*"), std::vector<std::string>{"HostedEvent"});
  EXPECT_EQ(valueOf(list, "/eventList/HostedEvent/eventSource"), ".app.1");
  EXPECT_EQ(valueOf(list, "/eventList/HostedEvent/eventDts"), e.eventDts);
  EXPECT_EQ(valueOf(list, "/eventList/HostedEvent/eventParamData/eventParam[3]"), "{WF}");

  // Second post: a new stamp, still one "TimeStamp"; the id is already there.
  const std::string firstDts = e.eventDts;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(stampAndWrapEvent(e, ".app.1", workflowId, list));
  EXPECT_EQ(asked, 1);
  EXPECT_NE(e.eventDts, firstDts);
  int stamps = 0;
  for (const auto& p : e.params) stamps += p.first == "TimeStamp";
  EXPECT_EQ(stamps, 1);
  EXPECT_EQ(e.params.back().first, "TimeStamp");
  EXPECT_EQ(childNames(list, "/eventList/HostedEvent/eventParamData/*").size(), 3u);

  // An empty id of the caller's is replaced by the client's, at the end.
  HostedEvent f;
  f.eventGuid = "g";
  f.eventCode = "C";
  f.eventSubCode = "S";
  f.addParam("qarWorkflowID", "");
  f.addParam("x", "y");
  ASSERT_TRUE(stampAndWrapEvent(f, "s", workflowId, list));
  EXPECT_EQ(f.params.back(), (std::pair<std::string, std::string>("qarWorkflowID", "{WF}")));
  EXPECT_EQ(f.params.size(), 3u);

  // A caller's non-empty id is kept and the client is not asked.
  HostedEvent g;
  g.eventGuid = "g";
  g.eventCode = "C";
  g.eventSubCode = "S";
  g.addParam("qarWorkflowID", "{MINE}");
  asked = 0;
  ASSERT_TRUE(stampAndWrapEvent(g, "s", workflowId, list));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(
      valueOf(list, "/eventList/HostedEvent/eventParamData/eventParam[@name='qarWorkflowID']"),
      "{MINE}");

  // No id at all: nothing is added.
  HostedEvent h;
  h.eventGuid = "g";
  h.eventCode = "C";
  h.eventSubCode = "S";
  ASSERT_TRUE(stampAndWrapEvent(
      h, "s", [] { return std::string(); }, list));
  ASSERT_EQ(h.params.size(), 1u);
  EXPECT_EQ(h.params[0].first, "TimeStamp");
}

/*
 * Builds telemetry events and serialises them, and client application descriptors, to XML.
 * Parameters sit in a list in which adding a name again replaces the old entry. To prepare a post,
 * stampAndWrapEvent first writes the time, source and workflow id into the event, then serialises
 * it and moves the result under a list root, so the stamps must be set before toXml runs. GUID and
 * time stamp text is made by free functions that share no state with the events.
 */
#include "telemetry/hosted_event.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "trellutils/string_utils.h"
#include "trellutils/xml_parser.h"

namespace EVSFramework {

bool HostedEvent::hasParam(const char* name) const {
  if (!name) return false;
  // The scan stops at the first entry with this name, so an empty value there answers false, just
  // as a missing name does.
  for (const auto& [n, v] : params) {
    if (n == name) return !v.empty();
  }
  return false;
}

bool HostedEvent::addParam(const char* name, const char* value) {
  if (!name || !value) return false;
  auto it =
      std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
  // Erasing before appending keeps one entry per name when parameters are added through here:
  // adding A, B, then A again leaves B, A.
  if (it != params.end()) params.erase(it);
  params.emplace_back(name, value);
  return true;
}

namespace {

// Adds one text element per non-empty field, in order. Values may come from the command line:
// what no document can hold is replaced, so the value and the event still arrive.
bool addFields(trell::XMLParser& parser, void* parent,
               std::initializer_list<std::pair<const char*, const std::string*>> fields,
               bool keepEmpty) {
  for (const auto& [name, value] : fields) {
    // The caller decides whether an empty field vanishes or becomes an empty element; events drop
    // it, the application descriptor keeps it.
    if (value->empty() && !keepEmpty) continue;
    if (!parser.addChildToNode(name, trell::xmlSafeText(*value), parent)) return false;
  }
  return true;
}

}  // namespace

bool HostedEvent::toXml(std::string& out) {
  trell::XMLParser parser;
  void* root = nullptr;
  if (!parser.initWithXMLString("<HostedEvent/>") || !parser.getRootNode(root)) return false;
  if (!addFields(parser, root,
                 {{"eventGuid", &eventGuid},
                  {"eventDts", &eventDts},
                  {"eventCode", &eventCode},
                  {"eventSubCode", &eventSubCode},
                  {"eventSource", &eventSource},
                  {"userGuid", &userGuid},
                  {"eventReqActionCode", &eventReqActionCode},
                  {"userTID", &userTID},
                  {"blob", &blob}},
                 false)) {
    return false;
  }
  void* paramData = nullptr;
  if (!parser.addChildToNode("eventParamData", "", root, paramData)) return false;
  // Unlike the fields above, a parameter with an empty value is still written, even though
  // hasParam reports it as absent.
  for (const auto& [name, value] : params) {
    void* param = nullptr;
    if (!parser.addChildToNode("eventParam", trell::xmlSafeText(value), paramData, param) ||
        !parser.addAttributeToNode(param, "name", trell::xmlSafeText(name))) {
      return false;
    }
  }
  return parser.getXMLString(out);
}

}  // namespace EVSFramework

bool ClientAppDescriptor::toXml(std::string& out) const {
  trell::XMLParser parser;
  void* root = nullptr;
  if (!parser.initWithXMLString("<ClientAppDescriptor/>") || !parser.getRootNode(root)) {
    return false;
  }
  if (!EVSFramework::addFields(parser, root,
                               {{"clientAppName", &clientAppName},
                                {"clientAppVersion", &clientAppVersion},
                                {"evsPrefix", &evsPrefix}},
                               true)) {
    return false;
  }
  return parser.getXMLString(out);
}

bool stampAndWrapEvent(EVSFramework::HostedEvent& event, const std::string& eventSource,
                       const std::function<std::string()>& workflowId, std::string& eventListOut) {
  std::string stamp;
  getEventTimestamp(stamp);
  event.eventDts = stamp;
  event.eventSource = eventSource;
  // The same text goes into eventDts and the parameter, so the two cannot differ. Stamping an
  // event again replaces both.
  event.addParam("TimeStamp", stamp.c_str());
  if (!event.hasParam("qarWorkflowID")) {
    // Calling an empty std::function would throw, so a missing callback counts as an empty id, and
    // the event then goes out without a new one.
    std::string id = workflowId ? workflowId() : std::string();
    if (!id.empty()) event.addParam("qarWorkflowID", id.c_str());
  }

  std::string eventXml;
  if (!event.toXml(eventXml)) return false;
  // The event is parsed back and moved under the list root, so the list carries exactly the
  // element structure the event itself serialises to.
  trell::XMLParser eventDoc;
  trell::XMLParser listDoc;
  void* eventRoot = nullptr;
  void* listRoot = nullptr;
  if (!eventDoc.initWithXMLString(eventXml) || !eventDoc.getRootNode(eventRoot)) return false;
  if (!listDoc.initWithXMLString("<eventList/>") || !listDoc.getRootNode(listRoot)) return false;
  if (!listDoc.addChildToNode(eventRoot, listRoot)) return false;
  return listDoc.getXMLString(eventListOut);
}

bool generateGuid(std::string& out) {
  std::string uuid;
  if (!trell::StringUtils::CreateUUIDString(uuid) || uuid.size() != 36) return false;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Assigned only after the checks above, so a failure leaves the caller's string as it was.
  out = uuid;
  return true;
}

void formatEventTimestamp(std::chrono::system_clock::time_point when, std::string& out) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  // Division truncates towards zero, so instants before 1970 give a negative remainder. For -1500
  // ms, secs is -1 and milli -500; the correction makes them -2 and 500, which is the same instant
  // with a printable fraction.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  {
    // The zone may have been changed since the last stamp; pick it up again. Serialised here
    // because tzset rewrites process-wide zone data that a concurrent stamp would read.
    static std::mutex zoneLock;
    std::lock_guard<std::mutex> guard(zoneLock);
    tzset();
    localtime_r(&t, &tm);
  }
  // The offset is the one in force at the given instant, daylight saving included. The sign is
  // taken off first so that hours and minutes both print as positive: -12600 seconds becomes '-',
  // 3 and 30, written as -03:30.
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(milli),
           sign, offset / 3600, (offset % 3600) / 60);
  out = buf;
}

void getEventTimestamp(std::string& out) {
  formatEventTimestamp(std::chrono::system_clock::now(), out);
}

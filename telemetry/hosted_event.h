// One telemetry event, its holder in the client's maps and the sender's queue, the record of a
// registered client application, and the forms of GUIDs and time stamps that events carry.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace EVSFramework {

// No virtual destructor on purpose: the client destroys events through their own type.
class HostedEvent final {
 public:
  HostedEvent() = default;
  HostedEvent(const HostedEvent&) = delete;
  HostedEvent& operator=(const HostedEvent&) = delete;
  ~HostedEvent() = default;

  // The event as a "HostedEvent" document; false when the XML layer fails.
  virtual bool toXml(std::string& out);

  // True when a parameter of exactly this name has a non-empty value.
  bool hasParam(const char* name) const;
  // Replaces a parameter of the same name, which then moves to the end.
  bool addParam(const char* name, const char* value);

  std::vector<std::pair<std::string, std::string>> params;
  std::string eventGuid;
  std::string eventDts;
  std::string eventCode;
  std::string eventSubCode;
  std::string eventSource;
  std::string userGuid;
  std::string eventReqActionCode;
  std::string userTID;
  std::string blob;
};

}  // namespace EVSFramework

// The holder of one event. The client-app handle is set when the event is sent.
struct EVSData {
  const char* clientApp = nullptr;
  EVSFramework::HostedEvent* event = nullptr;
};

class ClientAppDescriptor {
 public:
  bool toXml(std::string& out) const;

  std::string clientAppName;
  std::string clientAppVersion;
  std::string evsPrefix;
};

// A new GUID, 36 lower-case characters without braces; false when none can be made.
bool generateGuid(std::string& out);

// The current time as "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm" in the process's time zone.
void getEventTimestamp(std::string& out);
// The same form for a given instant.
void formatEventTimestamp(std::chrono::system_clock::time_point when, std::string& out);

// Stamps the event for a post (time, event source, "TimeStamp", and "qarWorkflowID" when it has
// none) and wraps it into the "eventList" document that is posted. The workflow id is asked for
// only when the event lacks one. False when the XML layer fails; the event keeps its stamped
// fields.
bool stampAndWrapEvent(EVSFramework::HostedEvent& event, const std::string& eventSource,
                       const std::function<std::string()>& workflowId, std::string& eventListOut);

// The process-wide telemetry client behind the evs_ API: endpoint, proxy credentials,
// registered client applications and every event it created; and the posting of one event.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/console_user.h"
#include "telemetry/evs_http.h"
#include "telemetry/hosted_event.h"
#include "telemetry/object_containers.h"
#include "trellutils/logger.h"

// Limits of a post made by the sender: the time left before its shut-down deadline, and a flag
// that cancels an exchange in flight once that deadline has passed. Immediate sends have none.
struct EvsPostBudget {
  std::function<std::chrono::milliseconds()> remaining;
  EvsCancelSlot* cancel = nullptr;
};

class EvsClient {
 public:
  static EvsClient* getInstance();
  // Stops the sender (draining its queue) and destroys the client with all its events.
  static void destroyInstance();

  int initialize(trell::Logger* logger, int environment, const char* proxyUser,
                 const char* proxyPassword);
  int setProxyCredentials(const char* user, const char* password);
  int registerClientApp(const char** outHandle, const char* clientAppName,
                        const char* clientAppVersion, const char* evsPrefix);
  int createEvent(const char** outEvent, const char* eventCode, const char* eventSubCode,
                  const char* userGuid, const char* eventReqActionCode, const char* userTID,
                  const char* blob);
  int addEventProperty(const char* event, const char* name, const char* value);
  int sendEvent(const char* clientApp, const char* event, int mode);

  // Posts one event: stamps, wraps and sends it, with the acknowledgement check.
  // When the event did not reach the service, `lost` (if given) says why.
  int postEvent(EVSData* data, const EvsPostBudget& budget = {}, std::string* lost = nullptr);
  int postXml(const std::string& document, const std::string& eventGuid,
              const EvsPostBudget& budget = {}, std::string* lost = nullptr);

  // The bootstrapper's workflow id, read from (or made and written to) "temp_qar_wid".
  std::string getWorkflowId();
  std::string getWorkflowIdFilePath();

  // Points the client at another service (a local stand-in in tests); kept until the next
  // initialize.
  void overrideEndpoint(const std::string& urlBase, const std::string& path);

  std::string getServiceUrlBase() const;
  std::string getServicePath() const;
  trell::Logger* getLogger() const { return logger.load(std::memory_order_acquire); }
  // The registration's (descriptor XML, event source); false when the GUID names none.
  bool getRegistration(const std::string& guid, std::pair<std::string, std::string>& out) const;
  void getProxyCredentials(std::string& user, std::string& password) const;
  size_t pendingCount() const { return pendingEvents.size(); }
  size_t sentCount() const { return sentEvents.size(); }

 private:
  EvsClient() = default;
  ~EvsClient();
  EvsClient(const EvsClient&) = delete;
  EvsClient& operator=(const EvsClient&) = delete;

  // Endpoint and proxy credentials are replaced by API callers while the sender thread posts.
  mutable std::mutex settingsLock;
  std::string serviceUrlBase;
  std::string servicePath;
  std::atomic<trell::Logger*> logger{nullptr};
  ObjectMap<std::string, std::pair<std::string, std::string>> clientApps;
  ObjectMap<const char*, EVSData*> pendingEvents;
  ObjectMap<const char*, EVSData*> sentEvents;
  std::string proxyUser;
  std::string proxyPassword;
};

// The event guid the service's reply acknowledges; "" when the reply does not say.
std::string evsAcknowledgedGuid(const std::string& responseBody);

// The workflow id kept in the file at path: its first 38 characters when it holds at least as
// many; otherwise a new "{GUID}" that is written there. An empty path only makes a new id.
std::string readOrCreateWorkflowId(const std::string& path);

// The same for the file `name` in the folder held by the descriptor `folder` (-1: only a new
// id): read and replaced only inside that folder, never through a link; a new file goes to
// uid/gid when handOver. `written`, when given, says whether the folder holds the id after.
std::string readOrCreateWorkflowIdAt(int folder, const std::string& name, bool handOver, uid_t uid,
                                     gid_t gid, bool* written = nullptr);

// The console user's workflow-id folder (~/.local/share/Tovin/Trell), made when missing and
// opened from the home's own descriptor; -1 when it cannot be. Fills user.
int openWorkflowIdFolder(platform::ConsoleUser& user);

// The id in the console user's workflow-id file `name`, made there when missing.
std::string readOrCreateUsersWorkflowId(const std::string& name, bool* written = nullptr);

// A new "{GUID}"; `fallback` when none can be made.
std::string newBracedGuid(const std::string& fallback);

// The event-service host and path of an environment number.
void evsEndpointForEnvironment(int environment, std::string& urlBase, std::string& path);

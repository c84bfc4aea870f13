/*
 * Creates telemetry events, posts them to the event service and offers all of it as a flat API. A
 * client app is registered, an event is created and given properties, and sending moves it from
 * the pending map to the sent map. The post runs on the caller's thread or on that of
 * EvsAsyncSender, which calls back into postEvent. There the event is wrapped in a document with
 * its registration's source and a workflow id kept in a file of the console user. The evs_
 * functions hold a gate while they use the client, and evs_terminate closes it to destroy the
 * client and its handles.
 */
#include "telemetry/evs_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "platform/console_user.h"
#include "platform/special_folders.h"
#include "telemetry/evs_api.h"
#include "telemetry/evs_async_sender.h"
#include "telemetry/evs_http.h"
#include "trellutils/atomic_file.h"
#include "trellutils/fd_io.h"
#include "trellutils/guarded_open.h"
#include "trellutils/string_utils.h"
#include "trellutils/threads.h"
#include "trellutils/xml_parser.h"

namespace {

// Creation and destruction of the client singleton.
std::mutex gClientLock;
std::atomic<EvsClient*> gClient{nullptr};
// Every API call passes this gate while it uses the client; evs_terminate closes it, so no call
// can be inside a client that is being destroyed. Closing has priority over entering: a stream
// of callers cannot keep terminate out (a reader-preferring rwlock would).
class ApiGate {
 public:
  // Blocks while the gate is closed, then counts the caller in. The one-second bound only makes a
  // waiter look at the flag again; the loop decides.
  void enter() {
    std::unique_lock<std::mutex> guard(lock);
    while (closed) changed.wait_for(guard, std::chrono::seconds(1));
    ++inside;
  }
  void leave() {
    std::lock_guard<std::mutex> guard(lock);
    // Closing waits for zero, so only the last caller out signals: with two calls inside, the
    // first leave() brings the count to 1 and wakes nobody.
    if (--inside == 0) changed.notify_all();
  }
  // Waits first for an earlier close() to be undone, so that two terminations run one after the
  // other. A thread that is itself inside the gate must not call this: its own count would never
  // reach zero.
  void close() {
    std::unique_lock<std::mutex> guard(lock);
    while (closed) changed.wait_for(guard, std::chrono::seconds(1));
    // Set before the wait for zero: from here nobody new gets in, so the count can only fall.
    closed = true;
    while (inside > 0) changed.wait_for(guard, std::chrono::seconds(1));
  }
  void open() {
    std::lock_guard<std::mutex> guard(lock);
    closed = false;
    changed.notify_all();
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  // Calls between enter() and leave(). Guarded by `lock`, like `closed`.
  int inside = 0;
  bool closed = false;
};

ApiGate gApiGate;

// Ties leave() to the end of a scope, so a call that throws is counted out too; a missed leave()
// would make evs_terminate wait forever.
struct ApiCall {
  ApiCall() { gApiGate.enter(); }
  ~ApiCall() { gApiGate.leave(); }
};

// Stands in when no UUID can be made. It has the full 38 characters, so once stored it passes the
// length check of the next read.
constexpr const char* kDefaultWorkflowId = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
// The 36 characters of a UUID's text and its two braces.
constexpr size_t kWorkflowIdLength = 38;
// Limit for one exchange; an event can take two, with a pause between them.
constexpr int kPostTimeoutSeconds = 30;
constexpr const char* kAckGuidQuery = "/EventListAck/EventAck/@eventGuid";

std::string textOrEmpty(const char* s) { return s ? s : ""; }

// An access token in a log line ("eyJ" and, later, ".eyJ") must never reach a log file.
bool holdsAccessToken(const std::string& text) {
  size_t first = text.find("eyJ");
  // Both marks are needed, in this order: "eyJab.eyJcd" counts as a token, while "eyJab" alone
  // does not.
  return first != std::string::npos && text.find(".eyJ", first) != std::string::npos;
}

// `out` is assigned only after a successful read, so on failure the caller's text is unchanged.
bool readFileNoFollow(int folder, const std::string& name, std::string& out) {
  // We may run as root in a folder the console user owns: never a planted link, FIFO or second
  // name of another file.
  trell::GuardedFile file;
  if (!trell::openGuardedAt(folder, name, trell::GuardedOpen{}, file)) return false;
  // The id is at the start; the rest is ignored anyway.
  std::string text;
  const bool ok = trell::fdio::readUpTo(file.fd, 65536, text);
  close(file.fd);
  if (ok) out = text;
  return ok;
}

}  // namespace

// Values outside 1 to 6 get the default host. Some environments share a host and differ only in
// the query: 2 and 3 have the same host, but 3 adds ?env=qa2 to the path; likewise 5 differs from
// 4 and 6 by ?env=PR-Prod.
void evsEndpointForEnvironment(int environment, std::string& urlBase, std::string& path) {
  const char* host = "evs.example.invalid";
  switch (environment) {
    case 1: host = "evs-dev.example.invalid"; break;
    case 2:
    case 3: host = "evs-qa.example.invalid"; break;
    case 4:
    case 5:
    case 6: host = "evs-stage.example.invalid"; break;
    default: break;
  }
  urlBase = std::string("https://") + host;
  path = "/evmessaging/rest";
  if (environment == 3) path += "?env=qa2";
  if (environment == 5) path += "?env=PR-Prod";
}

// The length check guarantees a result of exactly 38 characters whenever the fallback is not used.
std::string newBracedGuid(const std::string& fallback) {
  std::string uuid;
  return trell::StringUtils::CreateUUIDString(uuid) && uuid.size() == 36 ? "{" + uuid + "}"
                                                                         : fallback;
}

// Empty when the answer cannot be parsed, which postXml treats like an answer naming another
// event: not acknowledged.
std::string evsAcknowledgedGuid(const std::string& responseBody) {
  std::string ackGuid;
  trell::XMLParser parser;
  // Set before parsing, since the limit has to apply to the text handed over on the next line.
  parser.setMaxDocumentSize(trell::XmlLimits::kServiceAnswer);
  if (parser.initWithXMLString(responseBody)) parser.stringValueForXQuery(kAckGuidQuery, ackGuid);
  return ackGuid;
}

// Always returns an id, even when nothing can be read or stored. `written` tells whether that id
// is now in the file, found there or just saved. With a negative `folder` each call makes an id of
// its own and `written` stays false.
std::string readOrCreateWorkflowIdAt(int folder, const std::string& name, bool handOver, uid_t uid,
                                     gid_t gid, bool* written) {
  if (written) *written = false;
  std::string text;
  if (folder >= 0 && readFileNoFollow(folder, name, text) && text.size() >= kWorkflowIdLength) {
    // Control bytes or non-ASCII would make every event document carrying the id unwritable:
    // such a file is replaced like a short one.
    auto printable = [](char c) { return c >= 0x20 && c <= 0x7E; };
    // Only the first 38 characters are checked and returned, so a trailing newline in the file
    // does no harm. Their shape is not checked: any printable text of that length is taken as the
    // id.
    if (std::all_of(text.begin(), text.begin() + kWorkflowIdLength, printable)) {
      if (written) *written = true;
      return text.substr(0, kWorkflowIdLength);
    }
  }
  std::string id = newBracedGuid(kDefaultWorkflowId);
  if (folder >= 0) {
    // Write-then-rename inside the folder we hold, so readers never see a partial id and no
    // link redirects the write.
    trell::AtomicFileWriter writer;
    const bool ok =
        writer.openAt(folder, name, 0644,
                      handOver ? std::make_optional(std::make_pair(uid, gid)) : std::nullopt) &&
        writer.write(id.data(), id.size()) && writer.commit();
    // A failed write does not fail the call: the id is still returned, but a later call will not
    // find it in the file.
    if (written) *written = ok;
  }
  return id;
}

// Splits the path at its last slash: "/tmp/wid" gives folder "/tmp" and name "wid", and "/wid"
// gives folder "/". A path without a slash gets an id that is not stored.
std::string readOrCreateWorkflowId(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (path.empty() || slash == std::string::npos)
    return readOrCreateWorkflowIdAt(-1, "", false, 0, 0);
  const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
  const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string id = readOrCreateWorkflowIdAt(folder, path.substr(slash + 1), false, 0, 0);
  if (folder >= 0) close(folder);
  return id;
}

// Returns a descriptor that the caller must close, or -1. `user` is filled on the way, and callers
// use it afterwards for the owner and the home path.
int openWorkflowIdFolder(platform::ConsoleUser& user) {
  std::string unused;
  // Makes a missing home (under a test prefix) and its folders as they are always made.
  if (!platform::consoleUser(user) ||
      !platform::findFolder(platform::FolderDomain::User, platform::FolderKind::ApplicationSupport,
                            user, true, unused))
    return -1;
  // Opened only to make sure it is there, with its own mode 0700; the descriptor is dropped at
  // once and the deeper folder is opened separately with 0755.
  const int base = platform::openUserFolder(user, ".local/share", 0700, true);
  if (base < 0) return -1;
  close(base);
  // Other programs of the console user read these files: the folders are theirs, 0755.
  return platform::openUserFolder(user, ".local/share/Tovin/Trell", 0755, true);
}

std::string readOrCreateUsersWorkflowId(const std::string& name, bool* written) {
  platform::ConsoleUser user;
  // May be -1; the id is then made for this call only.
  const int folder = openWorkflowIdFolder(user);
  // Root hands what it makes in the user's folder to the user, as it does its log files.
  const bool handOver = geteuid() == 0 && user.uid != 0;
  std::string id = readOrCreateWorkflowIdAt(folder, name, handOver, user.uid, user.gid, written);
  if (folder >= 0) close(folder);
  return id;
}

EvsClient* EvsClient::getInstance() {
  return trell::lazyInstance(gClient, gClientLock, [] { return new EvsClient(); });
}

void EvsClient::destroyInstance() {
  std::lock_guard<std::mutex> guard(gClientLock);
  EvsClient* client = gClient.load(std::memory_order_acquire);
  if (!client) return;
  // The sender posts through the client, so it is stopped (and its thread joined) first.
  EvsAsyncSender::destroyInstance();
  // Cleared only after the sender's thread is joined: that thread calls getInstance() for each
  // post and must still find this client.
  gClient.store(nullptr, std::memory_order_release);
  delete client;
}

// Frees the handle text, event and holder of each entry. sendEvent takes an event out of one map
// before putting it in the other, so nothing is freed twice. Handles given out by createEvent are
// invalid from here on.
EvsClient::~EvsClient() {
  for (auto* map : {&pendingEvents, &sentEvents}) {
    for (auto& [handle, data] : map->takeAll()) {
      delete[] handle;
      if (data) delete data->event;
      delete data;
    }
  }
  logger.store(nullptr, std::memory_order_release);
}

// Can be called again to change the settings. A null user or password keeps the value set before.
// The logger is stored as a pointer and not freed here, so it must outlive its use by the client
// and the sender.
int EvsClient::initialize(trell::Logger* newLogger, int environment, const char* user,
                          const char* password) {
  logger.store(newLogger, std::memory_order_release);
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    evsEndpointForEnvironment(environment, serviceUrlBase, servicePath);
    if (user) proxyUser = user;
    if (password) proxyPassword = password;
  }
  EvsAsyncSender::getInstance()->setLogger(newLogger);
  return kEvsSuccess;
}

// Unlike initialize, needs both values, and changes them under one lock so that
// getProxyCredentials never returns a new user with an old password.
int EvsClient::setProxyCredentials(const char* user, const char* password) {
  if (!user || !password) return kEvsInvalidArgument;
  std::lock_guard<std::mutex> guard(settingsLock);
  proxyUser = user;
  proxyPassword = password;
  return kEvsSuccess;
}

void EvsClient::overrideEndpoint(const std::string& urlBase, const std::string& path) {
  std::lock_guard<std::mutex> guard(settingsLock);
  serviceUrlBase = urlBase;
  servicePath = path;
}

std::string EvsClient::getServiceUrlBase() const {
  std::lock_guard<std::mutex> guard(settingsLock);
  return serviceUrlBase;
}

std::string EvsClient::getServicePath() const {
  std::lock_guard<std::mutex> guard(settingsLock);
  return servicePath;
}

void EvsClient::getProxyCredentials(std::string& user, std::string& password) const {
  std::lock_guard<std::mutex> guard(settingsLock);
  user = proxyUser;
  password = proxyPassword;
}

bool EvsClient::getRegistration(const std::string& guid,
                                std::pair<std::string, std::string>& out) const {
  return clientApps.find(guid, out);
}

// Stores the descriptor XML and the event source under a new guid. Registering the same app twice
// gives two independent handles.
int EvsClient::registerClientApp(const char** outHandle, const char* clientAppName,
                                 const char* clientAppVersion, const char* evsPrefix) {
  if (!outHandle || !clientAppName || !clientAppVersion || !evsPrefix) {
    return kEvsInvalidArgument;
  }
  trell::Logger* log = getLogger();
  ClientAppDescriptor descriptor;
  descriptor.clientAppName = clientAppName;
  descriptor.clientAppVersion = clientAppVersion;
  descriptor.evsPrefix = evsPrefix;
  std::string descriptorXml;
  if (!descriptor.toXml(descriptorXml)) {
    if (log) log->error("", "Error contructing CAD xml");
    return kEvsXmlFailed;
  }
  // For example, prefix "P", name "App" and version "1.2" give "P.App.1.2"; postEvent passes this
  // text on when it wraps an event.
  std::string eventSource = std::string(evsPrefix) + "." + clientAppName + "." + clientAppVersion;
  std::string guid;
  if (!generateGuid(guid)) return kEvsNoGuid;
  clientApps.insert(guid, {descriptorXml, eventSource});
  // The handle given out points to the key text inside the map, not to the local `guid`, which
  // ends with this call. The caller must not free it.
  const std::string* key = clientApps.findKey(guid);
  if (!key) return kEvsNoGuid;
  *outHandle = key->c_str();
  return kEvsSuccess;
}

// The three leading arguments are required; the others may be null and are stored as empty text.
// The guid is made before anything is allocated, so a failure there leaves nothing to free.
int EvsClient::createEvent(const char** outEvent, const char* eventCode, const char* eventSubCode,
                           const char* userGuid, const char* eventReqActionCode,
                           const char* userTID, const char* blob) {
  if (!outEvent || !eventCode || !eventSubCode) return kEvsInvalidArgument;
  std::string guid;
  if (!generateGuid(guid)) return kEvsNoGuid;
  auto* event = new EVSFramework::HostedEvent();
  event->eventGuid = guid;
  event->eventCode = eventCode;
  event->eventSubCode = eventSubCode;
  event->userGuid = textOrEmpty(userGuid);
  event->eventReqActionCode = textOrEmpty(eventReqActionCode);
  event->userTID = textOrEmpty(userTID);
  event->blob = textOrEmpty(blob);
  // The client app is unknown until sendEvent fills it in.
  auto* data = new EVSData{nullptr, event};
  // A heap copy of the guid serves both as the caller's handle and as the map key; the client's
  // destructor frees it.
  char* handle = new char[guid.size() + 1];
  memcpy(handle, guid.c_str(), guid.size() + 1);
  *outEvent = handle;
  if (trell::Logger* log = getLogger()) log->info("Event Guid generated is: '%s'", handle);
  pendingEvents.insert(handle, data);
  return kEvsSuccess;
}

// Works only while the event is pending. Once sendEvent has taken it the handle is not found,
// unless a failed send has put it back.
int EvsClient::addEventProperty(const char* event, const char* name, const char* value) {
  if (!event || !name || !value) return kEvsInvalidArgument;
  EVSData* data = nullptr;
  if (!pendingEvents.find(event, data)) {
    if (trell::Logger* log = getLogger()) log->info("There is no event with eventguid '%s'", event);
    return kEvsNoSuchEvent;
  }
  data->event->addParam(name, value);
  return kEvsSuccess;
}

int EvsClient::sendEvent(const char* clientApp, const char* event, int mode) {
  if (!clientApp || !event) return kEvsInvalidArgument;
  // Taken out of the pending map in one step: two threads sending the same handle cannot both
  // post it, and nobody adds to an event while it is being posted.
  EVSData* data = nullptr;
  if (!pendingEvents.take(event, data)) {
    if (trell::Logger* log = getLogger()) {
      log->error("", "Invalid Event to be send. There is no event with GUID: '%s'", event);
    }
    return kEvsNoSuchEvent;
  }
  // The holder keeps the registration's own key text, never the caller's pointer, which may
  // not outlive the queued post.
  const std::string* key = clientApps.findKey(clientApp);
  // An unknown client app is not refused here but in postEvent: an immediate send returns
  // kEvsNoSuchClientApp, while a queued one has already reported success and the sender logs the
  // loss.
  data->clientApp = key ? key->c_str() : nullptr;

  // Any other mode value is posted at once on this thread.
  if (mode == kEvsSendQueued) {
    // In the sent map before the sender can see it.
    sentEvents.insert(event, data);
    if (!EvsAsyncSender::getInstance()->enqueue(data)) {
      // A refused event was never queued, so it can go back to the pending map, where the caller
      // may send it again with the same handle.
      sentEvents.erase(event);
      pendingEvents.insert(event, data);
      return kEvsFailed;
    }
    return kEvsSuccess;
  }
  // Blocks the caller for the whole exchange, including a second attempt and the pause before it.
  int result = postEvent(data);
  if (result < 0) {
    pendingEvents.insert(event, data);
    return result;
  }
  // Reached also when the service answered without acknowledging the event, since postXml returns
  // success for that; the handle cannot be sent again.
  sentEvents.insert(event, data);
  return kEvsSuccess;
}

// Empty when the folder cannot be opened. The file name must stay the same as the one in
// getWorkflowId.
std::string EvsClient::getWorkflowIdFilePath() {
  platform::ConsoleUser user;
  const int folder = openWorkflowIdFolder(user);
  if (folder < 0) return "";
  close(folder);
  return user.home + "/.local/share/Tovin/Trell/temp_qar_wid";
}

std::string EvsClient::getWorkflowId() { return readOrCreateUsersWorkflowId("temp_qar_wid"); }

// Called by sendEvent and by the sender's thread. `lost`, when given, receives the reason an event
// did not arrive, so a caller must look at it even when the result is success.
int EvsClient::postEvent(EVSData* data, const EvsPostBudget& budget, std::string* lost) {
  auto because = [lost](const std::string& why) {
    if (lost) *lost = why;
  };
  if (!data || !data->event) {
    because("no event");
    return kEvsInvalidArgument;
  }
  std::pair<std::string, std::string> registration;
  // The null test comes first because a std::string must not be built from a null pointer.
  if (!data->clientApp || !clientApps.find(std::string(data->clientApp), registration)) {
    because("its client is not registered");
    return kEvsNoSuchClientApp;
  }

  std::string document;
  // The workflow id is passed as a function that goes to the file whenever it is called; the
  // client keeps no copy.
  if (!stampAndWrapEvent(
          *data->event, registration.second, [this] { return getWorkflowId(); }, document)) {
    if (trell::Logger* log = getLogger())
      log->error("", "Error contructing raw xml to post to evs");
    because("its document could not be built");
    return kEvsXmlFailed;
  }
  return postXml(document, data->event->eventGuid, budget, lost);
}

// Makes at most two attempts with the same document and guid. Only an answer without the right
// acknowledgement leads to the second; a connector failure ends the loop at once.
int EvsClient::postXml(const std::string& document, const std::string& eventGuid,
                       const EvsPostBudget& budget, std::string* lost) {
  auto because = [lost](const std::string& why) {
    if (lost) *lost = why;
  };
  trell::Logger* log = getLogger();
  std::string user, password;
  getProxyCredentials(user, password);

  EvsHttpRequest request;
  request.urlBase = getServiceUrlBase();
  request.path = getServicePath();
  request.body = document;
  request.timeoutSeconds = kPostTimeoutSeconds;
  request.proxyUser = user;
  request.proxyPassword = password;
  request.logger = log;
  request.cancel = budget.cancel;

  int result = kEvsSuccess;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Asked anew before each attempt, because the first exchange and the pause have used up part
    // of the time.
    if (budget.remaining) {
      // At shut-down the exchange must end by the sender's deadline.
      auto left = budget.remaining();
      if (left <= std::chrono::milliseconds(0)) {
        if (log) log->warn("", "No time left to send event with guid '%s'", eventGuid.c_str());
        because("no time was left before shut-down");
        result = kEvsTimedOut;
        break;
      }
      // Rounded up so that a rest below one second does not become a time-out of 0: 1 ms gives 1 s
      // and 1500 ms gives 2 s. The one hour reported while no stop is requested is cut to 30 s.
      long long seconds = (left.count() + 999) / 1000;
      request.timeoutSeconds = static_cast<int>(std::min<long long>(seconds, kPostTimeoutSeconds));
    }
    if (log) {
      log->trace("http Request message is : %s", holdsAccessToken(document)
                                                     ? "Found access/device token. Log skipped."
                                                     : document.c_str());
    }
    std::string responseBody;
    int code = evsPostHttp(request, responseBody);
    if (log) log->trace("http response is : %d", code);
    if (code != 0) {
      if (log) log->error("", "SendEvent failed. HTTPConnectorResponse is : %d", code);
      // Codes 2 and 190 have a status of their own; the rest become kEvsFailed, so a 503 is told
      // apart only by the text in `lost`.
      result = code == 2 ? kEvsTimedOut : code == 190 ? kEvsProxyAuthFailed : kEvsFailed;
      if (code == 2) {
        because("the service did not answer in time");
      } else if (code >= 400 && code <= 599) {
        because("the service answered with status " + std::to_string(code));
      } else {
        because("the exchange failed (connector code " + std::to_string(code) + ")");
      }
      break;
    }
    if (evsAcknowledgedGuid(responseBody) == eventGuid) {
      if (log) log->debug("Events sent successfully. Response Guid Matched");
      break;
    }
    if (attempt == 2) {
      if (log) log->info("Retrial also failed; Ignoring this event...");
      // `result` stays kEvsSuccess here and in the cancelled case below; only `lost` shows that
      // the event was not acknowledged.
      because("the service did not acknowledge it");
      break;
    }
    if (log) log->info("Events sent successfully but response didn't come; trying once again...");
    // Checked before the pause, so that a stop that is already cancelling posts does not have to
    // wait for another attempt.
    if (budget.cancel && budget.cancel->cancelled()) {
      because("it was cancelled at shut-down");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return result;
}

// The flat API. No exception leaves it: an allocation failure inside is a failed call.

#define EVS_API_BODY(expr) \
  try {                    \
    ApiCall call;          \
    return expr;           \
  } catch (...) {          \
    return kEvsFailed;     \
  }

int evs_initialize(trell::Logger* logger, int environment, const char* proxyUser,
                   const char* proxyPassword) {
  EVS_API_BODY(EvsClient::getInstance()->initialize(logger, environment, proxyUser, proxyPassword));
}

int evs_setProxyCredentials(const char* user, const char* password) {
  EVS_API_BODY(EvsClient::getInstance()->setProxyCredentials(user, password));
}

int evs_registerClientApp(const char** outHandle, const char* clientAppName,
                          const char* clientAppVersion, const char* evsPrefix) {
  EVS_API_BODY(EvsClient::getInstance()->registerClientApp(outHandle, clientAppName,
                                                           clientAppVersion, evsPrefix));
}

int evs_createEvent(const char** outEvent, const char* eventCode, const char* eventSubCode,
                    const char* userGuid, const char* eventReqActionCode, const char* userTID,
                    const char* blob) {
  // Only empty text is refused here, before the gate is entered; a null code goes on to
  // createEvent, which returns the same status.
  if (eventCode && !*eventCode) return kEvsInvalidArgument;
  if (eventSubCode && !*eventSubCode) return kEvsInvalidArgument;
  EVS_API_BODY(EvsClient::getInstance()->createEvent(outEvent, eventCode, eventSubCode, userGuid,
                                                     eventReqActionCode, userTID, blob));
}

int evs_addEventProperty(const char* event, const char* name, const char* value) {
  EVS_API_BODY(EvsClient::getInstance()->addEventProperty(event, name, value));
}

int evs_sendEvent(const char* clientApp, const char* event, int mode) {
  EVS_API_BODY(EvsClient::getInstance()->sendEvent(clientApp, event, mode));
}

#undef EVS_API_BODY

// Does not use EVS_API_BODY: it would count itself as inside, and close() would then wait for it
// forever. Calls that arrive meanwhile wait and then get a new client, which needs evs_initialize
// and new registrations. Stopping the sender can take several seconds while queued events are
// posted.
int evs_terminate() {
  gApiGate.close();
  try {
    EvsClient::destroyInstance();
  } catch (...) {
  }
  // Must run even if the destruction threw, which is why the exception is swallowed above; with
  // the gate left closed, later calls would block for good.
  gApiGate.open();
  return kEvsSuccess;
}

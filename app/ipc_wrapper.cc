/*
 * Carries the small XML messages that pass between the installer and the desktop app over a pair
 * of pipes. The channel has to be set up by initChannel, which opens the bridge, announces the
 * installer and waits for one start message, before readLoop can read from it. User actions read
 * there become stored proxy credentials and then an answer word in the session, which the install
 * thread's status callback picks up. Progress, errors and quit go the other way, each built as a
 * message and written through writePacket. The flags for stopping, for a cancelled opening and for
 * an open channel link these paths.
 */
#include "app/ipc_wrapper.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/applications_list_file.h"
#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"
#include "platform/console_user.h"
#include "telemetry/evs_event_manager.h"
#include "trellutils/xml_parser.h"

// The install thread's hook for a retry the desktop app asked for.
bool sendPendingRetryTelemetry();

namespace {

constexpr unsigned kPollMicros = 10000;
constexpr const char kTerminateText[] = "Terminate channel";
constexpr const char kPeerGoneText[] = "Pipe is closed on other end or is invalid";

const char* flagText(bool value) { return value ? "true" : "false"; }

// Decides which values loggableText masks. A new field that carries a secret has to be added here,
// or its value is copied into the log.
bool isCredentialField(const std::string& name) {
  return name == "proxyUserName" || name == "proxyUserPassword";
}

}  // namespace

// Every element is made with its name and text, so the parser escapes the values.
std::string HxaIpcMessage::toXml() const {
  trell::XMLParser parser;
  void* root = nullptr;
  std::string xml;
  if (!parser.initWithXMLString("<message/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode("name", name, root))
    return xml;
  for (const auto& [field, value] : fields) {
    // One field that cannot be added discards the whole document, so the peer never gets a message
    // with fields missing. The empty result is what writePacket takes as a failure.
    if (!parser.addChildToNode(field, value, root)) return {};
  }
  if (!parser.getXMLString(xml)) xml.clear();
  return xml;
}

IPCWrapper* IPCWrapper::getInstance() {
  static IPCWrapper instance;
  return &instance;
}

// The logger is taken from the member `hooks`, since `h` has already been moved from. This relies
// on `hooks` being declared before `logger` in the class.
IPCWrapper::IPCWrapper(IpcChannelHooks h)
    : hooks(std::move(h)), logger(hooks.logger), bridge(new trell::CommunicationBridge()) {
  // A logger given through the hooks is only borrowed; without one the wrapper makes its own and
  // keeps it alive in ownLogger.
  if (!logger) {
    ownLogger = std::make_unique<trell::Logger>("Qar", "", "HXA", "Qar", "IPCWrapper");
    logger = ownLogger.get();
  }
  bridge->setOpenCancelCheck([this] { return stopRequested.load() || openCancelled.load(); });
}

IPCWrapper::~IPCWrapper() { bridge->closeBridge(); }

void IPCWrapper::setOwner(WorkflowManager* manager) { owner = manager; }

void IPCWrapper::setPipeName(const std::string& name) {
  std::lock_guard<std::mutex> lock(nameMutex);
  pipeName = name;
}

// Returns a copy made under the lock, so a REINIT that changes the name on the reading thread
// cannot alter a string the caller is still using.
std::string IPCWrapper::getPipeName() const {
  std::lock_guard<std::mutex> lock(nameMutex);
  return pipeName;
}

// A session given in the hooks wins over the running one. The result can be null, so callers test
// it before use.
QarSessionProxy* IPCWrapper::session() const {
  return hooks.session ? hooks.session : runningSession().load();
}

bool IPCWrapper::isChannelRunning() const { return channelOpen.load(); }

// Serves both the first opening and the reopening after a REINIT, which is why the pipe name is
// fetched afresh here. Both callers take any result but 0 as a failure.
int IPCWrapper::openBridge() {
  std::optional<std::pair<uid_t, gid_t>> peer = hooks.peerOwner;
  if (!peer) {
    platform::ConsoleUser user;
    if (platform::consoleUser(user)) peer = std::make_pair(user.uid, user.gid);
  }
  // The desktop app runs as the console user: the pair is handed to it and stays 0600.
  if (peer) bridge->setPeerOwner(peer->first, peer->second);
  // What stood at the pipes' names, and what became of it, goes into this run's log.
  bridge->setLogger(logger);
  return bridge->initCommBridge(3, getPipeName(), true, hooks.openTimeoutMs, nullptr, nullptr);
}

bool IPCWrapper::initChannel() {
  logger->info("Initializing Communication Channel with HXA with pipename: %s",
               getPipeName().c_str());
  if (openBridge() != 0) {
    logger->error("", "Problem initializing Communication Channel. Quitting.");
    logger->error("", "CreateIPCChannel failed");
    return false;
  }
  if (!sendQarStarted()) {
    logger->error("", "Could not send IPC packet to HXA");
    bridge->closeBridge();
    return false;
  }
  std::string payload;
  bool received = false;
  // One round for each 10 ms, matching the sleep below: a wait of 5000 ms gives 500 rounds. A
  // setting under 10 gives none, and the start message is then never read.
  unsigned rounds = hooks.startWaitMs / 10;
  for (unsigned i = 0; i < rounds && !stopRequested && !openCancelled; ++i) {
    trell::CommunicationBridge::CBPacket packet;
    int rc = bridge->readPacket(packet);
    // 0 means a packet was read, a negative code is an error, and anything else means nothing has
    // come yet. The first packet ends the wait whatever it holds; its content is judged further
    // down.
    if (rc == 0) {
      payload = packet.payload;
      received = true;
      logger->debug("IPC Packet received with data = %s", loggableText(payload).c_str());
      break;
    }
    if (rc < 0) {
      logger->error("", "ReadPacket during sync returned error : %d", rc);
      break;
    }
    usleep(kPollMicros);
  }
  // A stop, a cancelled opening and a read error end up here too, not only a wait that ran its
  // full time.
  if (!received) {
    logger->error("",
                  "Didnt recieve AUTH message from HXA in %d secs. So closing the channel and "
                  "quitting",
                  static_cast<int>(hooks.startWaitMs / 1000));
    bridge->closeBridge();
    return false;
  }
  trell::XMLParser parser;
  std::string name, xmlPath, user, password;
  QarSessionProxy* s = session();
  if (!s) logger->error("", "No installer session to take the start message");
  bool valid = parser.initWithXMLString(payload) &&
               parser.stringValueForXQuery("/message/name", name) && name == "START_HXA_UPDATE";
  if (valid) {
    // These three fields are optional: one that is absent leaves its string empty. An empty path
    // skips the file check, while a given path must pass it.
    parser.stringValueForXQuery("/message/applicationXmlPath", xmlPath);
    parser.stringValueForXQuery("/message/proxyUserName", user);
    parser.stringValueForXQuery("/message/proxyUserPassword", password);
    valid = (xmlPath.empty() || checkApplicationXml(xmlPath)) && s;
  }
  if (!valid) {
    logger->error("", "Validation of AUTH packet failed");
    bridge->closeBridge();
    return false;
  }
  s->applicationXmlPath = xmlPath;
  // `s` cannot be null here, because `valid` includes it. Without a user name, the credentials the
  // session already holds stay as they are.
  if (!user.empty()) storeCredentials(s, user, password);
  // Set last, so that isChannelRunning turns true only when the path and credentials are in place.
  channelOpen = true;
  return true;
}

// Root reads this file on the word of a user-level peer: only a regular file that root or the
// desktop app's user owns, never through a link, and of a size a list of applications has.
bool IPCWrapper::checkApplicationXml(const std::string& path) {
  std::optional<uid_t> peerUid;
  if (hooks.peerOwner) {
    peerUid = hooks.peerOwner->first;
  } else {
    platform::ConsoleUser user;
    if (platform::consoleUser(user)) peerUid = user.uid;
  }
  std::string why;
  if (readApplicationsListFile(path, peerUid, hooks.maxApplicationXmlBytes, nullptr, why))
    return true;
  logger->error("", "Applications XML %s refused: %s", path.c_str(), why.c_str());
  return false;
}

// Through the session's guarded setter, and before any answer word that makes another thread
// read them.
void IPCWrapper::storeCredentials(QarSessionProxy* s, const std::string& user,
                                  const std::string& password) {
  s->setProxyCredentials(user, password);
  // The hook replaces the telemetry singleton rather than adding to it, so only one of the two
  // receives the credentials.
  if (hooks.setTelemetryProxyCredentials)
    hooks.setTelemetryProxyCredentials(user, password);
  else if (EvsEventManager* events = EvsEventManager::getInstance())
    events->setProxyCredentials(user, password);
}

// A copy for the log: credential values masked; text that is not a document is not shown.
std::string IPCWrapper::loggableText(const std::string& payload) {
  trell::XMLParser in;
  void* root = nullptr;
  if (!in.initWithXMLString(payload) || !in.getRootNode(root))
    return "(" + std::to_string(payload.size()) + " bytes that are not XML)";
  std::string rootName = "message";
  for (const auto& [key, value] : in.getMapOfNode(root)) rootName = key;
  trell::XMLParser out;
  void* outRoot = nullptr;
  if (!out.initWithXMLString("<" + rootName + "/>") || !out.getRootNode(outRoot))
    return "(document withheld)";
  unsigned count = 0;
  // Selects the direct children of the root only, and the copy is rebuilt from them. A
  // proxyUserName of "ann" comes out as "***", while a name of "USER_ACTION" is copied unchanged.
  void* list = in.getNodeListForXQuery("/*/*", &count);
  for (unsigned i = 0; i < count; ++i) {
    for (const auto& [key, value] :
         in.getMapOfNode(in.getNodeAtIndexFromNodeList(list, static_cast<int>(i)))) {
      out.addChildToNode(key, isCredentialField(key) ? "***" : value, outRoot);
    }
  }
  std::string text;
  if (!out.getXMLString(text)) return "(document withheld)";
  return text;
}

void IPCWrapper::channelEnded() {
  // Cleared before the answer word is touched: a question the install callback puts after the
  // exchange below then finds the channel down, and the callback cancels it itself.
  channelOpen = false;
  if (stopRequested) return;
  // Nobody is left to answer: a wait for the user becomes a cancel.
  if (QarSessionProxy* s = session()) {
    int expected = kJexActionWaitForUser;
    // Swaps only a word that is still waiting. If a Retry was stored a moment earlier, the
    // exchange fails and the Retry stands.
    s->jexCallbackAction.compare_exchange_strong(expected, kJexActionCancel);
  }
}

// Returns 1 when one of the two closing texts arrives, and 0 when this side closes the channel
// after a stop, a read error or a failed reopening. A REINIT that succeeds keeps the loop going.
int IPCWrapper::readLoop() {
  for (;;) {
    bool closing = stopRequested.load();
    if (!closing) {
      trell::CommunicationBridge::CBPacket packet;
      int rc = bridge->readPacket(packet);
      if (rc < 0) {
        logger->error("", "Failed to ReadPacket. Error code: %d", rc);
        closing = true;
      } else if (rc == 1) {
        usleep(kPollMicros);
        // The closing notices are bare texts, not XML documents, so they are compared before the
        // parser sees the payload.
        continue;
      } else if (packet.payload == kTerminateText || packet.payload == kPeerGoneText) {
        channelEnded();
        return 1;
      } else {
        trell::XMLParser parser;
        std::string name;
        if (parser.initWithXMLString(packet.payload))
          parser.stringValueForXQuery("/message/name", name);
        if (name == "REINIT") {
          reinitRequested = true;
          std::string next;
          // A REINIT without a pipeName keeps the current name, and the channel is reopened under
          // it.
          if (parser.stringValueForXQuery("/message/pipeName", next)) setPipeName(next);
          logger->info("Received ReInit message with pipename = %s", getPipeName().c_str());
          closing = true;
        } else {
          dispatchMessage(packet);
          usleep(kPollMicros);
          continue;
        }
      }
    }
    logger->info("Closing IPC Channel");
    bridge->closeBridge();
    // While the channel moves to another pipe it counts as closed, so a question the install
    // callback weighs in that time is treated as one nobody can answer.
    channelOpen = false;
    // A stop wins over a pending REINIT. After a read error no REINIT is pending, so the loop ends
    // here as well.
    if (!reinitRequested || stopRequested) {
      channelEnded();
      return 0;
    }
    // The desktop app moved to a new pipe: wait for it there (a stop cancels the wait).
    if (openBridge() != 0) {
      logger->error("", "Problem initializing Communication Channel. Quitting.");
      channelEnded();
      return 0;
    }
    // Cleared once the new pipe is open, so that a later read error ends the loop instead of
    // reopening. The start handshake is not repeated; reading simply goes on.
    reinitRequested = false;
    channelOpen = true;
  }
}

int IPCWrapper::dispatchMessage(const trell::CommunicationBridge::CBPacket& packet) {
  trell::XMLParser parser;
  std::string name;
  if (parser.initWithXMLString(packet.payload)) parser.stringValueForXQuery("/message/name", name);
  if (name != "USER_ACTION") return 1;
  std::string action, user, password;
  parser.stringValueForXQuery("/message/action_type", action);
  // Retry is the default: any action text other than CANCEL, even an empty one, is answered as a
  // retry, but only RETRY sends the telemetry event.
  int answer = kJexActionRetry;
  if (action == "RETRY") {
    logger->info("Message for Download Retry recieved from HXA");
    if (hooks.sendPendingRetryTelemetry)
      hooks.sendPendingRetryTelemetry();
    else
      sendPendingRetryTelemetry();
  } else if (action == "CANCEL") {
    logger->info("Message for Download Cancel recieved from HXA");
    answer = kJexActionCancel;
  }
  parser.stringValueForXQuery("/message/proxyUserName", user);
  parser.stringValueForXQuery("/message/proxyUserPassword", password);
  QarSessionProxy* s = session();
  if (!s) return 1;
  // Stored before the answer below, because the install callback copies the session's credentials
  // as soon as it takes a Retry for a proxy error.
  if (!user.empty()) {
    storeCredentials(s, user, password);
    logger->info("Proxy credencials recieved from HXA");
  }
  // The desktop app's CANCEL is the run's cancel, as the window's is: final, and no later answer
  // stores over it.
  if (answer == kJexActionCancel)
    s->takeCancel();
  else
    WorkflowManager::setJexActionUnlessCancel(s, answer);
  return 1;
}

bool IPCWrapper::writePacket(const std::string& xml) {
  logger->info("IPCWrapper::writePacket with data: %s", xml.c_str());
  trell::CommunicationBridge::CBPacket packet;
  packet.type = 10;
  packet.id = 65535;
  // Counts one more than the text: 40 characters give a length of 41.
  packet.length = static_cast<uint32_t>(xml.size() + 1);
  packet.payload = xml;
  // Too large or not sent at all is as much a failure as a broken pipe.
  int rc = xml.empty() ? -1 : bridge->writePacket(packet);
  if (rc != 0) {
    logger->error("", "Error sending IPC packet to HXA: %d", rc);
    return false;
  }
  return true;
}

bool IPCWrapper::sendQarStarted() { return writePacket(HxaIpcMessage{"QAR_STARTED", {}}.toXml()); }

bool IPCWrapper::sendProgress(float percent, const std::string& isComplete,
                              const std::string& isCancelEnabled,
                              const std::string& ipcPackageUpdateStarted) {
  // Truncated toward zero; a value that is no number at all reads as 0.
  double p = std::isfinite(percent) ? std::trunc(static_cast<double>(percent)) : 0.0;
  // Clamped to the int range before the conversion, since converting a double that does not fit is
  // undefined. 41.9 is sent as 41, -0.5 as 0 and 3e9 as 2147483647.
  long whole = static_cast<long>(std::fmax(std::fmin(p, INT_MAX), INT_MIN));
  return writePacket(HxaIpcMessage{"PROGRESS",
                                   {{"percent", std::to_string(whole)},
                                    {"isComplete", isComplete},
                                    {"isCancelEnabled", isCancelEnabled},
                                    {"IpcPackageUpdateStarted", ipcPackageUpdateStarted}}}
                         .toXml());
}

bool IPCWrapper::sendErrorMessage(const std::string& errorType, const std::string& errorCode,
                                  const std::string& errorSubCode,
                                  const std::string& isRecoverable) {
  HxaIpcMessage message{"ERROR",
                        {{"errorType", errorType},
                         {"errorCode", errorCode},
                         {"errorSubCode", errorSubCode},
                         {"isRecoverable", isRecoverable}}};
  std::string xml = message.toXml();
  if (!writePacket(xml)) return false;
  logger->info("Sent IPC packet to HXA with data: %s", xml.c_str());
  return true;
}

bool IPCWrapper::sendError(const std::string& errorType, int errorCode, int errorSubCode,
                           bool isRecoverable) {
  // The numbers travel as decimal text: code 206, subcode 0 and a recoverable error become "206",
  // "0" and "true".
  return sendErrorMessage(errorType, std::to_string(errorCode), std::to_string(errorSubCode),
                          flagText(isRecoverable));
}

bool IPCWrapper::sendQuit() {
  std::string xml = HxaIpcMessage{"QUIT", {}}.toXml();
  if (!writePacket(xml)) return false;
  logger->info("Sent IPC packet to quit HXA with data: %s", xml.c_str());
  return true;
}

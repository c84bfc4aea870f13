/*
 * Finds the helper tool, starts it with a fresh pipe name and runs the handshake with it; a helper
 * that fails the handshake is killed again. The bridge is kept in the session rather than in the
 * KivHelper object, so the channel a successful handshake leaves open can still carry the REINIT
 * message. Waits for packets poll the bridge and give up when waitAbandoned reports that the run
 * has ended. Failures travel up as small result codes, with 0 for success.
 */
#include "app/kiv_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/ipc_tokens.h"
#include "app/qar_session_proxy.h"
#include "app/system_check.h"
#include "download/segment_validator.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "trellutils/communication_bridge.h"
#include "trellutils/file_utils.h"
#include "trellutils/xml_parser.h"

namespace {

// Ten milliseconds, matching the divisor in readHelperPacket that turns a timeout into rounds;
// changing one alone would stretch or shrink the packet timeouts.
constexpr unsigned kPollMicros = 10000;

std::string md5Hex(const std::string& text) {
  dle::MD5Validator md5;
  std::string out;
  if (!md5.computeHashString(text.data(), text.size(), out)) out.clear();
  return out;
}

bool sendHelperDocument(trell::CommunicationBridge* bridge, const std::string& xml) {
  trell::CommunicationBridge::CBPacket packet;
  packet.type = 10;
  packet.id = 65535;
  // One more than the text's size, which takes in the string's terminating NUL: the 6 characters
  // of an empty msg element would be announced as 7.
  packet.length = static_cast<uint32_t>(xml.size() + 1);
  packet.payload = xml;
  return bridge && bridge->writePacket(packet) >= 0;
}

}  // namespace

std::string KivHelperMessage::toXml() const {
  trell::XMLParser parser;
  void* root = nullptr;
  std::string xml;
  if (!parser.initWithXMLString("<msg/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode("msgId", msgId, root))
    return xml;
  for (const auto& [name, value] : fields) {
    if (!parser.addChildToNode(name, value, root)) return {};
  }
  if (!parser.getXMLString(xml)) xml.clear();
  return xml;
}

std::atomic<bool>& kivHelperLaunched() {
  static std::atomic<bool> launched{false};
  return launched;
}

KivHelper::KivHelper(QarSessionProxy* session, KivHelperOptions opts)
    : session(session), options(std::move(opts)), logger(options.logger) {
  if (!logger) {
    ownLogger = std::make_unique<trell::Logger>("Qar", "", "KivCommon", "", "QarWorkflowManager");
    logger = ownLogger.get();
  }
  // Null settings get their defaults here, so the later code calls and dereferences them without a
  // check.
  if (!options.launched) options.launched = &kivHelperLaunched();
  if (!options.isHxaqSupported) options.isHxaqSupported = isDesktopAppSupported;
}

// The session's bridge outlives us: it must not keep asking a check that points at us.
KivHelper::~KivHelper() {
  if (session && session->helperBridge) session->helperBridge->setOpenCancelCheck(nullptr);
}

int KivHelper::launchKivHelper() {
  // Tested before the session, so once a handshake has succeeded a further call answers 0 without
  // starting a second process, even from another KivHelper sharing the flag.
  if (options.launched->load()) return 0;
  if (!session) return 1;
  getKivHelperPath(session->kivHelperPath);
  const std::string path = session->kivHelperPath;
  if (!trell::FileUtils::FileExists(path)) {
    logger->warn("", "KivHelper does not exists at path %s ", path.c_str());
    return 41;
  }
  logger->info("Kiv Helper Path is %s", path.c_str());
  std::string pipeName = platform::newGuidText();
  if (!executeWithAdminRights(path, {"--pipename=" + pipeName})) {
    logger->warn("", "Failed to execute the KivHelper process!");
    return 24;
  }
  int result = handshakeWithKivHelper(pipeName);
  if (result != 0) {
    logger->warn("", "Handshake with KivHelper failed");
    // The process is already running at this point; ending it here, with the launched flag still
    // false, lets a later call start anew under another pipe name.
    stopStartedHelper();
    return result;
  }
  options.launched->store(true);
  session->kivHelperConnected = true;
  return 0;
}

bool KivHelper::getKivHelperPath(std::string& path) {
  using trell::SpecialFolderId;
  namespace fu = trell::FileUtils;
  path.clear();
  if (options.isHxaqSupported()) {
    fu::GetSpecialFolderPath(SpecialFolderId::DesktopCommon, path);
    fu::AppendPathComponent(path, "ElevationManager");
    fu::AppendPathComponent(path, "Tovin Installer");
  } else {
    fu::GetSpecialFolderPath(SpecialFolderId::LarkspanUtilities, path);
    fu::AppendPathComponent(path, "Qsm");
    fu::AppendPathComponent(path, "Utilities");
    fu::AppendPathComponent(path, "KivHelper");
  }
  return true;
}

// The workflow runs this in the elevated instance, so the tool is started directly: it
// inherits our rights. Who may have written the file decides whether we start it at all.
bool KivHelper::executeWithAdminRights(const std::string& path,
                                       const std::vector<std::string>& args) {
  std::string why;
  if (!platform::trustedProgram(path, why)) {
    logger->warn("", "Refusing to start the helper: %s", why.c_str());
    return false;
  }
  pid_t pid = -1;
  int error = 0;
  if (!platform::spawnProcess(path, args, pid, error)) {
    logger->warn("", "Starting %s failed: %s", path.c_str(), std::strerror(error));
    return false;
  }
  helperPid = pid;
  return true;
}

// Reaps the child after killing it so that no zombie stays behind, then forgets the pid, since the
// system may give that number to another process.
void KivHelper::stopStartedHelper() {
  if (helperPid <= 0) return;
  kill(helperPid, SIGKILL);
  int status = 0;
  while (waitpid(helperPid, &status, 0) == -1 && errno == EINTR) {
  }
  helperPid = -1;
}

bool KivHelper::waitAbandoned() const {
  if (options.running && !options.running->load()) return true;
  // A cancel (a confirmed quit, a stop signal, the window's loss) ends the run: the helper's hour
  // is not waited out.
  return session && (session->userEvent.load() == kUserEventClose || session->cancel.taken());
}

int KivHelper::handshakeWithKivHelper(const std::string& pipeName) {
  if (!session) return 1;
  // Created once and reused by later handshakes; sendReinitToKivHelper needs it after the
  // handshake is over, so it is not freed here.
  if (!session->helperBridge) session->helperBridge = new trell::CommunicationBridge();
  trell::CommunicationBridge* bridge = session->helperBridge;
  // The helper's pair stays root-only: no peer owner.
  bridge->setOpenCancelCheck([this] { return waitAbandoned(); });
  if (bridge->initCommBridge(1, pipeName, true, options.openTimeoutMs, nullptr, nullptr) != 0) {
    logger->warn("", "Problem initializing Communication Channel.");
    return 1;
  }
  std::string payload;
  if (!readHelperPacket(payload, options.syncTimeoutMs)) {
    logger->warn("", "Did not receive SYNC pkt.");
    closeKivHelperChannel();
    return 1;
  }
  if (!isSyncPacket(payload)) {
    logger->warn("", "Validation of SYNC pkt failed!");
    closeKivHelperChannel();
    return 1;
  }
  if (!sendAuthPacket()) {
    logger->warn("", "Could not send AUTH pkt.");
    closeKivHelperChannel();
    return 1;
  }
  payload.clear();
  if (!readHelperPacket(payload, options.authResponseTimeoutMs)) {
    logger->warn("", "Did not receive AUTH_RESP pkt");
    closeKivHelperChannel();
    return 1;
  }
  int result = validateAuthResponse(payload);
  if (result != 0) {
    logger->warn("", "Validation of AUTH_RESP pkt failed with error %d", result);
    closeKivHelperChannel();
    return result;
  }
  return 0;
}

// Polls at 10 ms steps: a timeout of 600000 gives 60000 rounds, while anything under 10 gives none
// and reads nothing. Time spent inside readPacket is not counted, so the real wait can be longer.
bool KivHelper::readHelperPacket(std::string& payload, unsigned timeoutMs) {
  trell::CommunicationBridge* bridge = session ? session->helperBridge : nullptr;
  if (bridge) {
    unsigned rounds = timeoutMs / 10;
    for (unsigned i = 0; i < rounds; ++i) {
      trell::CommunicationBridge::CBPacket packet;
      // Zero means a packet arrived and a negative value ends the wait; a positive one means to
      // poll again.
      int rc = bridge->readPacket(packet);
      if (rc == 0) {
        payload = packet.payload;
        return true;
      }
      if (rc < 0) {
        logger->warn("", "ReadPacket returned error : %d", rc);
        break;
      }
      if (waitAbandoned()) break;
      usleep(kPollMicros);
    }
  }
  // Also reached after a read error, an abandoned wait or with no bridge, so this message alone
  // does not show that the time ran out.
  logger->warn("", "time out in reading from pipe");
  return false;
}

bool KivHelper::isSyncPacket(const std::string& payload) {
  trell::XMLParser parser;
  std::string id;
  return parser.initWithXMLString(payload) && parser.stringValueForXQuery("/msg/msgId", id) &&
         id == kivtoken::kSync;
}

bool KivHelper::sendAuthPacket() {
  std::string token;
  createHelperAuthToken(token);
  std::string xml;
  buildAuthMessage(xml, token, getProcessId());
  // Both are tested because an empty token would still build a well-formed message, only one
  // without its proof.
  if (xml.empty() || token.empty()) return false;
  return sendHelperDocument(session ? session->helperBridge : nullptr, xml);
}

void KivHelper::buildAuthMessage(std::string& xml, const std::string& token,
                                 unsigned long processId) {
  char pid[32];
  std::snprintf(pid, sizeof pid, "%lu", processId);
  xml = KivHelperMessage{kivtoken::kAuth, {{"token", token}, {"pid", pid}}}.toXml();
}

// eStatus is judged before signStatus, so a reply with both set to false yields 24, not 73. An
// unreadable document, a wrong msgId or a missing element yields 1.
int KivHelper::validateAuthResponse(const std::string& payload) {
  trell::XMLParser parser;
  std::string id, eStatus, signStatus;
  if (!parser.initWithXMLString(payload) || !parser.stringValueForXQuery("/msg/msgId", id) ||
      id != kivtoken::kAuthResp)
    return 1;
  if (!parser.stringValueForXQuery("/msg/eStatus", eStatus)) return 1;
  if (eStatus == "false") return 24;
  if (!parser.stringValueForXQuery("/msg/signStatus", signStatus)) return 1;
  if (signStatus == "false") return 73;
  return 0;
}

void KivHelper::createHelperAuthToken(std::string& token) {
  token.clear();
  std::string minute;
  getUTCTimeString(minute);
  token = md5Hex(kivtoken::tokenSource(minute));
}

void KivHelper::getUTCTimeString(std::string& text) {
  auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  // Flooring to whole seconds first keeps the conversion from rounding up into the next minute, so
  // 12:00:59.9 counts as 12:00:59.
  text = kivtoken::utcMinuteText(
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now)));
}

unsigned long KivHelper::getProcessId() { return static_cast<unsigned long>(getpid()); }

void KivHelper::sendReinitToKivHelper() {
  if (!session) return;
  // The name is stored before the message goes out, so the session holds it even if sending fails;
  // a name already set in kivHelperPipeName wins over a new one.
  session->helperBridgeName =
      session->kivHelperPipeName.empty() ? platform::newGuidText() : session->kivHelperPipeName;
  std::string xml =
      KivHelperMessage{kivtoken::kReinit, {{"pipeName", session->helperBridgeName}}}.toXml();
  if (!xml.empty()) sendHelperDocument(session->helperBridge, xml);
}

// Closes the channel but keeps the bridge object in the session for reuse; having nothing to close
// also counts as success.
bool KivHelper::closeKivHelperChannel() {
  if (session && session->helperBridge) session->helperBridge->closeBridge();
  return true;
}

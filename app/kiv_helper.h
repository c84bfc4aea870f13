// The privileged helper: started once after an installation, it proves the installer to itself
// over a named-pipe pair (SYNC, AUTH, AUTH_RESP) and then moves to the pipe name under which
// the launched application will look for it (REINIT).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "trellutils/logger.h"

class QarSessionProxy;

// One message of the helper conversation: "<msg>" with "msgId" first, then one element per field.
struct KivHelperMessage {
  std::string msgId;
  std::vector<std::pair<std::string, std::string>> fields;
  // The serialised document; empty when it cannot be built.
  std::string toXml() const;
};

// How long each step may take and what may end a wait early; the defaults are the workflow's.
struct KivHelperOptions {
  unsigned openTimeoutMs = 5000;
  unsigned syncTimeoutMs = 3600000;
  unsigned authResponseTimeoutMs = 600000;
  // The time the AUTH token is made from; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The workflow's running flag: every wait ends once it is cleared (and once the user or a
  // signal has ended the run).
  const std::atomic<bool>* running = nullptr;
  // Once set, the helper is not started again; the process-wide flag when null.
  std::atomic<bool>* launched = nullptr;
  // Whether the desktop app runs on this system (it chooses the helper's folder).
  std::function<bool()> isHxaqSupported;
  // Where the handshake logs; a "Qar"/"KivCommon" logger of its own when null.
  trell::AbstractLogger* logger = nullptr;
};

class KivHelper {
 public:
  explicit KivHelper(QarSessionProxy* session, KivHelperOptions options = {});
  ~KivHelper();
  KivHelper(const KivHelper&) = delete;
  KivHelper& operator=(const KivHelper&) = delete;

  // 0 started and accepted (or already so in this process); 41 missing; 24 not started or
  // refused; 73 signature refused; 1 pipe or protocol failure.
  int launchKivHelper();
  bool getKivHelperPath(std::string& path);
  // Starts the tool without waiting; only a root-owned (or our own) executable that nobody
  // else may rewrite, in a folder nobody else may rewrite.
  bool executeWithAdminRights(const std::string& path, const std::vector<std::string>& args);
  int handshakeWithKivHelper(const std::string& pipeName);
  bool readHelperPacket(std::string& payload, unsigned timeoutMs);
  bool isSyncPacket(const std::string& payload);
  bool sendAuthPacket();
  void buildAuthMessage(std::string& xml, const std::string& token, unsigned long processId);
  int validateAuthResponse(const std::string& payload);
  void createHelperAuthToken(std::string& token);
  void getUTCTimeString(std::string& text);
  unsigned long getProcessId();
  void sendReinitToKivHelper();
  bool closeKivHelperChannel();

  // The helper this object started and still owns, or -1.
  pid_t startedHelper() const { return helperPid; }

 private:
  bool waitAbandoned() const;
  void stopStartedHelper();

  QarSessionProxy* session;
  KivHelperOptions options;
  std::unique_ptr<trell::Logger> ownLogger;
  trell::AbstractLogger* logger;
  pid_t helperPid = -1;
};

// The process-wide "started and accepted" flag.
std::atomic<bool>& kivHelperLaunched();

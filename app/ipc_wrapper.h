// The message channel to the desktop app in an update run: one XML document per pipe packet.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trellutils/communication_bridge.h"
#include "trellutils/logger.h"
#include "trellutils/xml_parser.h"

class WorkflowManager;
class QarSessionProxy;

// One message to the desktop app: "<message>" with "name" first, then one element per field.
struct HxaIpcMessage {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  // The serialised document; empty when it cannot be built.
  std::string toXml() const;
};

// What the channel does to the rest of the run, and how long it waits; empty members fall back
// to the process-wide session, telemetry and install thread.
struct IpcChannelHooks {
  QarSessionProxy* session = nullptr;
  std::function<void(const std::string& user, const std::string& password)>
      setTelemetryProxyCredentials;
  std::function<bool()> sendPendingRetryTelemetry;
  // The desktop app's user: it gets the pipe pair and may own the applications XML. The
  // console user when unset.
  std::optional<std::pair<uid_t, gid_t>> peerOwner;
  trell::AbstractLogger* logger = nullptr;
  unsigned openTimeoutMs = 3600000;
  unsigned startWaitMs = 5000;
  size_t maxApplicationXmlBytes = trell::XmlLimits::kApplicationsList;
};

class IPCWrapper {
 public:
  static IPCWrapper* getInstance();

  explicit IPCWrapper(IpcChannelHooks hooks = {});
  // Closes the bridge, also when the reader ended on a terminate text and left it open.
  ~IPCWrapper();
  IPCWrapper(const IPCWrapper&) = delete;
  IPCWrapper& operator=(const IPCWrapper&) = delete;

  void setOwner(WorkflowManager* owner);
  void setPipeName(const std::string& name);
  std::string getPipeName() const;
  // Opens the pipe and performs the start exchange.
  bool initChannel();
  // Body of the pipe-reader thread: 0 when the pipe closed, 1 on a terminate text.
  int readLoop();
  int dispatchMessage(const trell::CommunicationBridge::CBPacket& packet);

  bool writePacket(const std::string& xml);
  bool sendQarStarted();
  bool sendProgress(float percent, const std::string& isComplete,
                    const std::string& isCancelEnabled, const std::string& ipcPackageUpdateStarted);
  bool sendErrorMessage(const std::string& errorType, const std::string& errorCode,
                        const std::string& errorSubCode, const std::string& isRecoverable);
  bool sendError(const std::string& errorType, int errorCode, int errorSubCode, bool isRecoverable);
  bool sendQuit();

  // Whether the channel to the desktop app is open and its reader still runs. False once the
  // app has gone: nobody is left to answer a wait for the user.
  bool isChannelRunning() const;

  // Set by the workflow's terminate step and by shutdown: the reader closes the pipe and ends,
  // and an open that still waits for the desktop app gives up.
  std::atomic<bool> stopRequested{false};
  // A run cancelled while it waits for the desktop app: the open, and the wait for its start
  // message, give up; a channel already open is left to the terminate step.
  void cancelOpen() { openCancelled = true; }
  std::atomic<bool> reinitRequested{false};

 private:
  QarSessionProxy* session() const;
  int openBridge();
  bool checkApplicationXml(const std::string& path);
  void storeCredentials(QarSessionProxy* session, const std::string& user,
                        const std::string& password);
  void channelEnded();
  std::string loggableText(const std::string& payload);

  IpcChannelHooks hooks;
  std::unique_ptr<trell::Logger> ownLogger;
  trell::AbstractLogger* logger;
  std::unique_ptr<trell::CommunicationBridge> bridge;
  std::atomic<WorkflowManager*> owner{nullptr};
  mutable std::mutex nameMutex;
  std::string pipeName;
  std::atomic<bool> channelOpen{false};
  std::atomic<bool> openCancelled{false};
};

// The message channel to the desktop app in an update run: one XML document per pipe packet.
#pragma once

#include <atomic>
#include <string>

#include "trellutils/communication_bridge.h"
#include "trellutils/logger.h"

class WorkflowManager;

class IPCWrapper {
 public:
  static IPCWrapper* getInstance();

  void setOwner(WorkflowManager* owner);
  void setPipeName(const std::string& name);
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

  // Whether the channel to the desktop app is open and its reader still runs.
  bool isChannelRunning() const;

  std::atomic<bool> stopRequested{false};
  std::atomic<bool> reinitRequested{false};
};

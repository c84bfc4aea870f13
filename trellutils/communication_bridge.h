// A duplex message channel between two local processes over a pair of named FIFOs. A reader
// thread queues the packets that arrive; the owner polls them with readPacket. Failures and the
// peer going away arrive in the same queue as text notices (type 4).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "trellutils/logger.h"

namespace trell {

class CommunicationBridge {
 public:
  struct CBPacket {
    uint32_t type = 65535;
    uint32_t id = 65535;
    uint32_t length = 0;  // payload bytes plus the terminating NUL
    std::string payload;
  };
  using NotifyFunction = void (*)(void*);

  // Largest packet on the wire, NUL included.
  static constexpr uint32_t kMaxPacketLength = 409600;

  CommunicationBridge();
  // Closes an open bridge first, so a forgotten closeBridge cannot leave a running thread.
  ~CommunicationBridge();
  CommunicationBridge(const CommunicationBridge&) = delete;
  CommunicationBridge& operator=(const CommunicationBridge&) = delete;

  // context 1/2 reads "<name>_IN" and writes "<name>_OUT"; 3/4 the other way round.
  // 0 open; 4 no peer within the tries; 5 already open; 6 open cancelled; -6 pipe failure;
  // -7 bad arguments.
  int initCommBridge(int context, const std::string& name, bool waitForPeer, unsigned timeoutMs,
                     NotifyFunction notify, void* notifyArgument);
  // 0 sent; -4 not running; 2 too large; 3 header not sent within the tries; -1 failure.
  int writePacket(const CBPacket& packet);
  // 0 packet moved into `out`; 1 nothing queued (placeholder in `out`); -4 nothing queued and
  // the channel closed (`out` untouched).
  int readPacket(CBPacket& out);
  // 0, or -3 when the reader thread could not be joined. Never waits on the peer.
  int closeBridge();

  // When the peer runs as another user (the console user), FIFOs this process creates as root
  // are handed to that user; FIFOs that user owns are accepted. Set before initCommBridge.
  void setPeerOwner(uid_t uid, gid_t gid);

  // Where the bridge's lines go (unset: the utilities' default logger); it must outlive the
  // bridge's channel. Set before initCommBridge.
  void setLogger(AbstractLogger* logger);

  // How long root goes on removing what another user keeps making at a pipe's name.
  static constexpr std::chrono::seconds kNameRaceWait{10};

  // A waiting open holds the bridge lock for up to its whole time-out, so closeBridge cannot
  // end it: the check is asked at least every 50 ms and true gives up the open with 6.
  void setOpenCancelCheck(std::function<bool()> cancelled);

 private:
  void readPipeData();
  void closePipes();
  void closeWriteSide();
  int writeToPipe(int fd, const char* bytes, size_t count);
  // endsChannel: the channel reads as closed from the moment the packet is queued.
  void postPacket(const CBPacket& packet, bool endsChannel);
  // A type-4 notice that ends the channel: -4 is never seen ahead of it, nor 1 after it.
  void postClosingNotice(const std::string& text);
  bool preparePipe(const std::string& path, bool isWrite);
  bool makePipe(const std::string& path, bool isWrite);
  // Opens the FIFO at path through the one opener (guarded_open.h): judged before it is opened,
  // never through a link, never waiting for its other end, only one of ours or the peer's user's
  // with one link and a mode for us alone. -1 with `error` (ENXIO: no reader yet at a write end);
  // a refusal is logged with what stands there.
  int openPipe(const std::string& path, int access, int& error);
  // Removes the FIFOs this bridge made that are still the very ones it made.
  void removeMadePipes();
  bool ownerAllowed(uid_t owner) const;
  void wakeReader();
  // Waits until fd is readable or the bridge is closing; false when closing.
  bool waitReadable(int fd, int timeoutMs);

  // The FIFOs mkfifo made for this bridge, with their inode: removed when it closes.
  struct MadePipe {
    std::string path;
    dev_t device;
    ino_t inode;
  };
  std::vector<MadePipe> madePipes;
  std::thread readerThread;
  std::string writeLockName;
  std::atomic<bool> initialised{false};
  std::atomic<bool> running{false};
  NotifyFunction notifyFunction = nullptr;
  void* notifyArgument = nullptr;
  std::queue<CBPacket> packetQueue;
  int readFd = -1;
  int writeFd = -1;
  // Lets closeBridge interrupt a reader that waits on a silent peer.
  int wakeFds[2] = {-1, -1};
  // Guards initialisation, writes and the closing of descriptors; recursive because a notify
  // callback may write from within a failed write.
  std::recursive_mutex bridgeLock;
  bool peerOwnerSet = false;
  uid_t peerUid = 0;
  std::function<bool()> openCancelled;
  gid_t peerGid = 0;
  // Read by the reader thread; the owner may set it again for a later channel.
  std::atomic<AbstractLogger*> logger{nullptr};
};

}  // namespace trell

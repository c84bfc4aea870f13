#include "trellutils/communication_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/ipc_paths.h"
#include "trellutils/cb_packet_codec.h"
#include "trellutils/guarded_open.h"
#include "trellutils/logger.h"
#include "trellutils/string_utils.h"

namespace trell {

namespace {

constexpr const char* kBridgeComponent = "CommBridge";
constexpr size_t kHeaderSize = cbwire::kHeaderSize;
constexpr int kMaxWriteTries = 3000;
constexpr int kMaxZeroReads = 1000;
constexpr int kPollSliceMs = 250;

// Shared by every bridge, as the queues of all bridges are touched under one lock.
std::mutex& queueMutex() {
  static std::mutex m;
  return m;
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

std::string uuidText() {
  std::string id;
  StringUtils::CreateUUIDString(id);
  return id;
}

void sleepMicros(int us) { usleep(static_cast<useconds_t>(us)); }

// What stands at a pipe's name, for a log line.
std::string entryKind(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFLNK: return "a link";
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFSOCK: return "a socket";
    default: return "a device";
  }
}

}  // namespace

CommunicationBridge::CommunicationBridge()
    : writeLockName("wsk.CB.PipeDataTransfer" + uuidText()) {}

CommunicationBridge::~CommunicationBridge() {
  if (initialised || readerThread.joinable() || readFd != -1 || writeFd != -1) closeBridge();
}

void CommunicationBridge::setLogger(AbstractLogger* bridgeLogger) { logger = bridgeLogger; }

void CommunicationBridge::setPeerOwner(uid_t uid, gid_t gid) {
  peerOwnerSet = true;
  peerUid = uid;
  peerGid = gid;
}

void CommunicationBridge::setOpenCancelCheck(std::function<bool()> cancelled) {
  std::lock_guard<std::recursive_mutex> lock(bridgeLock);
  openCancelled = std::move(cancelled);
}

bool CommunicationBridge::ownerAllowed(uid_t owner) const {
  return owner == geteuid() || (peerOwnerSet && owner == peerUid);
}

// Makes sure a FIFO we may trust sits at path: created 0600 when missing, otherwise it must be
// a FIFO (not a link, not a file) owned by us or by the peer's user. An existing FIFO that
// others could open is replaced: narrowing its mode would leave their descriptors valid. The
// name is known to everybody (it is on the command line): whatever a third user put there
// first is removed by root, which may in the sticky pipe folder, and the FIFO made again.
bool CommunicationBridge::preparePipe(const std::string& path, bool isWrite) {
  const auto giveUp = std::chrono::steady_clock::now() + kNameRaceWait;
  bool told = false;
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        utilsLog(logger, kLogError, kBridgeComponent, "Pipe %s cannot be examined, errno = %i",
                 path.c_str(), errno);
        return false;
      }
      if (makePipe(path, isWrite)) return true;
      if (errno != EEXIST) return false;
      continue;  // made meanwhile by somebody: judged as it stands
    }
    const bool trusted = S_ISFIFO(st.st_mode) && ownerAllowed(st.st_uid);
    if (trusted && (st.st_mode & 077) == 0) {
      utilsLog(logger, kLogInfo, kBridgeComponent,
               isWrite ? "Write pipe already exists." : "Read pipe already exists.");
      return true;
    }
    if (trusted) {
      utilsLog(logger, kLogWarn, kBridgeComponent, "Replacing pipe %s opened to others (mode %o)",
               path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    } else if (geteuid() != 0) {
      utilsLog(logger, kLogError, kBridgeComponent,
               "Refusing pipe %s: not a FIFO owned by this user or the peer's user", path.c_str());
      return false;
    } else if (!told) {
      told = true;
      utilsLog(logger, kLogWarn, kBridgeComponent,
               "Pipe %s was %s of uid %d, neither this user's nor the peer's: removed, and the "
               "pipe made again in its place",
               path.c_str(), entryKind(st).c_str(), static_cast<int>(st.st_uid));
    }
    const int removed = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
    if (removed != 0 && errno != ENOENT) {
      utilsLog(logger, kLogError, kBridgeComponent, "Removing pipe %s failed: %s", path.c_str(),
               std::strerror(errno));
      return false;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      utilsLog(logger, kLogError, kBridgeComponent,
               "Pipe %s: another user keeps making something at its name; not used", path.c_str());
      return false;
    }
  }
}

// A new FIFO at path, 0600, handed to the peer's user when root makes it for that user. False
// with errno EEXIST when something got there first.
bool CommunicationBridge::makePipe(const std::string& path, bool isWrite) {
  if (mkfifo(path.c_str(), 0600) != 0) {
    const int error = errno;
    if (error != EEXIST)
      utilsLog(logger, kLogError, kBridgeComponent,
               isWrite ? "Creating write pipe failed with access code %i and mkfifo code %i, "
                         "errno = %i"
                       : "Creating read pipe failed with access code %i & mkfifo code %i, errno = "
                         "%i",
               -1, -1, error);
    errno = error;
    return false;
  }
  struct stat mine;
  if (lstat(path.c_str(), &mine) == 0) madePipes.push_back({path, mine.st_dev, mine.st_ino});
  if (peerOwnerSet && geteuid() == 0 && lchown(path.c_str(), peerUid, peerGid) != 0) {
    utilsLog(logger, kLogError, kBridgeComponent, "Handing pipe %s to uid %d failed, errno = %i",
             path.c_str(), static_cast<int>(peerUid), errno);
    errno = EPERM;
    return false;
  }
  return true;
}

void CommunicationBridge::removeMadePipes() {
  std::lock_guard<std::recursive_mutex> lock(bridgeLock);
  for (const MadePipe& made : madePipes) {
    // Only our own FIFO: whatever was put at that name since is not ours to remove.
    struct stat st;
    if (lstat(made.path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == made.device &&
        st.st_ino == made.inode)
      unlink(made.path.c_str());
  }
  madePipes.clear();
}

int CommunicationBridge::openPipe(const std::string& path, int access, int& error) {
  GuardedOpen how;
  how.access = access;
  how.fifo = true;
  how.folderUser = peerOwnerSet ? peerUid : geteuid();
  GuardedFile pipe;
  if (!openGuarded(path, how, pipe)) {
    error = pipe.error;
    // No reader yet at a write end is the peer still starting, not a refusal.
    if (error != ENXIO)
      utilsLog(logger, kLogError, kBridgeComponent, "Refusing pipe %s: %s", path.c_str(),
               pipe.why.c_str());
    return -1;
  }
  // The opener also takes root's; a mode open to others would let their earlier descriptors in.
  if (!ownerAllowed(pipe.st.st_uid) || (pipe.st.st_mode & 077) != 0) {
    utilsLog(logger, kLogError, kBridgeComponent, "Refusing opened pipe %s", path.c_str());
    close(pipe.fd);
    error = EPERM;
    return -1;
  }
  return pipe.fd;
}

int CommunicationBridge::initCommBridge(int context, const std::string& name, bool waitForPeer,
                                        unsigned timeoutMs, NotifyFunction notify,
                                        void* notifyArg) {
  utilsLog(logger, kLogTrace, kBridgeComponent, "Inside initCommBridge, creating pipe %s",
           name.c_str());
  std::lock_guard<std::recursive_mutex> lock(bridgeLock);
  if (notify) {
    notifyFunction = notify;
    notifyArgument = notifyArg;
  }
  if (running) {
    utilsLog(logger, kLogInfo, kBridgeComponent, "Pipe already initialized.");
    return 5;
  }
  if (name.empty()) {
    utilsLog(logger, kLogWarn, kBridgeComponent, "Pipe name is empty.");
    return -7;
  }
  if (context < 1 || context > 4) {
    utilsLog(logger, kLogWarn, kBridgeComponent, "Pipe context is invalid with value %i", context);
    return -7;
  }
  // The name comes from the command line: it must stay a file name inside the pipe folder.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    utilsLog(logger, kLogWarn, kBridgeComponent, "Pipe name is invalid: %s", name.c_str());
    return -7;
  }
  // A channel that broke without closeBridge still has a reader thread to collect.
  if (readerThread.joinable()) {
    initialised = false;
    wakeReader();
    readerThread.join();
  }
  closePipes();
  for (int& fd : wakeFds) {
    if (fd != -1) close(fd);
    fd = -1;
  }

  const std::string pipeBasePath = platform::pipeFolder() + "/" + name;
  bool firstRole = context == 1 || context == 2;
  std::string readPath = pipeBasePath + (firstRole ? "_IN" : "_OUT");
  std::string writePath = pipeBasePath + (firstRole ? "_OUT" : "_IN");

  // A channel that never opened leaves no FIFO of ours behind.
  auto failed = [this](int code) {
    removeMadePipes();
    return code;
  };
  if (!preparePipe(writePath, true)) return failed(-6);
  if (!preparePipe(readPath, false)) return failed(-6);

  int error = 0;
  int rfd = openPipe(readPath, O_RDONLY, error);
  utilsLog(logger, kLogTrace, kBridgeComponent, "Opening read pipe returned status %i", rfd);
  if (rfd == -1) {
    utilsLog(logger, kLogError, kBridgeComponent,
             "Opening read pipe failed with return code %i, errno = %i", rfd, error);
    return failed(-6);
  }

  unsigned tries = waitForPeer ? timeoutMs / 500 : 1;
  int wfd = -1;
  auto cancelled = [this] { return openCancelled && openCancelled(); };
  for (unsigned i = 0; i < tries && wfd == -1; ++i) {
    if (cancelled()) break;
    wfd = openPipe(writePath, O_WRONLY, error);
    if (wfd == -1 && error != ENXIO) {
      utilsLog(logger, kLogError, kBridgeComponent, "Opening write pipe failed with errno %i",
               error);
      close(rfd);
      return failed(-6);
    }
    // Gives the peer time to open its own ends, after the successful try as well.
    for (int slice = 0; slice < 10 && !cancelled(); ++slice) usleep(50 * 1000);
  }
  if (cancelled()) {
    utilsLog(logger, kLogInfo, kBridgeComponent, "Opening pipe %s cancelled", name.c_str());
    if (wfd != -1) close(wfd);
    close(rfd);
    return failed(6);
  }
  utilsLog(logger, kLogTrace, kBridgeComponent, "Opening write pipe returned status %i", wfd);
  if (wfd == -1) {
    utilsLog(logger, kLogError, kBridgeComponent,
             "Opening write pipe failed. Errno couldn't be determined.");
    close(rfd);
    return failed(4);
  }
  if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(wfd);
    close(rfd);
    return failed(-6);
  }

  readFd = rfd;
  writeFd = wfd;
  running = true;
  {
    std::lock_guard<std::mutex> q(queueMutex());
    packetQueue = {};
  }
  ignoreSigpipe();
  initialised = true;
  try {
    readerThread = std::thread([this] { readPipeData(); });
  } catch (const std::system_error& e) {
    utilsLog(logger, kLogError, kBridgeComponent,
             "Creating new thread for read pipe failed with status %i.", e.code().value());
    initialised = false;
    closeBridge();
    return -6;
  }
  return 0;
}

void CommunicationBridge::wakeReader() {
  if (wakeFds[1] != -1) {
    char b = 1;
    (void)!write(wakeFds[1], &b, 1);
  }
}

bool CommunicationBridge::waitReadable(int fd, int timeoutMs) {
  if (fd == -1) {
    // Only a pause, cut short when the bridge closes.
    pollfd w{wakeFds[0], POLLIN, 0};
    poll(&w, 1, timeoutMs);
    return initialised && running;
  }
  for (;;) {
    if (!initialised || !running) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
    int n = poll(fds, 2, std::min(timeoutMs, kPollSliceMs));
    if (!initialised || !running) return false;
    if (n > 0 && fds[0].revents) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read report it
    if (timeoutMs <= kPollSliceMs) return true;
    timeoutMs -= kPollSliceMs;
  }
}

void CommunicationBridge::readPipeData() {
  int zeroReads = 0;
  enum class End { kQuiet, kClosed, kError } end = End::kQuiet;
  int lastErrno = 0;
  bool inHeader = true;
  while (end == End::kQuiet) {
    if (!initialised || !running) break;
    char header[kHeaderSize];
    inHeader = true;
    if (!waitReadable(readFd, 5 * 1000)) break;
    ssize_t n = read(readFd, header, kHeaderSize);
    if (n == -1) {
      if (errno == EAGAIN || errno == EINTR) continue;
      lastErrno = errno;
      end = End::kError;
      break;
    }
    if (n == 0) {
      // No writer on the FIFO: before the first packet the peer may still be connecting.
      if (zeroReads < kMaxZeroReads) {
        ++zeroReads;
        if (!waitReadable(-1, 5)) break;
        continue;
      }
      end = End::kClosed;
      break;
    }
    if (static_cast<size_t>(n) < kHeaderSize) {
      end = End::kClosed;
      break;
    }
    zeroReads = kMaxZeroReads;
    cbwire::Header wire;
    if (!cbwire::decodeHeader(header, wire)) {
      end = End::kClosed;
      break;
    }
    uint32_t length = wire.length;
    inHeader = false;
    std::string buf(length, '\0');
    size_t have = 0;
    while (have < length) {
      if (!waitReadable(readFd, 5 * 1000)) break;
      ssize_t r = read(readFd, buf.data() + have, length - have);
      if (r == -1) {
        if (errno == EAGAIN || errno == EINTR) continue;
        lastErrno = errno;
        end = End::kError;
        break;
      }
      if (r == 0) {
        end = End::kClosed;
        break;
      }
      have += static_cast<size_t>(r);
    }
    if (end != End::kQuiet || have < length) break;
    postPacket(cbwire::makePacket(wire, buf.data(), buf.size()), false);
  }

  if (end == End::kClosed) {
    utilsLog(logger, kLogInfo, kBridgeComponent, "Pipe %i is closed on other end or is invalid",
             readFd);
    postClosingNotice("Pipe is closed on other end or is invalid");
  } else if (end == End::kError) {
    utilsLog(logger, kLogWarn, kBridgeComponent,
             inHeader ? "Error in reading packet info from the pipe %i, errno = %i"
                      : "Error in reading packet buffer from the pipe %i, errno = %i",
             readFd, lastErrno);
    postClosingNotice("Error in reading data from the pipe");
  }
  // The reader owns the read end; it closes it (and the write end) only under the bridge lock,
  // so a writer never sees its descriptor closed under it.
  std::lock_guard<std::recursive_mutex> lock(bridgeLock);
  closePipes();
}

void CommunicationBridge::closeWriteSide() {
  if (writeFd != -1) {
    utilsLog(logger, kLogTrace, kBridgeComponent, "Closing outPipe %i", writeFd);
    close(writeFd);
    writeFd = -1;
  }
  running = false;
  wakeReader();
}

void CommunicationBridge::closePipes() {
  std::lock_guard<std::recursive_mutex> lock(bridgeLock);
  closeWriteSide();
  if (readFd != -1) {
    utilsLog(logger, kLogTrace, kBridgeComponent, "Closing inPipe %i", readFd);
    close(readFd);
    readFd = -1;
  }
  running = false;
}

int CommunicationBridge::writeToPipe(int fd, const char* bytes, size_t count) {
  size_t done = 0;
  for (int tries = 0; tries < kMaxWriteTries; ++tries) {
    ssize_t n = write(fd, bytes + done, count - done);
    if (n == -1) {
      if (errno == EAGAIN || errno == EINTR) {
        sleepMicros(500);
        continue;
      }
      utilsLog(logger, kLogWarn, kBridgeComponent, "Aborting write on pipe %i , errno: %i", fd,
               errno);
      return -1;
    }
    if (n == 0) {
      utilsLog(logger, kLogWarn, kBridgeComponent,
               "Aborting write on pipe %i , pipe closed on other end.", fd);
      return -1;
    }
    done += static_cast<size_t>(n);
    if (done == count) return 0;
    sleepMicros(500);
  }
  utilsLog(logger, kLogWarn, kBridgeComponent, "Aborting write on pipe %i , max tries exceeded",
           fd);
  return 3;
}

int CommunicationBridge::writePacket(const CBPacket& packet) {
  // Once a close has begun, busy writers must not queue on the lock the close needs.
  if (!initialised) {
    utilsLog(logger, kLogWarn, kBridgeComponent, "Pipe not initialized, aborting write.");
    return -4;
  }
  std::lock_guard<std::recursive_mutex> lock(bridgeLock);
  if (!running) {
    utilsLog(logger, kLogWarn, kBridgeComponent, "Pipe %i not initialized, aborting write.",
             writeFd);
    return -4;
  }
  size_t size = packet.payload.size() + 1;
  if (size > kMaxPacketLength) {
    utilsLog(logger, kLogWarn, kBridgeComponent,
             "Data size %i is larger than max buffer size, aborting write.",
             static_cast<int>(size));
    return 2;
  }
  if (writeFd == -1) {
    utilsLog(logger, kLogWarn, kBridgeComponent, "Out pipe handle is invalid, aborting write.");
    return -1;
  }
  char header[kHeaderSize];
  cbwire::encodeHeader({packet.type, packet.id, static_cast<uint32_t>(size)}, header);
  int rc = writeToPipe(writeFd, header, kHeaderSize);
  if (rc != 0) {
    utilsLog(logger, kLogWarn, kBridgeComponent,
             "Writing info packet to pipe failed with error code %i", rc);
    if (rc == 3) return 3;
    postClosingNotice("Error in sending the data to the pipe");
    closeWriteSide();
    return -1;
  }
  // c_str() carries the terminating NUL.
  rc = writeToPipe(writeFd, packet.payload.c_str(), size);
  if (rc != 0) {
    utilsLog(logger, kLogWarn, kBridgeComponent,
             "Writing data packet to pipe failed with error code %i", rc);
    postClosingNotice("Error in sending the data to the pipe");
    closeWriteSide();
    return -1;
  }
  return 0;
}

int CommunicationBridge::readPacket(CBPacket& out) {
  std::lock_guard<std::mutex> q(queueMutex());
  if (!packetQueue.empty()) {
    out = std::move(packetQueue.front());
    packetQueue.pop();
    return 0;
  }
  if (running) {
    out = CBPacket{};
    return 1;
  }
  return -4;
}

void CommunicationBridge::postPacket(const CBPacket& packet, bool endsChannel) {
  {
    std::lock_guard<std::mutex> q(queueMutex());
    packetQueue.push(packet);
    // Under the queue lock: a reader that takes the notice finds the channel closed at once.
    if (endsChannel) running = false;
  }
  if (notifyFunction) notifyFunction(notifyArgument);
}

void CommunicationBridge::postClosingNotice(const std::string& text) {
  CBPacket p;
  p.type = 4;
  p.id = 65535;
  p.length = static_cast<uint32_t>(text.size() + 1);
  p.payload = text;
  postPacket(p, true);
}

int CommunicationBridge::closeBridge() {
  utilsLog(logger, kLogTrace, kBridgeComponent, "Inside closeBridge");
  initialised = false;
  int result = 0;
  {
    // Wake a reader that waits on a silent peer; it leaves without touching the queue.
    std::lock_guard<std::recursive_mutex> lock(bridgeLock);
    wakeReader();
  }
  if (readerThread.joinable()) {
    if (readerThread.get_id() == std::this_thread::get_id()) {
      // Called from a notify callback on the reader itself: it ends on its own.
      utilsLog(logger, kLogWarn, kBridgeComponent, "pthread_join failed with return code %i",
               EDEADLK);
      readerThread.detach();
      result = -3;
    } else {
      readerThread.join();
    }
  }
  closePipes();
  removeMadePipes();
  utilsLog(logger, kLogTrace, kBridgeComponent, "All pipes closed properly");
  std::lock_guard<std::recursive_mutex> lock(bridgeLock);
  for (int& fd : wakeFds) {
    if (fd != -1) close(fd);
    fd = -1;
  }
  return result;
}

}  // namespace trell

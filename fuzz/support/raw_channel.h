// One bridge opened on a FIFO pair of its own (context 1: it reads "_IN" and writes "_OUT"),
// with the peer's ends, for a fuzz input that writes any bytes to it and then ends the stream.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc_paths.h"
#include "trellutils/cb_packet_codec.h"
#include "trellutils/communication_bridge.h"

namespace fuzzsupport {

// The pipe folder below the root prefix, made when missing.
inline std::string pipeFolderMade() {
  const std::string folder = platform::pipeFolder();
  for (size_t i = 1; i <= folder.size(); ++i)
    if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0755);
  return folder;
}

// A pipe name no other channel of this process uses.
inline std::string freshPipeName(const char* stem) {
  static std::atomic<unsigned> next{0};
  return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

// Writes all of the bytes; false when the reader went away.
inline bool writeAll(int fd, const char* bytes, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w <= 0) return false;
    bytes += w;
    n -= size_t(w);
  }
  return true;
}

// The packets a byte stream frames, read as the wire format defines them.
inline std::vector<trell::CommunicationBridge::CBPacket> framedPackets(const uint8_t* data,
                                                                       size_t size) {
  namespace cbwire = trell::cbwire;
  std::vector<trell::CommunicationBridge::CBPacket> packets;
  size_t pos = 0;
  cbwire::Header h;
  while (size - pos >= cbwire::kHeaderSize &&
         cbwire::decodeHeader(reinterpret_cast<const char*>(data + pos), h) &&
         size - pos - cbwire::kHeaderSize >= h.length) {
    pos += cbwire::kHeaderSize;
    packets.push_back(cbwire::makePacket(h, reinterpret_cast<const char*>(data + pos), h.length));
    pos += h.length;
  }
  return packets;
}

struct RawChannel {
  trell::CommunicationBridge bridge;
  std::string base;
  int peerWrite = -1;  // the bridge's "_IN"
  int peerRead = -1;   // the bridge's "_OUT", held open so that the bridge can open it

  ~RawChannel() {
    bridge.closeBridge();
    endStream();
    if (peerRead != -1) ::close(peerRead);
    ::unlink((base + "_IN").c_str());
    ::unlink((base + "_OUT").c_str());
  }

  // Null when the pair cannot be made or opened.
  static std::unique_ptr<RawChannel> open() {
    auto ch = std::make_unique<RawChannel>();
    const std::string name = freshPipeName("fuzz-raw");
    ch->base = pipeFolderMade() + "/" + name;
    if (::mkfifo((ch->base + "_OUT").c_str(), 0600) != 0) return nullptr;
    ch->peerRead = ::open((ch->base + "_OUT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (ch->peerRead < 0 || ch->bridge.initCommBridge(1, name, false, 0, nullptr, nullptr) != 0)
      return nullptr;
    ch->peerWrite = ::open((ch->base + "_IN").c_str(), O_WRONLY | O_CLOEXEC);
    if (ch->peerWrite < 0) return nullptr;
    return ch;
  }

  // The peer closes its end: the bridge reads the end of the stream.
  void endStream() {
    if (peerWrite != -1) ::close(peerWrite);
    peerWrite = -1;
  }
};

}  // namespace fuzzsupport

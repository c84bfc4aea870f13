// Packets a peer sends over a real FIFO pair, taken through the bridge's reader thread and
// readPacket: every packet arrives once, in order, as its text up to the first NUL. Input:
// records of type (4 bytes), id (4 bytes), payload size (2 bytes) and payload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc_paths.h"
#include "trellutils/cb_packet_codec.h"
#include "trellutils/communication_bridge.h"

using trell::CommunicationBridge;
namespace cbwire = trell::cbwire;

namespace {

struct Channel {
  CommunicationBridge bridge;
  int peerWrite = -1;  // the bridge's "_IN"
  int peerRead = -1;   // the bridge's "_OUT", held open so that the bridge can open it
};

// One channel for the whole run: opening one waits for the peer by design.
Channel& channel() {
  static Channel* c = [] {
    auto* ch = new Channel;
    std::string folder = platform::pipeFolder();
    for (size_t i = 1; i <= folder.size(); ++i)
      if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0755);
    std::string base = folder + "/fuzz-" + std::to_string(getpid());
    ::unlink((base + "_IN").c_str());
    ::unlink((base + "_OUT").c_str());
    if (::mkfifo((base + "_OUT").c_str(), 0600) != 0) std::abort();
    ch->peerRead = ::open((base + "_OUT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string name = "fuzz-" + std::to_string(getpid());
    if (ch->bridge.initCommBridge(1, name, false, 0, nullptr, nullptr) != 0) std::abort();
    ch->peerWrite = ::open((base + "_IN").c_str(), O_WRONLY | O_CLOEXEC);
    if (ch->peerRead < 0 || ch->peerWrite < 0) std::abort();
    return ch;
  }();
  return *c;
}

void writeAll(int fd, const char* bytes, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, bytes, n);
    if (w <= 0) std::abort();
    bytes += w;
    n -= size_t(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Channel& ch = channel();
  std::vector<CommunicationBridge::CBPacket> sent;
  size_t pos = 0;
  while (size - pos >= 10) {
    cbwire::Header h;
    std::memcpy(&h.type, data + pos, 4);
    std::memcpy(&h.id, data + pos + 4, 4);
    uint16_t n;
    std::memcpy(&n, data + pos + 8, 2);
    pos += 10;
    n = uint16_t(std::min<size_t>(n, size - pos));
    // As the writer frames it: the payload and a NUL, header and payload written separately.
    std::string payload(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    payload += '\0';
    h.length = uint32_t(payload.size());
    char wire[cbwire::kHeaderSize];
    cbwire::encodeHeader(h, wire);
    writeAll(ch.peerWrite, wire, sizeof wire);
    writeAll(ch.peerWrite, payload.data(), payload.size());
    sent.push_back(cbwire::makePacket(h, payload.data(), payload.size()));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const auto& want : sent) {
    CommunicationBridge::CBPacket got;
    int r;
    while ((r = ch.bridge.readPacket(got)) == 1) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();  // a packet went missing
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (r != 0) std::abort();  // the channel closed on well-framed packets
    if (got.type != want.type || got.id != want.id || got.payload != want.payload ||
        got.length != want.length)
      std::abort();
  }
  CommunicationBridge::CBPacket extra;
  if (ch.bridge.readPacket(extra) != 1) std::abort();
  return 0;
}

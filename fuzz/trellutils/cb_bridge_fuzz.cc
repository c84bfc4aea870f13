// Packets a peer sends over a real FIFO pair, taken through the bridge's reader thread and
// readPacket. The first byte chooses the mode. Even: records of type (4 bytes), id (4 bytes),
// payload size (2 bytes) and payload, framed as the writer frames them; every packet arrives
// once, in order, as its text up to the first NUL. Odd: the rest is the raw byte stream of a
// hostile peer, which then closes its end; the bridge hands over exactly the packets the stream
// frames, in order, and then reports the channel closed (a short or bad header, a cut payload
// and the end of the stream all end it).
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

#include "fuzz/support/raw_channel.h"
#include "fuzz/support/ready_pool.h"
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
    std::string folder = fuzzsupport::pipeFolderMade();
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
  if (!fuzzsupport::writeAll(fd, bytes, n)) std::abort();
}

// Waits for the next thing the bridge hands over: 0 a packet, -4 the channel closed.
int nextPacket(CommunicationBridge& bridge, CommunicationBridge::CBPacket& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int r;
  while ((r = bridge.readPacket(out)) == 1) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // the reader hangs
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return r;
}

void rawStream(const uint8_t* data, size_t size) {
  // Within one pipe buffer, so that the stream is in the pipe as one piece when the reader
  // looks; an empty stream would only wait out the reader's patience with a peer that connects.
  if (size == 0 || size > 32768) return;
  static auto& pool = fuzzsupport::processPool<fuzzsupport::RawChannel>(
      [] { return fuzzsupport::RawChannel::open(); });
  std::unique_ptr<fuzzsupport::RawChannel> ch = pool.take();
  writeAll(ch->peerWrite, reinterpret_cast<const char*>(data), size);
  ch->endStream();
  for (const auto& want : fuzzsupport::framedPackets(data, size)) {
    CommunicationBridge::CBPacket got;
    if (nextPacket(ch->bridge, got) != 0) std::abort();  // a framed packet went missing
    if (got.type != want.type || got.id != want.id || got.payload != want.payload ||
        got.length != want.length)
      std::abort();
  }
  CommunicationBridge::CBPacket notice;
  if (nextPacket(ch->bridge, notice) != 0 || notice.type != 4) std::abort();
  CommunicationBridge::CBPacket after;
  if (nextPacket(ch->bridge, after) != -4) std::abort();  // closed, and nothing after it
}

void framedRecords(const uint8_t* data, size_t size) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    rawStream(data + 1, size - 1);
  else
    framedRecords(data + 1, size - 1);
  return 0;
}

// Bytes from a pipe peer, framed the way the bridge's reader frames them: every packet taken
// must be well formed and survive a round trip through the wire form; framing stops at the
// first header that cannot be framed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trellutils/cb_packet_codec.h"

using trell::CommunicationBridge;
namespace cbwire = trell::cbwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t pos = 0;
  while (size - pos >= cbwire::kHeaderSize) {
    cbwire::Header header;
    if (!cbwire::decodeHeader(bytes + pos, header)) {
      if (header.length != 0 && header.length <= CommunicationBridge::kMaxPacketLength)
        std::abort();
      break;
    }
    pos += cbwire::kHeaderSize;
    if (size - pos < header.length) break;  // the peer has not sent the rest yet
    CommunicationBridge::CBPacket p = cbwire::makePacket(header, bytes + pos, header.length);
    pos += header.length;
    if (p.payload.size() > header.length || p.length != p.payload.size() + 1) std::abort();
    if (p.payload.find('\0') != std::string::npos) std::abort();
    if (p.type != header.type || p.id != header.id) std::abort();

    // What the writer would put on the wire for this packet reads back as the same packet.
    char wire[cbwire::kHeaderSize];
    cbwire::encodeHeader({p.type, p.id, p.length}, wire);
    cbwire::Header again;
    if (!cbwire::decodeHeader(wire, again)) std::abort();
    CommunicationBridge::CBPacket q = cbwire::makePacket(again, p.payload.c_str(), again.length);
    if (q.payload != p.payload || q.type != p.type || q.id != p.id || q.length != p.length)
      std::abort();
  }
  return 0;
}

// The wire form of a named-pipe packet: a 12-byte header (type, id, length, host byte order)
// followed by `length` bytes of payload that end with a NUL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trellutils/communication_bridge.h"

namespace trell {
namespace cbwire {

constexpr size_t kHeaderSize = 12;

struct Header {
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t length = 0;  // payload bytes on the wire, NUL included
};

void encodeHeader(const Header& header, char* out);
// False when the length cannot be framed (0, or over the largest packet): the stream is then
// no longer trustworthy.
bool decodeHeader(const char* bytes, Header& out);
// The packet that a payload carries: its text up to the first NUL (all bytes when there is
// none), and length recomputed from that text.
CommunicationBridge::CBPacket makePacket(const Header& header, const char* payload, size_t size);

}  // namespace cbwire
}  // namespace trell

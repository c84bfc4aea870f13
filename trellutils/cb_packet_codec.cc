/*
 * Converts packet headers to and from their 12 wire bytes and builds packets from received
 * payloads.
 */
#include "trellutils/cb_packet_codec.h"

#include <cstring>

namespace trell {
namespace cbwire {

void encodeHeader(const Header& header, char* out) {
  memcpy(out, &header.type, 4);
  memcpy(out + 4, &header.id, 4);
  memcpy(out + 8, &header.length, 4);
}

bool decodeHeader(const char* bytes, Header& out) {
  memcpy(&out.type, bytes, 4);
  memcpy(&out.id, bytes + 4, 4);
  memcpy(&out.length, bytes + 8, 4);
  // Bounds the length before a caller sizes a buffer by it.
  return out.length != 0 && out.length <= CommunicationBridge::kMaxPacketLength;
}

CommunicationBridge::CBPacket makePacket(const Header& header, const char* payload, size_t size) {
  CommunicationBridge::CBPacket p;
  p.type = header.type;
  p.id = header.id;
  const void* nul = memchr(payload, '\0', size);
  size_t text = nul ? static_cast<size_t>(static_cast<const char*>(nul) - payload) : size;
  p.payload.assign(payload, text);
  // The + 1 counts the NUL: payload "ab\0cd" gives text "ab" and length 3, whatever header.length
  // says.
  p.length = static_cast<uint32_t>(text + 1);
  return p;
}

}  // namespace cbwire
}  // namespace trell

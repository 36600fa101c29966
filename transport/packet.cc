/*
 * Turns packet headers into wire bytes and back, works out packet and data sizes, and supplies a
 * fixed reply block carrying a protocol-version error. StorePacketHeader and LoadPacketHeader
 * mirror each other and must change together: they share the offsets, and the magic selects the
 * short or the long form. The magic constants are already in network order, so the magic is copied
 * unconverted while the other words are swapped.
 */
#include "inc/internal/nxpacket.h"

#include <cstring>
#include <mutex>

#include "inc/nxerror.h"

const u32 NIXOMAGIC = H2N(0xDEAD);
const u32 NIXOMAGIC_v2 = H2N(0xBEEF);

u8 OldPacketForProtocolError[NX_OLD_PACKET_LENGTH];

namespace {
void PutWord(u8* at, u32 value) {
  const u32 wire = H2N(value);
  std::memcpy(at, &wire, 4);
}
u32 GetWord(const u8* at) {
  u32 wire;
  std::memcpy(&wire, at, 4);
  return N2H(wire);
}
}  // namespace

// Returns the header's length, or 0 for an unknown magic; the first 24 bytes are written even
// then.
int StorePacketHeader(const Packet& packet, u8* buffer) {
  std::memcpy(buffer, &packet.magic, 4);
  PutWord(buffer + 4, packet.firstId);
  PutWord(buffer + 8, packet.secondId);
  PutWord(buffer + 12, packet.total);
  PutWord(buffer + 16, packet.sequence);
  PutWord(buffer + 20, packet.offset);
  if (packet.magic == NIXOMAGIC_v2) {
    // Type 2, gap 3 and length 1400 make the word 0x02030578.
    PutWord(buffer + 24, (static_cast<u32>(packet.type) << 24) |
                             (static_cast<u32>(packet.gap) << 16) | packet.length);
    return NX_PACKET_HEADER_V2;
  }
  return packet.magic == NIXOMAGIC ? NX_PACKET_HEADER_V1 : 0;
}

int LoadPacketHeader(const u8* buffer, Packet& packet) {
  std::memcpy(&packet.magic, buffer, 4);
  packet.firstId = GetWord(buffer + 4);
  packet.secondId = GetWord(buffer + 8);
  packet.total = GetWord(buffer + 12);
  packet.sequence = GetWord(buffer + 16);
  packet.offset = GetWord(buffer + 20);
  packet.length = 0;
  packet.type = 0;
  packet.gap = 0;
  if (packet.magic == NIXOMAGIC_v2) {
    const u32 word = GetWord(buffer + 24);
    packet.length = static_cast<u16>(word & 0xFFFF);
    packet.gap = static_cast<u8>((word >> 16) & 0xFF);
    packet.type = static_cast<u8>(word >> 24);
    return NX_PACKET_HEADER_V2;
  }
  return packet.magic == NIXOMAGIC ? NX_PACKET_HEADER_V1 : 0;
}

// In format 2 a short rest is padded up to the minimum: with a 28-byte header, minimum 100 and
// maximum 1400, 10 bytes left give a packet of 100 with 10 data bytes, and 5000 left give 1400
// with 1372. The maximum must not be below the header size, because `room` is an unsigned
// difference.
PacketCut CutPacket(bool format2, u32 minimum, u32 maximum, u32 mtu, u32 remaining) {
  PacketCut cut;
  if (format2) {
    const u64 wanted = static_cast<u64>(remaining) + NX_PACKET_HEADER_V2;
    u64 length = wanted < minimum ? minimum : wanted;
    if (length > maximum) length = maximum;
    cut.packetLength = static_cast<u32>(length);
    const u32 room = cut.packetLength - NX_PACKET_HEADER_V2;
    cut.dataLength = remaining < room ? remaining : room;
  } else {
    cut.packetLength = mtu;
    // The sum is taken in 64 bits so that a huge rest cannot wrap. With mtu 1400, 1376 bytes still
    // fit whole behind a 24-byte header.
    cut.dataLength = static_cast<u64>(mtu) > static_cast<u64>(remaining) + 23
                         ? remaining
                         : mtu - NX_PACKET_HEADER_V1;
  }
  return cut;
}

void InitOldPacketForProtocolError() {
  static const u8 kBytes[NX_OLD_PACKET_LENGTH] = {
      0xCE, 0xFA, 0x01, 0x00,  // 0xFACE, form 1
      0x16, 0x00, 0x00, 0x00,  // length 22
      0x00, 0x00, 0x00, 0x00,
      0x33, 0xF6,              // ERR_NXC_PROTOCOL_VERSION as i16
      0, 0, 0, 0, 0, 0, 0, 0};
  static_assert(static_cast<i16>(0xF633) == ERR_NXC_PROTOCOL_VERSION, "the reply's code");
  std::memcpy(OldPacketForProtocolError, kBytes, sizeof kBytes);
}

// A first byte other than 0 means that the block is already filled.
const u8* GetOldPacketForProtocolError() {
  static std::once_flag filled;
  std::call_once(filled, [] {
    if (OldPacketForProtocolError[0] == 0) InitOldPacketForProtocolError();
  });
  return OldPacketForProtocolError;
}

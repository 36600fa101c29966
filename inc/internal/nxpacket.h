// The transport's wire format: byte order, the packet header in its two
// forms, the sizes that bound a packet, how a job is cut into packets, and
// the old-format reply to a partner that speaks an unknown protocol.
//
// Every value here is sent on the wire: changing one breaks every partner.
#ifndef NX_INC_INTERNAL_NXPACKET_H_
#define NX_INC_INTERNAL_NXPACKET_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Host to wire order (least significant byte first) and back.
inline u32 H2N(u32 value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap32(value);
#else
  return value;
#endif
}
inline u32 N2H(u32 value) { return H2N(value); }

// The two magic words, held in wire form: AD DE 00 00 and EF BE 00 00.
NX_EXPORT extern const u32 NIXOMAGIC;
NX_EXPORT extern const u32 NIXOMAGIC_v2;

// Header lengths of the two forms.
#define NX_PACKET_HEADER_V1 24
#define NX_PACKET_HEADER_V2 28
// Packet types (format 2).
#define NX_PACKET_DATA 0
#define NX_PACKET_PING 1
// Packet size bounds and defaults.
#define NX_PACKET_MIN_FLOOR 128u       // the smallest minimum packet size
#define NX_PACKET_MIN_DEFAULT 128u
#define NX_PACKET_MAX_DEFAULT 16128u   // 0x3F00
#define NX_PACKET_MAX_CEILING 65280u   // 0xFF00
// The length of the old-format protocol error reply.
#define NX_OLD_PACKET_LENGTH 22

// The header in memory.
struct Packet {
  u32 magic;     // wire form
  u32 firstId;
  u32 secondId;
  u32 total;     // length of the whole job
  u32 sequence;  // of the packet on its pipe
  u32 offset;    // of this packet's data within the job
  u16 length;    // format 2: packet length, header included
  u8 type;       // format 2
  u8 gap;        // format 2: bytes between the header and the data
};

// Writes the header: 28 (format 2), 24 (format 1), or 0 for another magic
// (the 24 bytes are written all the same).
NX_EXPORT int StorePacketHeader(const Packet& packet, u8* buffer);
// Reads a header: 28, 24 (length, gap and type 0), or 0 for an unknown magic.
NX_EXPORT int LoadPacketHeader(const u8* buffer, Packet& packet);

// The packet that carries the next bytes of a job: its full length and the
// data bytes in it. Format 2: remaining + 28 within [minimum, maximum];
// format 1: always one MTU.
struct PacketCut {
  u32 packetLength;
  u32 dataLength;
};
NX_EXPORT PacketCut CutPacket(bool format2, u32 minimum, u32 maximum, u32 mtu, u32 remaining);

// The 22-byte reply in the old job-header form that refuses a partner's
// protocol version: CE FA 01 00 16 00 00 00 00 00 00 00 33 F6, 8 zeros.
NX_EXPORT void InitOldPacketForProtocolError();
NX_EXPORT const u8* GetOldPacketForProtocolError();
NX_EXPORT extern u8 OldPacketForProtocolError[NX_OLD_PACKET_LENGTH];

#endif  // NX_INC_INTERNAL_NXPACKET_H_

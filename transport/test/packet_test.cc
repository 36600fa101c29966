// The wire format: golden bytes of the headers, the ping and the old reply,
// and how jobs are cut into packets.
#include <gtest/gtest.h>

#include <vector>

#include "inc/internal/nxpacket.h"

namespace {

std::vector<u8> Stored(const Packet& packet, int expectedLength) {
  // The 0xEE filling makes a header byte that was never written show up in the comparison, where a
  // zero could pass for a stored field.
  std::vector<u8> bytes(NX_PACKET_HEADER_V2, 0xEE);
  EXPECT_EQ(StorePacketHeader(packet, bytes.data()), expectedLength);
  // Cuts the buffer to the header's own length, 24 or 28 bytes, or to nothing for a magic that
  // cannot be stored.
  bytes.resize(static_cast<size_t>(expectedLength));
  return bytes;
}

// The length of 128 reaches the wire only in format 2; format 1 has no place for it.
Packet DataHeader(u32 magic) {
  Packet p{};
  p.magic = magic;
  p.firstId = 5;
  p.secondId = 7;
  p.total = 100;
  p.sequence = 1;
  p.offset = 0;
  p.length = 128;
  return p;
}

TEST(PacketFormat, GoldenHeaders) {
  // Six little-endian words of 32 bits: magic, both ids, total, sequence and offset. The total of
  // 100 becomes 0x64, 0, 0, 0.
  const std::vector<u8> format1 = {0xAD, 0xDE, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0,
                                   0x64, 0,    0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Stored(DataHeader(NIXOMAGIC), 24), format1);

  // The same six words under the other magic, then four more bytes: the length in 16 bits (128 is
  // 0x80, 0), the gap and the type.
  const std::vector<u8> format2 = {0xEF, 0xBE, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 0x64, 0,
                                   0,    0,    1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0};
  EXPECT_EQ(Stored(DataHeader(NIXOMAGIC_v2), 28), format2);

  Packet ping{};
  ping.magic = NIXOMAGIC_v2;
  ping.sequence = 9;
  ping.length = 128;
  ping.type = NX_PACKET_PING;
  const std::vector<u8> pingBytes = {0xEF, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0,    0,    9, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 1};
  EXPECT_EQ(Stored(ping, 28), pingBytes);

  // A magic of neither format stores nothing and returns 0.
  Packet other = DataHeader(0x12345678);
  EXPECT_EQ(Stored(other, 0).size(), 0u);
}

TEST(PacketFormat, LoadTakesBackWhatStoreWrote) {
  Packet p = DataHeader(NIXOMAGIC_v2);
  // The values reach into the upper half of their fields where sign or width errors would show:
  // type 200 is above 127, length 65280 needs all 16 bits, and the offset has its top bit set.
  p.gap = 3;
  p.type = 200;
  p.length = 65280;
  p.offset = 0xABCDEF01;
  u8 bytes[NX_PACKET_HEADER_V2];
  ASSERT_EQ(StorePacketHeader(p, bytes), 28);
  Packet q{};
  ASSERT_EQ(LoadPacketHeader(bytes, q), 28);
  EXPECT_EQ(q.firstId, 5u);
  EXPECT_EQ(q.secondId, 7u);
  EXPECT_EQ(q.total, 100u);
  EXPECT_EQ(q.offset, 0xABCDEF01u);
  EXPECT_EQ(q.length, 65280);
  EXPECT_EQ(q.gap, 3);
  EXPECT_EQ(q.type, 200);

  // q still holds length 65280, gap 3 and type 200 from the first load. The zeros expected below
  // prove that loading a format-1 header clears the fields it does not carry.
  p.magic = NIXOMAGIC;
  ASSERT_EQ(StorePacketHeader(p, bytes), 24);
  ASSERT_EQ(LoadPacketHeader(bytes, q), 24);
  EXPECT_EQ(q.length, 0);
  EXPECT_EQ(q.gap, 0);
  EXPECT_EQ(q.type, 0);
  // Changing the lowest byte from 0xAD to 0xCE leaves a magic that belongs to neither format, so
  // loading must return 0.
  bytes[0] = 0xCE;
  EXPECT_EQ(LoadPacketHeader(bytes, q), 0);
}

TEST(PacketFormat, TheOldReplyForAProtocolError) {
  const std::vector<u8> expected = {0xCE, 0xFA, 0x01, 0x00, 0x16, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x33, 0xF6, 0,    0,
                                    0,    0,    0,    0,    0,    0};
  const u8* bytes = GetOldPacketForProtocolError();
  EXPECT_EQ(std::vector<u8>(bytes, bytes + NX_OLD_PACKET_LENGTH), expected);
  // Building the reply again must leave the same 22 bytes in the shared buffer.
  InitOldPacketForProtocolError();
  EXPECT_EQ(std::vector<u8>(OldPacketForProtocolError,
                            OldPacketForProtocolError + NX_OLD_PACKET_LENGTH),
            expected);
}

// Every packet of a job of `length` bytes: (packet length, data length).
std::vector<std::pair<u32, u32>> Cut(bool format2, u32 minimum, u32 maximum, u32 mtu,
                                     u32 length) {
  std::vector<std::pair<u32, u32>> packets;
  u32 position = 0;
  // The body runs before the test, so a job of length 0 still yields one packet. The limit of 1000
  // ends the loop should a cut ever carry no data.
  do {
    const PacketCut cut = CutPacket(format2, minimum, maximum, mtu, length - position);
    packets.emplace_back(cut.packetLength, cut.dataLength);
    position += cut.dataLength;
  } while (position < length && packets.size() < 1000);
  return packets;
}

TEST(PacketFormat, CuttingJobsIntoPackets) {
  using Packets = std::vector<std::pair<u32, u32>>;
  // 100 data bytes and the 28-byte header fill the minimum of 128 exactly.
  EXPECT_EQ(Cut(true, 128, 16128, 1400, 100), (Packets{{128, 100}}));
  // A full packet carries 16128 - 28 = 16100 bytes. Six of them take 96600 of the 100000, and the
  // remaining 3400 plus 28 make the last packet 3428 long.
  Packets large(6, {16128, 16100});
  large.emplace_back(3428, 3400);
  EXPECT_EQ(Cut(true, 128, 16128, 1400, 100000), large);
  EXPECT_EQ(Cut(true, 128, 16128, 1400, 0), (Packets{{128, 0}}));  // one packet without data
  EXPECT_EQ(Cut(true, 256, 16128, 1400, 1), (Packets{{256, 1}}));
  EXPECT_EQ(Cut(true, 128, 16128, 1400, 16100), (Packets{{16128, 16100}}));
  // One byte more than a full packet holds needs a second one, which is padded up to the minimum
  // of 128.
  EXPECT_EQ(Cut(true, 128, 16128, 1400, 16101), (Packets{{16128, 16100}, {128, 1}}));
  // In format 1 each packet is as long as the MTU, whatever it carries: 1400 - 24 leaves 1376 for
  // data, and even a single byte or none takes 1400.
  EXPECT_EQ(Cut(false, 128, 16128, 1400, 1376), (Packets{{1400, 1376}}));
  EXPECT_EQ(Cut(false, 128, 16128, 1400, 1377), (Packets{{1400, 1376}, {1400, 1}}));
  EXPECT_EQ(Cut(false, 128, 16128, 1400, 0), (Packets{{1400, 0}}));
}

}  // namespace

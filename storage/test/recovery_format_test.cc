#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/tools/nxbyteorder.h"
#include "storage/recovery_format.h"

namespace {

constexpr u32 kKind = 0x1B059;  // data file of this system using recovery
const NxDateTime kStamp{2024, 3, 9, 14, 5, 59};

std::string ToHex(const u8* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

const char* kGoldenHeader =
    "0161acac04610000e80703090e053be80703090e053b0100000000000000640000000000000064000000000000"
    "0000040000000000000100000059b0010010000000ef850c74";
const char* kGoldenTxn7 =
    "020061000700000059b001000100000009000000f15142900500000002000000000102030405060708090a0b0c"
    "0d0e0f101112131415161718191a1b1c1d1e1f03006100b6ec9dc0";
const char* kGoldenTxn8 =
    "020061000800000059b001000100000009000000cb36a81e0300000001000000abababababababababababab"
    "abababab03006100d3cedbb0";

NxRecoveryHeader OneFileHeader(u32 cluster_size = 16) {
  NxRecoveryHeader header;
  header.creation = kStamp;
  header.modification = kStamp;
  header.initial_kib = 100;
  header.current_kib = 100;
  header.memory_threshold_kib = 1024;
  header.number_of_files = 1;
  header.kind[0] = kKind;
  header.cluster_size[0] = cluster_size;
  return header;
}

// A recovery file image in memory.
struct Image {
  std::vector<u8> bytes;
  int writes = 0;
  NxRecoveryPageBuffer::WriteFunction Writer() {
    return [this](u64 position, const u8* data, u32 length) {
      ++writes;
      if (bytes.size() < position + length) bytes.resize(position + length, 0);
      std::memcpy(bytes.data() + position, data, length);
      return 0;
    };
  }
  NxRecoveryReadFunction Reader() const {
    return [this](u64 position, u8* data, u32 length) {
      if (position + length > bytes.size()) return -326;
      std::memcpy(data, bytes.data() + position, length);
      return 0;
    };
  }
};

NxRecoveryFilePart Part(u32 cluster_size, u32 next, std::vector<NxRecoveryRun> runs) {
  NxRecoveryFilePart part;
  part.kind = kKind;
  part.cluster_size = cluster_size;
  part.next_cluster = next;
  part.runs = std::move(runs);
  return part;
}

// Writes transactions 7 (clusters 5-6) and 8 (cluster 3) as the golden
// files hold them.
void WriteTwoTransactions(NxRecoveryPageBuffer& log, bool second = true) {
  std::vector<u8> run7(32), run8(16, 0xAB);
  for (int i = 0; i < 32; ++i) run7[i] = static_cast<u8>(i);
  ASSERT_EQ(log.WriteOnePhaseTransaction(7, {Part(16, 9, {{5, 2, run7.data()}})}), 0);
  ASSERT_EQ(log.WriteEndOfFile(), 0);
  if (!second) return;
  ASSERT_EQ(log.WriteOnePhaseTransaction(8, {Part(16, 9, {{3, 1, run8.data()}})}), 0);
  ASSERT_EQ(log.WriteEndOfFile(), 0);
}

// Records every call as a line; results can be set per operation.
class RecordingHandler : public NxRecoveryFileHandler {
 public:
  std::vector<std::string> calls;
  std::vector<std::vector<u8>> redo;

  int TransactionStart(u32 number, u32 files) override {
    return Log("start " + std::to_string(number) + " files " + std::to_string(files));
  }
  int FileTransaction(u32 kind, u32 runs, u32 next) override {
    return Log("file " + std::to_string(kind) + " runs " + std::to_string(runs) + " next " +
               std::to_string(next));
  }
  int TransactionStartCheckSums(u32 computed, u32 stored) override {
    return Log(std::string("start crc ") + (computed == stored ? "ok" : "bad"));
  }
  int RedoData(u32, u32 first, u32 length, const u8* bytes) override {
    redo.emplace_back(bytes, bytes + length * cluster_size);
    return Log("redo " + std::to_string(first) + "+" + std::to_string(length));
  }
  int OnePhaseCommit(u32 stored, u32 computed) override {
    return Log(std::string("commit crc ") + (computed == stored ? "ok" : "bad"));
  }
  int Prepare(u32, u32, u32, const u8*) override { return Log("prepare"); }
  int Commit(u32 number, u32, u32) override { return Log("commit2 " + std::to_string(number)); }
  int Abort(u32 number, u32, u32) override { return Log("abort " + std::to_string(number)); }
  int ConsistencyPoint(u32 number, u32 stored, u32 computed) override {
    return Log("cp " + std::to_string(number) + (stored == computed ? " ok" : " bad"));
  }
  int IncreasingStamp(const NxDateTime&, const NxDateTime&, u32, u32) override { return Log("stamp"); }
  int IncreasingStampBit(u32, u32) override { return Log("stamp bit"); }
  int OrderlyEndOfFile(u32& low, u32&) override { return Log("eof at " + std::to_string(low)); }
  int UnexpectedEndOfFile(int error, u32& low, u32&) override {
    Log("unexpected " + std::to_string(error) + " at " + std::to_string(low));
    return error;
  }

  u32 cluster_size = 16;

 private:
  int Log(const std::string& line) {
    calls.push_back(line);
    return 0;
  }
};

// A file of stale bytes (0xEE, an earlier run's) that the log writes
// into, with its writes recorded; they fail while `fail` is set.
struct StaleFile {
  struct Write {
    u64 position;
    u32 length;
  };
  std::vector<u8> bytes = std::vector<u8>(4 * RCY_PAGE_BYTES, 0xEE);
  std::vector<Write> writes;
  bool fail = false;
  NxRecoveryPageBuffer::WriteFunction Writer() {
    return [this](u64 position, const u8* data, u32 length) {
      if (fail) return -313;
      writes.push_back({position, length});
      if (bytes.size() < position + length) bytes.resize(position + length, 0xEE);
      std::memcpy(bytes.data() + position, data, length);
      return 0;
    };
  }
};

// One transaction of `clusters` clusters of 16 bytes and its end of file.
int Commit(NxRecoveryPageBuffer& log, u32 number, u32 clusters) {
  std::vector<u8> run(clusters * 16, static_cast<u8>(number));
  int rc = log.WriteOnePhaseTransaction(number, {Part(16, 1000, {{1, clusters, run.data()}})});
  if (rc == 0) rc = log.WriteEndOfFile();
  return rc;
}

// The bytes of a one-phase transaction, laid out here on their own: its
// begin record, then file by file every first cluster, every length and
// the clusters, then a commit whose CRC runs from the begin record's CRC
// over all of it.
std::vector<u8> OnePhaseBytes(u32 number, const std::vector<NxRecoveryFilePart>& parts) {
  std::vector<u8> bytes;
  auto put32 = [&](u32 v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(v >> (8 * i)));
  };
  put32(RCY_TAG_BEGIN);
  put32(number);
  for (const NxRecoveryFilePart& part : parts) {
    put32(part.kind);
    put32(static_cast<u32>(part.runs.size()));
    put32(part.next_cluster);
  }
  const u32 begin_crc = CalcCheckSum(bytes.data(), static_cast<u32>(bytes.size()), nullptr);
  put32(begin_crc);
  const size_t body = bytes.size();
  for (const NxRecoveryFilePart& part : parts) {
    for (const NxRecoveryRun& run : part.runs) put32(run.first);
    for (const NxRecoveryRun& run : part.runs) put32(run.length);
    for (const NxRecoveryRun& run : part.runs) {
      bytes.insert(bytes.end(), run.bytes, run.bytes + run.length * part.cluster_size);
    }
  }
  put32(RCY_TAG_ONE_PHASE_COMMIT);
  put32(CalcCheckSum(bytes.data() + body, static_cast<u32>(bytes.size() - body), &begin_crc));
  return bytes;
}

// Every record of `image`, whose clusters are of `cluster_size` bytes.
RecordingHandler ScanImage(const Image& image, const NxRecoveryHeader& h, u32 cluster_size) {
  RecordingHandler handler;
  handler.cluster_size = cluster_size;
  EXPECT_EQ(RcyScan(image.Reader(), RCY_HEADER_BYTES, image.bytes.size(), h, handler), 0);
  return handler;
}

}  // namespace

TEST(RecoveryHeader, GoldenBytesAndChecks) {
  u8 bytes[RCY_HEADER_BYTES];
  RcyEncodeHeader(OneFileHeader(), bytes);
  std::string golden = kGoldenHeader;
  EXPECT_EQ(ToHex(bytes, golden.size() / 2), golden);
  for (size_t i = golden.size() / 2; i < RCY_HEADER_BYTES; ++i) ASSERT_EQ(bytes[i], 0);

  NxRecoveryHeader back;
  ASSERT_EQ(RcyDecodeHeader(bytes, RCY_HEADER_BYTES, back), 0);
  EXPECT_EQ(back.version, RCY_VERSION_6104);
  EXPECT_EQ(back.creation, kStamp);
  EXPECT_EQ(back.memory_threshold_kib, 1024u);
  EXPECT_EQ(back.kind[0], kKind);
  EXPECT_EQ(back.cluster_size[0], 16u);

  struct Case {
    size_t offset;
    u8 value;
    int expected;
  };
  const Case cases[] = {
      {0, 0x02, ERR_NX_RECOVERY_INVALID_FILE},   // the link file's magic is no header
      {4, 0x05, ERR_NX_RECOVERY_WRONG_FORMAT},   // version 0x6105
      {50, 0x03, ERR_NX_RECOVERY_INVALID_FILE},  // three files
      {30, 0x65, ERR_NX_RECOVERY_INVALID_FILE},  // initial size changed: CRC
      {60, 0x11, ERR_NX_RECOVERY_INVALID_FILE},  // cluster size changed: CRC
  };
  for (const Case& c : cases) {
    u8 bad[RCY_HEADER_BYTES];
    std::memcpy(bad, bytes, sizeof bad);
    bad[c.offset] = c.value;
    EXPECT_EQ(RcyDecodeHeader(bad, sizeof bad, back), c.expected) << c.offset;
  }
  EXPECT_EQ(RcyDecodeHeader(bytes, 100, back), ERR_NX_RECOVERY_INVALID_FILE);
}

TEST(RecoveryLinkFile, RoundTripAndDamage) {
  NxRecoveryLink link;
  link.creation = kStamp;
  link.modification = kStamp;
  link.directory = "/var/rcy/dr1";
  std::vector<u8> bytes(RCY_LINK_FILE_BYTES);
  ASSERT_EQ(RcyEncodeLinkFile(link, bytes.data()), 0);
  EXPECT_EQ(ToHex(bytes.data(), 8), "0261acac04610000");
  EXPECT_EQ(bytes[22], 13);  // path length with its zero
  NxRecoveryLink back;
  ASSERT_EQ(RcyDecodeLinkFile(bytes.data(), RCY_LINK_FILE_BYTES, back), 0);
  EXPECT_EQ(back.directory, "/var/rcy/dr1");
  EXPECT_EQ(back.modification, kStamp);

  std::vector<u8> bad = bytes;
  bad[36] ^= 1;  // a path byte
  EXPECT_EQ(RcyDecodeLinkFile(bad.data(), RCY_LINK_FILE_BYTES, back), ERR_NX_CHECKSUM_ERROR);
  bad = bytes;
  bad[22] = 0xFF;  // a path length past the file
  bad[23] = 0xFF;
  EXPECT_EQ(RcyDecodeLinkFile(bad.data(), RCY_LINK_FILE_BYTES, back), ERR_NX_CHECKSUM_ERROR);
  bad = bytes;
  bad[0] = 0x01;
  EXPECT_EQ(RcyDecodeLinkFile(bad.data(), RCY_LINK_FILE_BYTES, back), ERR_NX_RECOVERY_INVALID_FILE);
  bad = bytes;
  bad[4] = 0x02;
  EXPECT_EQ(RcyDecodeLinkFile(bad.data(), RCY_LINK_FILE_BYTES, back), ERR_NX_RECOVERY_WRONG_FORMAT);

  link.directory = std::string(RCY_MAX_LINK_PATH, 'd');
  EXPECT_EQ(RcyEncodeLinkFile(link, bytes.data()), 0);
  ASSERT_EQ(RcyDecodeLinkFile(bytes.data(), RCY_LINK_FILE_BYTES, back), 0);
  EXPECT_EQ(back.directory.size(), RCY_MAX_LINK_PATH);
  link.directory += 'd';
  EXPECT_EQ(RcyEncodeLinkFile(link, bytes.data()), ERR_NX_RECOVERY_ERROR);
}

TEST(RecoveryRecords, GoldenBytesOfOneAndTwoTransactions) {
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(OneFileHeader(), header);
  for (bool second : {false, true}) {
    SCOPED_TRACE(second);
    Image image;
    NxRecoveryPageBuffer log(256 * 1024, image.Writer());
    log.Reset(header);
    WriteTwoTransactions(log, second);
    std::string expected = std::string(kGoldenHeader);
    expected += std::string(2 * RCY_HEADER_BYTES - expected.size(), '0');
    expected += kGoldenTxn7;
    if (second) expected += kGoldenTxn8;
    expected += "01006100";  // end of file where the next record will start
    expected += std::string(2 * RCY_PAGE_BYTES - expected.size(), '0');
    ASSERT_EQ(image.bytes.size(), RCY_PAGE_BYTES);
    EXPECT_EQ(ToHex(image.bytes.data(), image.bytes.size()), expected);
    EXPECT_EQ(log.Position(), RCY_HEADER_BYTES + 72u + (second ? 56u : 0u));
  }
  // One run of 2 clusters of 4096 bytes: 24 + 8 + 8192 + 8 bytes.
  Image image;
  NxRecoveryPageBuffer log(4096, image.Writer());
  log.Reset(header);
  std::vector<u8> run(8192, 0x5A);
  ASSERT_EQ(log.WriteOnePhaseTransaction(1, {Part(4096, 3, {{1, 2, run.data()}})}), 0);
  EXPECT_EQ(log.Position(), RCY_HEADER_BYTES + 24u + 8u + 8192u + 8u);
}

TEST(RecoveryScan, ReturnsTheWrittenRuns) {
  u8 header[RCY_HEADER_BYTES];
  NxRecoveryHeader h = OneFileHeader();
  RcyEncodeHeader(h, header);
  Image image;
  NxRecoveryPageBuffer log(4096, image.Writer());
  log.Reset(header);
  WriteTwoTransactions(log);
  RecordingHandler handler;
  EXPECT_EQ(RcyScan(image.Reader(), RCY_HEADER_BYTES, image.bytes.size(), h, handler), 0);
  const std::vector<std::string> expected = {
      "start 7 files 1", "file 110681 runs 1 next 9", "start crc ok", "redo 5+2", "commit crc ok",
      "start 8 files 1", "file 110681 runs 1 next 9", "start crc ok", "redo 3+1", "commit crc ok",
      "eof at 256"};
  EXPECT_EQ(handler.calls, expected);
  ASSERT_EQ(handler.redo.size(), 2u);
  EXPECT_EQ(handler.redo[0][31], 31);
  EXPECT_EQ(handler.redo[1], std::vector<u8>(16, 0xAB));
}

TEST(RecoveryScan, RecordsLargerThanThePageBufferReadBack) {
  // Two 4096-byte clusters cross the 4096-byte page buffer; the kept last
  // page lets the next transaction overwrite the end-of-file tag.
  NxRecoveryHeader h = OneFileHeader(4096);
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  Image image;
  NxRecoveryPageBuffer log(4096, image.Writer());
  log.Reset(header);
  std::vector<u8> a(8192), b(4096, 0x77);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<u8>(i * 7);
  ASSERT_EQ(log.WriteOnePhaseTransaction(1, {Part(4096, 11, {{2, 2, a.data()}})}), 0);
  ASSERT_EQ(log.WriteEndOfFile(), 0);
  ASSERT_EQ(log.WriteOnePhaseTransaction(2, {Part(4096, 11, {{9, 1, b.data()}})}), 0);
  ASSERT_EQ(log.WriteEndOfFile(), 0);
  EXPECT_EQ(image.bytes.size() % RCY_PAGE_BYTES, 0u);
  const RecordingHandler handler = ScanImage(image, h, 4096);
  ASSERT_EQ(handler.redo.size(), 2u);
  EXPECT_EQ(handler.redo[0], a);
  EXPECT_EQ(handler.redo[1], b);
  EXPECT_EQ(handler.calls.back(), "eof at " + std::to_string(log.Position()));
}

TEST(RecoveryRecords, ManyRunsOfTwoFilesKeepTheirLayoutAndChecksumAcrossBufferWrites) {
  // Two files of 150 and 70 runs: the run lists and the data cross the
  // 4096-byte buffer's end several times. The record must hold, after its
  // begin record, every first cluster of a file, then every length, then
  // the clusters, file by file, and a commit whose CRC runs from the begin
  // record's CRC over all of it; the scan must find every run intact.
  constexpr u32 kKind2 = 0x1B05A;
  NxRecoveryHeader h = OneFileHeader();
  h.number_of_files = 2;
  h.kind[1] = kKind2;
  h.cluster_size[1] = 64;
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  struct File {
    u32 kind, cluster_size, runs;
  };
  const File files[] = {{kKind, 16, 150}, {kKind2, 64, 70}};
  std::vector<std::vector<u8>> data;
  std::vector<NxRecoveryFilePart> parts;
  for (const File& file : files) {
    std::vector<NxRecoveryRun> runs;
    for (u32 r = 0; r < file.runs; ++r) {
      const u32 length = 1 + r % 3;
      std::vector<u8> bytes(length * file.cluster_size);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 13 + r + file.runs);
      data.push_back(std::move(bytes));
      runs.push_back({10 + 4 * r, length, data.back().data()});
    }
    parts.push_back(Part(file.cluster_size, 10 + 4 * file.runs, std::move(runs)));
    parts.back().kind = file.kind;
  }

  const std::vector<u8> expected = OnePhaseBytes(5, parts);
  ASSERT_GT(expected.size(), 3u * 4096u);

  Image image;
  NxRecoveryPageBuffer log(4096, image.Writer());
  log.Reset(header);
  ASSERT_EQ(log.WriteOnePhaseTransaction(5, parts), 0);
  ASSERT_EQ(log.WriteEndOfFile(), 0);
  ASSERT_GE(image.bytes.size(), RCY_HEADER_BYTES + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.bytes.begin() + RCY_HEADER_BYTES));

  RecordingHandler handler;
  EXPECT_EQ(RcyScan(image.Reader(), RCY_HEADER_BYTES, image.bytes.size(), h, handler), 0);
  ASSERT_GE(handler.calls.size(), 4u);
  EXPECT_EQ(handler.calls[3], "start crc ok");
  EXPECT_EQ(handler.calls[handler.calls.size() - 2], "commit crc ok");
  EXPECT_EQ(handler.redo.size(), data.size());
}

TEST(RecoveryRecords, BeginRecordsAndRunListsAtTheBufferEndKeepTheirBytes) {
  // A record of two files whose begin record (36 bytes) and first file's
  // run lists (16 bytes) start at each word from 56 bytes before the
  // 4096-byte buffer's end to 4 before it: the begin record and the lists
  // fit before the end, end exactly at it or cross it. Each time the file
  // must hold both records byte for byte, and the scan must take them.
  constexpr u32 kKind2 = 0x1B05A;
  NxRecoveryHeader h = OneFileHeader(4);
  h.number_of_files = 2;
  h.kind[1] = kKind2;
  h.cluster_size[1] = 8;
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  // The second file's run is longer than a page: bytes put beyond the
  // buffer's end without its write would not stay within its memory.
  std::vector<u8> c(600 * 8);
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<u8>(i * 5 + 1);
  const std::vector<u8> a(8, 0x5A), b(4, 0xA5);
  auto second = [&] {
    std::vector<NxRecoveryFilePart> parts{Part(4, 50, {{3, 2, a.data()}, {9, 1, b.data()}}),
                                          Part(8, 607, {{7, 600, c.data()}})};
    parts[1].kind = kKind2;
    return parts;
  };
  // The first record: begin 36, lists 8 and the commit 8 around its clusters.
  constexpr u32 kFirstFixed = 36 + 8 + 8;
  for (u32 before_end = 56; before_end >= 4; before_end -= 4) {
    SCOPED_TRACE(before_end);
    const u32 clusters = (4096 - RCY_HEADER_BYTES - kFirstFixed - before_end) / 4;
    std::vector<u8> big(clusters * 4);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7 + before_end);
    std::vector<NxRecoveryFilePart> first{Part(4, clusters + 2, {{1, clusters, big.data()}}),
                                          Part(8, 1, {})};
    first[1].kind = kKind2;
    Image image;
    NxRecoveryPageBuffer log(4096, image.Writer());
    log.Reset(header);
    ASSERT_EQ(log.WriteOnePhaseTransaction(1, first), 0);
    ASSERT_EQ(log.Position(), 4096u - before_end);
    ASSERT_EQ(log.WriteOnePhaseTransaction(2, second()), 0);
    ASSERT_EQ(log.WriteEndOfFile(), 0);

    std::vector<u8> expected = OnePhaseBytes(1, first);
    const std::vector<u8> then = OnePhaseBytes(2, second());
    expected.insert(expected.end(), then.begin(), then.end());
    ASSERT_GE(image.bytes.size(), RCY_HEADER_BYTES + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.bytes.begin() + RCY_HEADER_BYTES));
    const RecordingHandler handler = ScanImage(image, h, 4);
    const std::vector<std::string> tail(handler.calls.end() - 9, handler.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"start 2 files 2", "file 110681 runs 2 next 50",
                                              "file 110682 runs 1 next 607", "start crc ok",
                                              "redo 3+2", "redo 9+1", "redo 7+600", "commit crc ok",
                                              "eof at " + std::to_string(log.Position())}));
    EXPECT_EQ(std::count(handler.calls.begin(), handler.calls.end(), "commit crc ok"), 2);
  }
}

TEST(RecoveryScan, DamagedTailsNeverLeadPastTheirChecksums) {
  NxRecoveryHeader h = OneFileHeader();
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  Image good;
  NxRecoveryPageBuffer log(4096, good.Writer());
  log.Reset(header);
  WriteTwoTransactions(log);
  const size_t second = RCY_HEADER_BYTES + 72;

  struct Case {
    const char* name;
    std::function<void(std::vector<u8>&)> damage;
    std::vector<std::string> tail;  // calls after transaction 7
  };
  auto put32 = [](std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
  };
  const Case cases[] = {
      {"torn begin record: no untrusted counts reach the handler",
       [&](std::vector<u8>& b) { b[second + 12] ^= 0xFF; },
       {"unexpected -2259 at 200"}},
      {"intact begin whose runs reach past the file",
       [&](std::vector<u8>& b) {
         put32(b, second + 12, 0x40000000);
         put32(b, second + 20, CalcCheckSum(b.data() + second, 20, nullptr));
       },
       {"start 8 files 1", "file 110681 runs 1073741824 next 9", "start crc ok",
        "unexpected -2259 at 200"}},
      {"run length reaching past the file",
       [&](std::vector<u8>& b) { put32(b, second + 28, 0x10000000); },
       {"start 8 files 1", "file 110681 runs 1 next 9", "start crc ok", "unexpected -2259 at 200"}},
      {"torn run data: the commit record's running CRC differs",
       [&](std::vector<u8>& b) { b[second + 40] ^= 1; },
       {"start 8 files 1", "file 110681 runs 1 next 9", "start crc ok", "redo 3+1",
        "commit crc bad", "eof at 256"}},
      {"unknown tag ends the records",
       [&](std::vector<u8>& b) { put32(b, second, 0x12345678); },
       {"unexpected -2259 at 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = good;
    c.damage(image.bytes);
    RecordingHandler handler;
    EXPECT_EQ(RcyScan(image.Reader(), RCY_HEADER_BYTES, image.bytes.size(), h, handler), 0);
    std::vector<std::string> expected = {"start 7 files 1", "file 110681 runs 1 next 9",
                                         "start crc ok", "redo 5+2", "commit crc ok"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(handler.calls, expected);
  }

  // A file cut inside the run data ends the records at the cut transaction.
  Image cut = good;
  cut.bytes.resize(second + 36);
  RecordingHandler handler;
  EXPECT_EQ(RcyScan(cut.Reader(), RCY_HEADER_BYTES, cut.bytes.size(), h, handler), 0);
  EXPECT_EQ(handler.calls.back(), "unexpected -2259 at 200");
}

TEST(RecoveryScan, StandaloneRecordsCarryTheirChecksums) {
  NxRecoveryHeader h = OneFileHeader();
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  Image image;
  NxRecoveryPageBuffer log(4096, image.Writer());
  log.Reset(header);
  ASSERT_EQ(log.WriteIncreasingStamp(kStamp, NxDateTime{2025, 1, 1, 0, 0, 0}), 0);
  ASSERT_EQ(log.WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, 41), 0);
  ASSERT_EQ(log.WriteNumberedRecord(RCY_TAG_ABORT, 42), 0);
  ASSERT_EQ(log.WriteIncreasingStampBit(), 0);
  ASSERT_EQ(log.WriteCleanEndOfFile(42), 0);
  image.bytes[RCY_HEADER_BYTES + 22 + 4] ^= 1;  // the consistency point's number
  RecordingHandler handler;
  EXPECT_EQ(RcyScan(image.Reader(), RCY_HEADER_BYTES, image.bytes.size(), h, handler), 0);
  const std::vector<std::string> expected = {"stamp", "cp 40 bad", "abort 42", "stamp bit",
                                             "eof at 182"};
  EXPECT_EQ(handler.calls, expected);
  EXPECT_EQ(image.bytes[182], 0x10);  // clean end of file with the last number
  EXPECT_EQ(image.bytes[186], 42);
}

// Each end of file writes only what the file lacks: the records since the
// last one, the tag and, where the file may hold other bytes there (stale
// records of an earlier run, a failed write), the zeros to the page end.
// After every end of file the tag and zeros end the records in the file.
TEST(RecoveryRecords, AnEndOfFileWritesWhatTheFileLacksAndNoStaleByteStays) {
  NxRecoveryHeader h = OneFileHeader();
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  StaleFile stale;
  std::vector<u8>& file = stale.bytes;
  std::vector<StaleFile::Write>& writes = stale.writes;
  bool& fail = stale.fail;
  NxRecoveryPageBuffer log(RCY_PAGE_BYTES, stale.Writer());
  log.Reset(header);
  int commits = 0;
  auto expect_log_ends_cleanly = [&] {
    const u64 tag = log.Position();
    ASSERT_GE(file.size(), tag + 4);
    u32 value = 0;
    std::memcpy(&value, file.data() + tag, 4);
    EXPECT_EQ(value, RCY_TAG_END_OF_FILE);
    const u64 page_end = (tag + 4 + RCY_PAGE_BYTES - 1) / RCY_PAGE_BYTES * RCY_PAGE_BYTES;
    for (u64 i = tag + 4; i < page_end; ++i) ASSERT_EQ(file[i], 0) << "at " << i;
    RecordingHandler handler;
    Image image;
    image.bytes = file;
    EXPECT_EQ(RcyScan(image.Reader(), RCY_HEADER_BYTES, file.size(), h, handler), 0);
    EXPECT_EQ(std::count(handler.calls.begin(), handler.calls.end(), "commit crc ok"), commits);
  };
  auto commit = [&](u32 number, u32 clusters) { return Commit(log, number, clusters); };

  ASSERT_EQ(commit(1, 1), 0);  // after a reset the whole page goes out
  ++commits;
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, 0u);
  EXPECT_EQ(writes[0].length, RCY_PAGE_BYTES);
  expect_log_ends_cleanly();

  const u64 before = log.Position();
  ASSERT_EQ(commit(2, 1), 0);  // the same page: its zeros are in the file
  ++commits;
  EXPECT_EQ(writes.back().position, before);
  EXPECT_EQ(writes.back().length, log.Position() + 4 - before);
  expect_log_ends_cleanly();

  ASSERT_EQ(commit(3, 300), 0);  // across the buffer's end into stale pages
  ++commits;
  expect_log_ends_cleanly();
  ASSERT_EQ(commit(4, 2), 0);
  ++commits;
  expect_log_ends_cleanly();

  fail = true;
  EXPECT_EQ(commit(5, 1), -313);
  fail = false;
  const size_t failed_at = writes.size();
  ASSERT_EQ(log.WriteEndOfFile(), 0);  // after a failure: the buffer again, from its start
  ++commits;  // transaction 5's records are in the buffer and reach the file now
  ASSERT_EQ(writes.size(), failed_at + 1);
  EXPECT_EQ(writes.back().position, log.Base());
  expect_log_ends_cleanly();
}

// Records of random sizes one after another through buffers of one and of
// several pages (a short record behind a long one, tags in the spare page,
// records that fill the buffer): behind every end of file the file holds
// zeros to the page end, over a file of stale bytes, and the scan finds
// every transaction.
TEST(RecoveryRecords, EveryEndOfFilePadsItsPageWithZerosAfterRecordsOfRandomSizes) {
  NxRecoveryHeader h = OneFileHeader();
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  for (u32 pages : {1u, 4u}) {
    SCOPED_TRACE(pages);
    std::vector<u8> file(64 * RCY_PAGE_BYTES, 0xEE);
    NxRecoveryPageBuffer log(pages * RCY_PAGE_BYTES, [&](u64 position, const u8* data, u32 length) {
      if (file.size() < position + length) file.resize(position + length, 0xEE);
      std::memcpy(file.data() + position, data, length);
      return 0;
    });
    log.Reset(header);
    std::mt19937 random(907 + pages);
    for (u32 number = 1; number <= 300; ++number) {
      const u32 pick = random() % 10;
      const u32 clusters = pick < 5 ? 1 + random() % 8 : pick < 9 ? 1 + random() % 300 : 250 + random() % 900;
      std::vector<u8> run(clusters * 16, static_cast<u8>(number));
      ASSERT_EQ(log.WriteOnePhaseTransaction(number, {Part(16, 1000, {{1, clusters, run.data()}})}), 0);
      ASSERT_EQ(log.WriteEndOfFile(), 0);
      const u64 tag = log.Position();
      const u64 page_end = (tag + 4 + RCY_PAGE_BYTES - 1) / RCY_PAGE_BYTES * RCY_PAGE_BYTES;
      ASSERT_GE(file.size(), page_end);
      for (u64 i = tag + 4; i < page_end; ++i) ASSERT_EQ(file[i], 0) << "record " << number << " at " << i;
    }
    RecordingHandler handler;
    Image image;
    image.bytes = file;
    EXPECT_EQ(RcyScan(image.Reader(), RCY_HEADER_BYTES, file.size(), h, handler), 0);
    EXPECT_EQ(std::count(handler.calls.begin(), handler.calls.end(), "commit crc ok"), 300);
  }
}

TEST(RecoveryRecords, RecordsEndingAtTheBufferEdgeReadBackWhole) {
  // A record that ends one cluster before the 4096-byte buffer's end,
  // exactly at it, or one cluster beyond it, followed by a small one: each
  // reaches the file once, with its checksum, and the end of file stays
  // behind the last record.
  NxRecoveryHeader h = OneFileHeader(4);
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  // Header 128, begin record 24, first and length 8, commit and CRC 8.
  constexpr u32 kToTheEdge = (4096 - RCY_HEADER_BYTES - 24 - 8 - 8) / 4;
  for (const u32 clusters : {kToTheEdge - 1, kToTheEdge, kToTheEdge + 1}) {
    SCOPED_TRACE(clusters);
    Image image;
    NxRecoveryPageBuffer log(4096, image.Writer());
    log.Reset(header);
    std::vector<u8> big(clusters * 4), small(8, 0x3C);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 13 + 1);
    ASSERT_EQ(log.WriteOnePhaseTransaction(1, {Part(4, clusters + 3, {{1, clusters, big.data()}})}),
              0);
    EXPECT_EQ(log.Position(), RCY_HEADER_BYTES + 40u + clusters * 4);
    ASSERT_EQ(log.WriteEndOfFile(), 0);
    ASSERT_EQ(log.WriteOnePhaseTransaction(2, {Part(4, clusters + 3, {{clusters + 1, 2, small.data()}})}),
              0);
    ASSERT_EQ(log.WriteEndOfFile(), 0);
    const RecordingHandler handler = ScanImage(image, h, 4);
    ASSERT_EQ(handler.redo.size(), 2u);
    EXPECT_EQ(handler.redo[0], big);
    EXPECT_EQ(handler.redo[1], small);
    EXPECT_EQ(std::count(handler.calls.begin(), handler.calls.end(), "commit crc ok"), 2);
    EXPECT_EQ(handler.calls.back(), "eof at " + std::to_string(log.Position()));
  }
}

// A log emptied in the file it was written to: while it never left its
// first page, the emptying end of file writes only the bytes of that page
// that change (from the records, or from the start where the header
// changed, up to the zeros behind the old end), and the page then holds
// what a whole-page write puts there; once the log left the page (also by
// records that filled the buffer and never reached an end of file), or a
// write failed, the page goes out whole, over stale bytes.
TEST(RecoveryRecords, ALogEmptiedInItsFirstPageWritesOnlyWhatChangesThere) {
  NxRecoveryHeader h = OneFileHeader();
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  NxRecoveryHeader stamped = h;
  stamped.modification = NxDateTime{2024, 3, 9, 14, 6, 0};
  u8 changed[RCY_HEADER_BYTES];
  RcyEncodeHeader(stamped, changed);
  struct Case {
    const char* name;
    u32 clusters;       // of the transaction before the emptying
    bool failed_write;  // a transaction whose write failed follows it
    bool unended_fill;  // records that fill the buffer follow it, without an end of file
    bool new_header;
    u64 written_from;
    bool whole_page;
  };
  const Case cases[] = {
      {"records within the first page", 8, false, false, false, RCY_HEADER_BYTES, false},
      {"a new header", 8, false, false, true, 0, false},
      {"records beyond the first page", 300, false, false, false, 0, true},
      {"a failed write since", 8, true, false, false, 0, true},
      {"records written over the page since", 8, false, true, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StaleFile stale;
    const std::vector<u8>& file = stale.bytes;
    std::vector<StaleFile::Write>& writes = stale.writes;
    NxRecoveryPageBuffer log(RCY_PAGE_BYTES, stale.Writer());
    auto commit = [&](u32 number, u32 clusters) { return Commit(log, number, clusters); };
    log.Reset(header);
    ASSERT_EQ(commit(1, c.clusters), 0);
    const u64 old_end = log.Position() + 4;
    if (c.failed_write) {
      stale.fail = true;
      EXPECT_EQ(commit(2, 1), -313);
      stale.fail = false;
    }
    if (c.unended_fill) {
      const std::vector<u8> records(RCY_PAGE_BYTES, 0x55);
      ASSERT_EQ(log.WriteIt(records.data(), RCY_PAGE_BYTES), 0);
    }
    writes.clear();
    log.Restart(c.new_header ? changed : header);
    ASSERT_EQ(log.WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, 9), 0);
    ASSERT_EQ(log.WriteEndOfFile(), 0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].position, c.written_from);
    EXPECT_EQ(writes[0].position + writes[0].length, c.whole_page ? RCY_PAGE_BYTES : old_end);

    std::vector<u8> whole(RCY_PAGE_BYTES, 0xEE);
    NxRecoveryPageBuffer reference(RCY_PAGE_BYTES, [&](u64 position, const u8* data, u32 length) {
      std::memcpy(whole.data() + position, data, length);
      return 0;
    });
    reference.Reset(c.new_header ? changed : header);
    ASSERT_EQ(reference.WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, 9), 0);
    ASSERT_EQ(reference.WriteEndOfFile(), 0);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), file.begin())) << "the first page differs";

    // The log goes on from there as from any end of file.
    ASSERT_EQ(commit(10, 2), 0);
    Image image;
    image.bytes = file;
    const RecordingHandler handler = ScanImage(image, h, 16);
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"cp 9 ok", "start 10 files 1", "file 110681 runs 1 next 1000",
                                                       "start crc ok", "redo 1+2", "commit crc ok",
                                                       "eof at " + std::to_string(log.Position())}));
  }
}

// A buffer told what the file's first page holds (as an open reads it:
// the bytes before the records it continues behind, zeros from some
// offset) writes neither again, and zeros the stale bytes between its
// end of file and those zeros.
TEST(RecoveryRecords, AFirstPageKnownToTheBufferIsWrittenOnlyWhereItChanges) {
  NxRecoveryHeader h = OneFileHeader();
  u8 header[RCY_HEADER_BYTES];
  RcyEncodeHeader(h, header);
  constexpr u32 kMarkBytes = 12;  // a consistency-point record
  u8 mark[kMarkBytes];
  {
    std::vector<u8> page(RCY_PAGE_BYTES, 0);
    NxRecoveryPageBuffer start(RCY_PAGE_BYTES, [&](u64 position, const u8* data, u32 length) {
      std::memcpy(page.data() + position, data, length);
      return 0;
    });
    start.Reset(header);
    ASSERT_EQ(start.WriteNumberedRecord(RCY_TAG_CONSISTENCY_POINT, 4), 0);
    ASSERT_EQ(start.WriteCleanEndOfFile(4), 0);
    std::memcpy(mark, page.data() + RCY_HEADER_BYTES, kMarkBytes);
  }
  constexpr u32 kMarkEnd = RCY_HEADER_BYTES + kMarkBytes;
  struct Case {
    const char* name;
    u32 in_file;
    u32 zero_from;
  };
  const Case cases[] = {
      {"zeros behind the clean end of file", kMarkEnd, kMarkEnd + 8},
      {"zeros behind stale bytes", kMarkEnd, 600},
      {"a header the file lacks", 0, kMarkEnd + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Header and start mark, stale bytes up to the zeros, and stale pages
    // behind the first.
    std::vector<u8> file(3 * RCY_PAGE_BYTES, 0xEE);
    std::memcpy(file.data(), header, RCY_HEADER_BYTES);
    std::memcpy(file.data() + RCY_HEADER_BYTES, mark, kMarkBytes);
    std::fill(file.begin() + c.zero_from, file.begin() + RCY_PAGE_BYTES, 0);
    std::vector<std::pair<u64, u32>> writes;
    NxRecoveryPageBuffer log(RCY_PAGE_BYTES, [&](u64 position, const u8* data, u32 length) {
      writes.emplace_back(position, length);
      std::memcpy(file.data() + position, data, length);
      return 0;
    });
    log.Reset(header);
    ASSERT_EQ(log.WriteIt(mark, kMarkBytes), 0);
    log.KnowFirstPage(c.in_file, c.zero_from);
    ASSERT_EQ(log.WriteIncreasingStamp(kStamp, NxDateTime{2024, 3, 9, 14, 6, 0}), 0);
    ASSERT_EQ(log.WriteEndOfFile(), 0);
    const u32 tag_end = static_cast<u32>(log.Position()) + 4;
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].first, c.in_file);
    EXPECT_EQ(writes[0].first + writes[0].second, std::max(tag_end, c.zero_from));
    EXPECT_EQ(std::memcmp(file.data(), header, RCY_HEADER_BYTES), 0);
    for (u32 i = tag_end; i < RCY_PAGE_BYTES; ++i) ASSERT_EQ(file[i], 0) << "at " << i;
    Image image;
    image.bytes = file;
    EXPECT_EQ(ScanImage(image, h, 16).calls,
              (std::vector<std::string>{"cp 4 ok", "stamp", "eof at " + std::to_string(log.Position())}));
  }
}

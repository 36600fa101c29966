// Fuzz target: an index file read from arbitrary bytes. The input is the
// whole file. Its record checksums are first made right, as a crafted file
// would carry them (otherwise nearly every input would stop at the first
// checksum); then the file is opened with checksums on, every index of its
// dictionary is opened with its stored key description, walked, dumped,
// checked and searched for the keys it holds, and keys are inserted and
// deleted inside storage transactions that commit or abort. Every step
// answers a code; none may crash, hang or read outside a buffer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxfuzz.h"
#include "inc/internal/nxsec.h"
#include "inc/nxstring.h"
#include "inc/nxsynch.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "indexservice/doz.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_key.h"
#include "indexservice/tm.h"
#include "storage/blk_format.h"
#include "storage/file_transaction.h"

namespace {

// Bounds of the work of one input: a damaged tree may be long, never endless.
constexpr u16 kMostIndexes = 4;
// Entries one walk keeps. The searches, inserts and refill in Exercise work from those entries, so
// this bounds them too.
constexpr int kMostEntries = 300;
// Ends the checksum pass even when damaged record links lead round in a circle.
constexpr int kMostRecords = 2000;
constexpr u16 kMostMembers = 16;
constexpr u32 kCacheCount = 20;
// The storage file's own header before its first cluster.
constexpr u32 kStorageHeader = 512;

// The one scratch file that the fuzz target and the seed writer both use, one after the other.
std::string FilePath() { return nx_fuzz::ScratchPath("objects.idx"); }

// Also drops the recovery folder, so that nothing left by an earlier input can act on the next
// one. The files are often absent, so errors are ignored.
void RemoveFiles() {
  std::error_code ignored;
  std::filesystem::remove(FilePath(), ignored);
  std::filesystem::remove_all(nx_fuzz::ScratchPath("recovery"), ignored);
}

// Sets the check byte of every checksummed record to its data's checksum,
// in the bytes of the file; a record whose head is not where the layout
// puts it is left as it is.
void MakeChecksumsRight(nx_fuzz::Bytes& bytes) {
  // The block file is opened from disk to find the records, but the repairs go into bytes only;
  // the caller has to write them out again.
  if (!nx_fuzz::WriteFile(FilePath(), bytes)) return;
  BlkOpenParam* param = new BlkOpenParam();
  param->mode = MODE_READ;
  // Checking is off here, since the records to be repaired still carry wrong check bytes.
  param->checksums = 0;
  blkh_t* h = nullptr;
  int rc = BlkOpen(h, FilePath().c_str(), param, nullptr);
  BlkParam* base = param;
  (void)BlkFreeParam(nullptr, base);
  // Input that does not open as a block file stays unchanged and still goes on to the real open.
  if (rc < 0 || h == nullptr) return;
  BlkStateParam* state = new BlkStateParam();
  rc = BlkStatus(h, state, nullptr);
  const u32 cs = state->clusterSize;
  const u32 header = state->recordHeaderSize;
  base = state;
  (void)BlkFreeParam(h, base);
  // A cluster size of 0 would divide by zero below, and a header shorter than the kind byte would
  // put head[BLK_RH_KIND] outside the header.
  if (rc >= 0 && cs != 0 && header >= BLK_RH_KIND + 1) {
    // Clusters in a unit of at least 512 bytes: a cluster size of 128 gives 4, while 512 and 4096
    // both give 1.
    const u32 unitClusters = std::max<u32>(cs, 512) / cs;
    u8 kind = 0;
    u32 length = 0, position = 0;
    rc = BlkFirst(h, 0, nullptr, length, kind, position, nullptr);
    for (int i = 0; rc >= 0 && i < kMostRecords; ++i) {
      MemFile record;
      u32 read = 0;
      if (BlkMfRead(h, position, read, &record, 0, nullptr, nullptr) >= 0 && read >= header) {
        // File offset of the record head. With clusters of 512, position 1 gives 512 + (1 + 0) *
        // 512 = 1024; with clusters of 128 it gives 512 + (1 + 3) * 128 = 1024 as well. The sum is
        // 64 bits wide because a damaged position could overflow 32.
        const u64 at = kStorageHeader + (static_cast<u64>(position) + unitClusters - 1) * cs;
        const u8* head = record.GetPtr(0);
        // The bounds test comes first, as the comparison reads bytes at that offset. The bytes
        // ahead of the check byte must equal the head just read, which shows that the computed
        // place is right.
        if (at + header <= bytes.size() && (head[BLK_RH_KIND] & BLK_KIND_CHECKSUM) != 0 &&
            std::memcmp(&bytes[at], head, BLK_RH_CHECK) == 0) {
          // The checksum covers the record's data without its header, taken from the record as it
          // was read.
          bytes[at + BLK_RH_CHECK] = NxChecksum(record.GetPtr(static_cast<int>(header)), read - header);
        }
      }
      // Back to the 0 that BlkFirst was given, so that one record's kind is not passed into the
      // search for the next. The position is kept, as the scan goes on from it.
      kind = 0;
      rc = BlkNext(h, 0, nullptr, length, kind, position, nullptr);
    }
  }
  (void)BlkClose(h);
}

// A datum of the index's data length made from n.
std::vector<u8> Datum(u8 length, u32 n) {
  // Repeats the four bytes of n, lowest first: length 6 and n = 258 give 2, 1, 0, 0, 2, 1. A
  // length of 0 gives an empty datum.
  std::vector<u8> d(length, 0);
  for (u8 i = 0; i < length; ++i) d[i] = static_cast<u8>(n >> (8 * (i % 4)));
  return d;
}

// What a walk found: keys[i] and data[i] belong to the same entry, so both lists have the same
// length.
struct Walked {
  std::vector<std::vector<u8>> keys;
  std::vector<std::vector<u8>> data;
};

// Collects up to kMostEntries entries from the first one on, then moves the same cursor backwards,
// estimates its position and jumps to the last entry. Those later calls also run when the walk
// stopped on an error, to try them on a damaged tree.
Walked Walk(DOZ& doz, NxTransactionContext* ctx, i16 position, u8 dataLength) {
  Walked out;
  mimcru_t cursor;
  u8 key[256];
  // Sized for the largest u8 length, so the pointer is valid even for an index whose data length
  // is 0.
  std::vector<u8> datum(256);
  u8 keyLength = 255, length = dataLength;
  int rc = doz.First(ctx, position, &cursor, &keyLength, key, &length, datum.data());
  for (int i = 0; rc == 0 && i < kMostEntries; ++i) {
    out.keys.emplace_back(key, key + std::min<u8>(keyLength, 255));
    // The length the call reported is cut to the index's data length before it is used to copy.
    out.data.emplace_back(datum.begin(), datum.begin() + std::min<u8>(length, dataLength));
    i16 one = 1;
    // The calls receive the lengths by pointer, so both are set back to the full capacity before
    // each step.
    keyLength = 255;
    length = dataLength;
    rc = doz.Step(ctx, &cursor, IM_STEP_DATA, &one, &keyLength, key, &length, datum.data());
  }
  // Three keys back from wherever the walk ended.
  i16 back = -3;
  keyLength = 255;
  length = dataLength;
  (void)doz.Step(ctx, &cursor, IM_STEP_KEYS, &back, &keyLength, key, &length, datum.data());
  double estimate = 0;
  (void)doz.CalcPosition(ctx, &cursor, estimate, 0, nullptr);
  (void)doz.Last(ctx, position, &cursor, &keyLength, key, &length, datum.data());
  (void)doz.CruDeinit(&cursor);
  return out;
}

void DiscardText(void*, const char*) {}

// Takes up to kMostIndexes indexes through reading, searching and changing. The entries of the
// first walk are the material for the later steps, and the changes run inside storage transactions
// of the manager the file was opened with.
void Exercise(DOZ& doz, FileTransactionManager& manager, NxTransactionContext* ctx, NxTypeMgr& types,
              u16 indexes) {
  for (u16 dict = 0; dict < std::min(indexes, kMostIndexes); ++dict) {
    u16 members = 0;
    i16 position = -1;
    // A dictionary entry that does not open is passed over, so the indexes after it still get
    // their turn.
    if (doz.ImOpen(ctx, dict, nullptr, members, nullptr, &position, kCacheCount) < 0 || position < 0) continue;
    im_stat_t status;
    membdsc_t description[kMostMembers];
    u16 capacity = kMostMembers;
    int nameCapacity = 0;
    const int described =
        doz.ImStatus(ctx, position, &nameCapacity, nullptr, &status, &capacity, description, -1);
    const u8 dataLength = status.dataLength;
    Walked walked = Walk(doz, ctx, position, dataLength);
    // Keys are printed only with a description that ImStatus delivered without complaint.
    if (described == 0) {
      for (const std::vector<u8>& key : walked.keys) {
        NxString text;
        (void)PrintXKey(&types, capacity, description, key.data(), static_cast<u16>(key.size()),
                        static_cast<u8>(1 | NX_FORMAT_INDEX_KEY), text);
      }
    }
    (void)doz.OutTree(ctx, position, &DiscardText, nullptr);
    (void)doz.CheckTree(ctx, position);
    u32 dupKeys = 0, dupEntries = 0;
    (void)doz.NumberOfEntries(ctx, position, dupKeys, dupEntries);

    // Searches for every key held, as a prefix too, and each datum.
    for (size_t i = 0; i < walked.keys.size(); ++i) {
      const std::vector<u8>& key = walked.keys[i];
      mimcru_t cursor;
      std::vector<u8> datum = walked.data[i];
      // An empty vector may have a null data pointer; one byte of padding gives the search a real
      // address. The length passed on is still the unpadded one.
      datum.resize(std::max<size_t>(datum.size(), 1));
      u8 length = static_cast<u8>(walked.data[i].size());
      (void)doz._SearchData(ctx, position, &cursor, static_cast<u8>(key.size()), key.data(), &length, datum.data(),
                            IM_SEARCH_DATUM, 0, 0);
      // Set again because the search before may have changed it. This second search uses the front
      // half of the key, 2 bytes of a 4-byte key, and no datum flag.
      length = static_cast<u8>(walked.data[i].size());
      (void)doz._SearchData(ctx, position, &cursor, static_cast<u8>(key.size() / 2), key.data(), &length,
                            datum.data(), 0, 1, 1);
      (void)doz.CruDeinit(&cursor);
    }

    // Inserts of changed keys and deletes of held ones, in two storage
    // transactions: one commits, one aborts.
    for (int round = 0; round < 2; ++round) {
      // Without a transaction there must be no inserts or deletes, so both rounds are given up.
      if (manager.Begin(ctx, 0, 1) < 0) break;
      int rc = 0;
      // At most 40 keys a round; the first failed insert ends the round.
      for (size_t i = 0; rc >= 0 && i < walked.keys.size() && i < 40; ++i) {
        std::vector<u8> key = walked.keys[i];
        // Round 0 adds 1 to the last byte and round 1 adds 2, so the rounds insert different
        // neighbours of a held key; 255 wraps round to low values. An empty key stays empty.
        if (!key.empty()) key[key.size() - 1] = static_cast<u8>(key.back() + 1 + round);
        const std::vector<u8> datum = Datum(dataLength, static_cast<u32>(i * 7 + round));
        rc = doz.Insert(ctx, position, nullptr, static_cast<u8>(key.size()), key.data(), dataLength, datum.data());
        // Entries 0, 3, 6 and so on are deleted by their original key and datum, not by the
        // changed key just inserted, so inserts and deletes mix in one transaction.
        if (i % 3 == 0) {
          mimcru_t cursor;
          std::vector<u8> held = walked.data[i];
          held.resize(std::max<size_t>(held.size(), 1));
          u8 length = static_cast<u8>(walked.data[i].size());
          (void)doz._SearchData(ctx, position, &cursor, static_cast<u8>(walked.keys[i].size()),
                                walked.keys[i].data(), &length, held.data(), IM_SEARCH_DATUM | IM_SEARCH_DELETE, 0,
                                0);
          (void)doz.CruDeinit(&cursor);
        }
      }
      // Round 0 commits only if its inserts went through; after a failure it aborts, as round 1
      // does in any case.
      if (round == 0 && rc >= 0) {
        (void)manager.Commit(ctx, 0, 1);
      } else {
        (void)manager.Abort(ctx, 0, 1);
      }
    }
    (void)Walk(doz, ctx, position, dataLength);
    (void)doz.CheckTree(ctx, position);
    // Making the index again needs its description, so without one it is only closed. The other
    // indexes are left in the file.
    if (dict != 0 || described != 0) {
      (void)doz.ImClose(ctx, &position);
      continue;
    }
    // The first index is deleted, its nodes freed, and made again with its
    // description: the new nodes take freed records.
    if (manager.Begin(ctx, 0, 1) < 0) {
      (void)doz.ImClose(ctx, &position);
      continue;
    }
    int rc = doz.ImDelete(ctx, &position);
    // An index that could not be deleted is still open under its position and has to be closed.
    if (rc < 0) {
      (void)doz.ImClose(ctx, &position);
    } else {
      // The sizes, flags and members come from the status read before the delete. The keys put
      // back are those of the first walk, with new data.
      rc = doz.ImCreate(ctx, "again", status.nodeSize, status.dupNodeSize, status.indexFlags, dataLength, capacity,
                        description, &position, kCacheCount);
      for (size_t i = 0; rc >= 0 && i < walked.keys.size(); ++i) {
        const std::vector<u8> datum = Datum(dataLength, static_cast<u32>(i));
        rc = doz.Insert(ctx, position, nullptr, static_cast<u8>(walked.keys[i].size()), walked.keys[i].data(),
                        dataLength, datum.data());
      }
      if (position >= 0) (void)doz.ImClose(ctx, &position);
    }
    // A failed delete, create or insert takes the whole replacement back. The index has been
    // closed by this point, before the transaction ends.
    if (rc >= 0) {
      (void)manager.Commit(ctx, 0, 1);
    } else {
      (void)manager.Abort(ctx, 0, 1);
    }
  }
}

}  // namespace

// Entry point that libFuzzer calls for each input. It starts from an empty scratch area, repairs
// the checksums, opens the file for writing and exercises it; failures on the way simply end the
// run with 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RemoveFiles();
  // A copy, because the input is constant and the checksum pass changes bytes in place.
  nx_fuzz::Bytes bytes(data, data + size);
  MakeChecksumsRight(bytes);
  // The file on disk still has the unrepaired bytes that MakeChecksumsRight wrote.
  if (!nx_fuzz::WriteFile(FilePath(), bytes)) return 0;
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  NxTransactionContext ctx;
  FileTransactionManager manager;
  manager.RecoveryFileNameEx(FilePath().c_str(), 1, 1, nullptr);
  {
    // The inner block ends the life of doz before that of the manager, context and type manager it
    // works with.
    DOZ doz(nullptr);
    BlkOpenParam* param = new BlkOpenParam();
    param->mode = MODE_RW;
    param->checksums = 1;
    u16 indexes = 0;
    const int rc = doz.Open(FilePath().c_str(), param, &indexes, &types, &manager, nullptr, nullptr);
    BlkParam* base = param;
    (void)BlkFreeParam(nullptr, base);
    // Close follows even when the open failed and nothing was exercised.
    if (rc >= 0 && doz.SetCallback(nullptr) >= 0) Exercise(doz, manager, &ctx, types, indexes);
    doz.Close();
  }
  return 0;
}

// ---- Seeds, made by the index file's own writers -------------------------

namespace {

std::vector<u8> IntegerKey(NxTypeMgr& types, i32 v) {
  std::vector<u8> key(4);
  (void)types.Store(NxLONG_T, key.data(), &v, static_cast<u8>(1 | NX_FORMAT_INDEX_KEY), 1);
  return key;
}

// A key of a 12-byte string part (long texts cut at it) and an integer.
std::vector<u8> CompoundKey(NxTypeMgr& types, const std::string& text, i32 v) {
  std::vector<u8> key(16, 0);
  NxString s(text.c_str());
  (void)types.Translate(NxSTRING_T, key.data(), static_cast<u8>(1 | NX_FORMAT_INDEX_KEY), 12, &s, NX_FORMAT_MEMORY,
                        0, 1);
  (void)types.Store(NxLONG_T, key.data() + 12, &v, static_cast<u8>(1 | NX_FORMAT_INDEX_KEY), 1);
  return key;
}

// Recipe for one index of a seed file: its name, flags, members and the keys to insert in this
// order.
struct Made {
  const char* index;
  u8 flags;
  std::vector<membdsc_t> description;
  std::vector<std::vector<u8>> keys;
};

// Builds a new index file in the scratch place. After the first failure the remaining steps are
// skipped through rc, but the file is still closed and the code returned. Each index gets its keys
// in a transaction of its own.
int MakeFile(NxTypeMgr& types, const std::vector<Made>& indexes) {
  RemoveFiles();
  NxTransactionContext ctx;
  FileTransactionManager manager;
  manager.RecoveryFileNameEx(FilePath().c_str(), 1, 1, nullptr);
  DOZ doz(nullptr);
  BlkCreateParam* param = new BlkCreateParam();
  param->mode = MODE_RW;
  param->format = 1;
  param->clusterSize = 512;
  param->indexFormatVersion = kIdxFormatVersion;
  int rc = doz.Create(FilePath().c_str(), param, &types, &manager, nullptr, nullptr);
  BlkParam* base = param;
  (void)BlkFreeParam(nullptr, base);
  if (rc >= 0) rc = doz.SetCallback(nullptr);
  for (const Made& m : indexes) {
    i16 position = -1;
    if (rc >= 0) {
      // Nodes of 400 bytes, data of 14 bytes, and duplicate nodes of 13 + 3 * 14 = 55 bytes. Such
      // small nodes let a few dozen keys fill more than one.
      rc = doz.ImCreate(&ctx, m.index, 400, 13 + 3 * 14, m.flags, 14, static_cast<u16>(m.description.size()),
                        m.description.data(), &position, kCacheCount);
    }
    if (rc >= 0) rc = manager.Begin(&ctx, 0, 1);
    for (size_t i = 0; rc >= 0 && i < m.keys.size(); ++i) {
      const std::vector<u8> datum = Datum(14, static_cast<u32>(i));
      rc = doz.Insert(&ctx, position, nullptr, static_cast<u8>(m.keys[i].size()), m.keys[i].data(), 14, datum.data());
    }
    if (rc >= 0) rc = manager.Commit(&ctx, 0, 1);
  }
  doz.Close();
  return rc;
}

}  // namespace

// Writes three seed files into the folder and answers 0, or -1 at the first one that cannot be
// made or stored.
extern "C" int NxFuzzWriteSeeds(const char* folder) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  membdsc_t integer;
  integer.typeId = NxLONG_T;
  integer.length = 4;
  membdsc_t header;
  header.typeId = kIdxGroupHeader;
  // The group spans the two members after it: 12 bytes of text and 4 of integer, the 16 bytes that
  // CompoundKey builds.
  header.length = 16;
  header.flags = 3;
  membdsc_t text;
  text.typeId = NxSTRING_T;
  text.length = 12;
  text.flags = IDX_MEMB_VARIABLE;

  std::vector<std::vector<u8>> integers, repeated, compound;
  // 120 different keys from -100 to 257 in steps of 3, so both signs occur.
  for (i32 v = 0; v < 120; ++v) integers.push_back(IntegerKey(types, v * 3 - 100));
  // Five values, each eight times, to give long runs of duplicates.
  for (i32 v = 0; v < 40; ++v) repeated.push_back(IntegerKey(types, v % 5));
  const char* words[] = {"a", "alpha", "beta", "a text longer than its part", "gamma", "", "delta"};
  // 42 is 7 words times 6 numbers, so each pair occurs once. The words include an empty text and
  // one longer than its part.
  for (i32 v = 0; v < 42; ++v) compound.push_back(CompoundKey(types, words[v % 7], v / 7));

  struct Seed {
    const char* name;
    std::vector<Made> indexes;
  };
  const Seed seeds[] = {
      {"unique-integers", {{"numbers", 0, {integer}, integers}}},
      {"duplicate-integers", {{"repeats", IDX_FLAG_DUPLICATES, {integer}, repeated}}},
      {"string-and-integer", {{"pairs", IDX_FLAG_DUPLICATES, {header, text, integer}, compound},
                              {"numbers", 0, {integer}, integers}}},
  };
  for (const Seed& s : seeds) {
    if (MakeFile(types, s.indexes) < 0) return -1;
    // MakeFile has closed the file by now, so the bytes read back are the finished index file.
    if (nx_fuzz::WriteSeed(folder, s.name, nx_fuzz::ReadFile(FilePath())) < 0) return -1;
  }
  return 0;
}

// Stored form of the recovery (redo) file and its link file, the page
// buffer that appends records, and the scanner that reads them back.
//
// The file is a 128-byte header followed by packed records in 4096-byte
// pages; it always ends with an end-of-file tag right after the last valid
// record, the rest of that page zero. A transaction is a begin record
// (CRC-32 over itself, which starts the transaction's running CRC), the
// update data (run first clusters, run lengths and run bytes per database
// file) and a one-phase commit record carrying the running CRC. Every
// value here is stored in existing recovery files: changing one breaks
// their replay. Not thread-safe; the owning recovery file serialises use.
#ifndef NX_STORAGE_RECOVERY_FORMAT_H_
#define NX_STORAGE_RECOVERY_FORMAT_H_

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/tb_format.h"
#include "sys/nxplatform.h"

#define RCY_MAGIC 0xACAC6101u
#define RCY_LINK_MAGIC 0xACAC6102u
#define RCY_VERSION_6103 0x6103u
#define RCY_VERSION_6104 0x6104u  // writes and reads the clean end of file
#define RCY_HEADER_BYTES 128u
#define RCY_PAGE_BYTES 4096u
#define RCY_LINK_FILE_BYTES 4096u
#define RCY_MAX_LINK_PATH 4065u  // characters of the redirected directory
#define RCY_MAX_FILES 2u

// Record tags (the first u32 of a record).
#define RCY_TAG_END_OF_FILE 0x00610001u
#define RCY_TAG_BEGIN 0x00610002u
#define RCY_TAG_ONE_PHASE_COMMIT 0x00610003u
#define RCY_TAG_PREPARE 0x00610004u
#define RCY_TAG_ABORT 0x00610005u
#define RCY_TAG_COMMIT 0x00610006u
#define RCY_TAG_CONSISTENCY_POINT 0x00610007u
#define RCY_TAG_INCREASING_STAMP 0x00610008u
#define RCY_TAG_INCREASING_STAMP_BIT 0x00610009u
#define RCY_TAG_CLEAN_END_OF_FILE 0x00610010u

// Internal results of the recovery file.
#define RCY_NOTHING_TO_WRITE 2600
#define RCY_CONTINUE_SCAN 2601
#define RCY_STAMP_CHANGE_PENDING 2602

// Bytes of a begin record for n database files.
inline u32 RcyBeginRecordBytes(u32 files) { return 8 + 12 * files + 4; }

// The header of a recovery file, in memory.
struct NxRecoveryHeader {
  u32 version = RCY_VERSION_6104;
  NxDateTime creation = kTbNoStamp;
  NxDateTime modification = kTbNoStamp;
  u32 initial_kib = 0;
  u32 maximum_kib = 0;
  u32 current_kib = 0;
  u32 transaction_threshold = 0;
  u32 memory_threshold_kib = 0;
  u32 include_user_transactions = 0;
  u32 number_of_files = 1;
  u32 kind[RCY_MAX_FILES] = {0, 0};
  u32 cluster_size[RCY_MAX_FILES] = {0, 0};
};

// Builds the 128 header bytes (zeros behind the CRC).
void RcyEncodeHeader(const NxRecoveryHeader& header, u8* out);
// Reads a header: ERR_NX_RECOVERY_INVALID_FILE for another magic, a count
// of files other than 1 or 2 or a CRC mismatch, ERR_NX_RECOVERY_WRONG_FORMAT
// for an unknown version.
int RcyDecodeHeader(const u8* in, u32 length, NxRecoveryHeader& header);

// The link file that points from the default place to a redirected one.
struct NxRecoveryLink {
  u32 version = RCY_VERSION_6104;
  NxDateTime creation = kTbNoStamp;
  NxDateTime modification = kTbNoStamp;
  std::string directory;
};
// Builds the 4096 link-file bytes; ERR_NX_RECOVERY_ERROR when the directory
// is longer than RCY_MAX_LINK_PATH.
int RcyEncodeLinkFile(const NxRecoveryLink& link, u8* out);
// Reads a link file: ERR_NX_RECOVERY_INVALID_FILE for another magic or a
// path that does not fit, ERR_NX_RECOVERY_WRONG_FORMAT for an unknown
// version, ERR_NX_CHECKSUM_ERROR for a CRC mismatch. Stamps are the
// caller's to compare.
int RcyDecodeLinkFile(const u8* in, u32 length, NxRecoveryLink& link);

// One changed run of a database file: `length` clusters from `first`.
struct NxRecoveryRun {
  u32 first;
  u32 length;
  const u8* bytes;  // length times the file's cluster size; borrowed
};
// One database file's share of a transaction.
struct NxRecoveryFilePart {
  u32 kind = 0;
  u32 next_cluster = 1;  // the file's size in clusters plus 1 at commit
  u32 cluster_size = 0;
  std::vector<NxRecoveryRun> runs;  // ascending by first cluster
};

// Appends records in a page buffer of `buffer_bytes` (a multiple of 4096)
// and writes them through `write(position, bytes, length)`, which returns
// 0 or a negative code. The first byte of the buffer lies at file position
// `base`; records continue at `base + fill`. Syncing is the owner's choice.
class NxRecoveryPageBuffer {
 public:
  using WriteFunction = std::function<int(u64 position, const u8* bytes, u32 length)>;

  NxRecoveryPageBuffer(u32 buffer_bytes, WriteFunction write);

  // Starts an empty log: the header in the first 128 bytes, records from
  // byte 128. Nothing of the file is taken as known: the next end of file
  // writes the buffer from its start and pads its last page.
  void Reset(const u8* header);
  // As Reset, for a log emptied in the file the buffer wrote so far: what
  // the buffer knew the file's first page to hold stays known while the
  // log never left that page (its header bytes where they are unchanged,
  // the zeros behind its last end of file), so that the next end of file
  // writes only what changes there.
  void Restart(const u8* header);
  // REQUIRES: Base() == 0 and `in_file` not beyond the buffered records.
  // The file holds the buffer's bytes before `in_file`, and zeros from
  // `zero_from` to the end of its first page.
  void KnowFirstPage(u32 in_file, u32 zero_from);
  // Forgets what the file holds (after a failed write, or when the buffer
  // is set back to a saved copy while the file went on).
  void ForgetFileState();
  // Replaces the header bytes while the first page is still buffered;
  // true when it was (the caller writes the page then).
  bool UpdateHeader(const u8* header);
  // As UpdateHeader, and the next end of file writes the first page from
  // its start, header included; false when the first page is no longer
  // buffered.
  bool RewriteHeader(const u8* header);
  u64 Position() const { return base_ + fill_; }
  u64 Base() const { return base_; }
  const u8* Bytes() const { return buffer_.data(); }

  [[nodiscard]] int WriteIt(const void* data, u32 length) {
    // A record mostly fits behind the buffered ones without filling the
    // buffer; one that fills it goes out through the buffer's write.
    if (length < buffer_bytes_ - fill_) {
      std::memcpy(buffer_.data() + fill_, data, length);
      fill_ += length;
      return 0;
    }
    return WriteFilling(data, length);
  }
  // Puts the end-of-file tag behind the last record without advancing,
  // pads with zeros to a page boundary and writes what the file does not
  // hold yet (the records since the last end of file, the tag and, unless
  // the file holds them already, the zeros); the last partial page stays
  // buffered so the next record overwrites the tag.
  [[nodiscard]] int WriteEndOfFile();
  // Writes a clean end of file carrying `last_number` (version 0x6104).
  [[nodiscard]] int WriteCleanEndOfFile(u32 last_number);

  // Whole records.
  [[nodiscard]] int WriteOnePhaseTransaction(u32 number,
                                             const std::vector<NxRecoveryFilePart>& files);
  // The first phase of a two-phase transaction: a begin record without
  // runs and a prepare record with `length` opaque bytes (a multiple of 4,
  // else ERR_NX_ILLEGAL_PARAMETER).
  [[nodiscard]] int WritePreparedTransaction(u32 number,
                                             const std::vector<NxRecoveryFilePart>& files,
                                             u32 length, const void* data);
  [[nodiscard]] int WriteNumberedRecord(u32 tag, u32 number);  // abort, commit, consistency point
  [[nodiscard]] int WriteIncreasingStamp(const NxDateTime& old_stamp, const NxDateTime& new_stamp);
  [[nodiscard]] int WriteIncreasingStampBit();

 private:
  // WriteIt of bytes that reach the buffer's end.
  [[nodiscard]] int WriteFilling(const void* data, u32 length);
  [[nodiscard]] int WriteTail(u32 tag, const u32* value);
  // The buffer's bytes below `to` were written.
  void ForgetClearBelow(u32 to);
  // Makes bytes `from` to `to` zero, writing only those not known zero.
  void ClearUpTo(u32 from, u32 to);
  // The first clusters of `runs`, then their lengths, in few writes.
  [[nodiscard]] int WriteRunLists(const std::vector<NxRecoveryRun>& runs);
  // The running CRC of the bytes written from now on, taken as they pass
  // through the buffer; TakeCrc ends it and answers it.
  void StartCrc(u32 running);
  u32 TakeCrc();
  // The begin record; `running` becomes its CRC, the start of the
  // transaction's running CRC. Without `with_runs` every count is 0.
  [[nodiscard]] int WriteBegin(u32 number, const std::vector<NxRecoveryFilePart>& files,
                               bool with_runs, u32& running);

  u32 buffer_bytes_;
  WriteFunction write_;
  // Bytes are left as they come: every byte reaches the file only after a
  // record or the zeros of a page end were put there. An open of a log
  // touches no more than the pages it writes.
  template <class T>
  struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept {
      ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
  };
  // buffer_bytes_ plus one spare page for the tail
  std::vector<u8, UninitializedAllocator<u8>> buffer_;
  u64 base_ = 0;
  u32 fill_ = 0;
  // The file holds the buffer's bytes before this offset as they stand.
  u32 in_file_ = 0;
  // The file holds zeros from `zero_from_` to `zero_to_` (the end of the
  // page that the last end of file padded); both 0 when unknown.
  u64 zero_from_ = 0;
  u64 zero_to_ = 0;
  // The buffer holds zeros from `clear_from_` to `clear_to_` (offsets in
  // the buffer; equal when none are known): a page end's padding writes
  // zeros only where records, tags or the buffer's first bytes lie.
  u32 clear_from_ = 0;
  u32 clear_to_ = 0;
  // While a CRC runs: its value so far, and the offset of the first byte
  // it has not taken yet.
  bool crc_on_ = false;
  u32 crc_from_ = 0;
  u32 crc_ = 0;
};

// Receiver of Scan. Slot order is binding for separately built readers.
class NxRecoveryFileHandler {
 public:
  virtual int TransactionStart(u32 number, u32 files) = 0;
  virtual int FileTransaction(u32 kind, u32 runs, u32 next_cluster) = 0;
  virtual int TransactionStartCheckSums(u32 computed, u32 stored) = 0;
  virtual int RedoData(u32 kind, u32 first, u32 length, const u8* bytes) = 0;
  virtual int OnePhaseCommit(u32 stored, u32 computed) = 0;
  virtual int Prepare(u32 stored, u32 computed, u32 length, const u8* bytes) = 0;
  virtual int Commit(u32 number, u32 stored, u32 computed) = 0;
  virtual int Abort(u32 number, u32 stored, u32 computed) = 0;
  virtual int ConsistencyPoint(u32 number, u32 stored, u32 computed) = 0;
  virtual int IncreasingStamp(const NxDateTime& old_stamp, const NxDateTime& new_stamp, u32 stored,
                              u32 computed) = 0;
  virtual int IncreasingStampBit(u32 stored, u32 computed) = 0;
  virtual int OrderlyEndOfFile(u32& position_low, u32& position_high) = 0;
  virtual int UnexpectedEndOfFile(int error, u32& position_low, u32& position_high) = 0;
  virtual ~NxRecoveryFileHandler();
};

// Reads `length` bytes at `position`: 0, or a negative code (-326 for a
// read past the end).
using NxRecoveryReadFunction = std::function<int(u64 position, u8* bytes, u32 length)>;

// Reads every record from `start` of a file of `file_bytes` bytes and calls
// the handler. Nothing read is trusted before its CRC: a begin record whose
// CRC fails, or whose runs do not fit into the file, ends the usable
// records (a torn tail) through UnexpectedEndOfFile(ERR_NX_RECOVERY_EOF).
// A negative handler result ends the scan: ERR_NX_RECOVERY_EOF as 0, any
// other as the result.
int RcyScan(const NxRecoveryReadFunction& read, u64 start, u64 file_bytes,
            const NxRecoveryHeader& header, NxRecoveryFileHandler& handler);

#endif  // NX_STORAGE_RECOVERY_FORMAT_H_

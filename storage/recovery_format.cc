#include "storage/recovery_format.h"

#include <algorithm>
#include <cstring>

#include "inc/nxerror.h"
#include "inc/tools/nxbyteorder.h"

namespace {

void Put32(u8*& p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
  p += 4;
}
u32 Get32(const u8* p) {
  return p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
void PutStamp(u8*& p, const NxDateTime& stamp) {
  TbStoreStamp(p, stamp);
  p += kTbStampBytes;
}
u32 Crc(const u8* data, u32 length, const u32* previous = nullptr) {
  return CalcCheckSum(data, length, previous);
}

// Bytes of the header before the per-file pairs.
constexpr u32 kHeaderFixedBytes = 4 + 4 + 7 + 7 + 9 * 4;
// Bytes of the link file before the path.
constexpr u32 kLinkFixedBytes = 4 + 4 + 7 + 7 + 4;

}  // namespace

void RcyEncodeHeader(const NxRecoveryHeader& header, u8* out) {
  std::memset(out, 0, RCY_HEADER_BYTES);
  u8* p = out;
  Put32(p, RCY_MAGIC);
  Put32(p, header.version);
  PutStamp(p, header.creation);
  PutStamp(p, header.modification);
  Put32(p, 1);
  Put32(p, 0);
  Put32(p, header.initial_kib);
  Put32(p, header.maximum_kib);
  Put32(p, header.current_kib);
  Put32(p, header.transaction_threshold);
  Put32(p, header.memory_threshold_kib);
  Put32(p, header.include_user_transactions);
  u32 files = std::min(header.number_of_files, RCY_MAX_FILES);
  Put32(p, files);
  for (u32 i = 0; i < files; ++i) {
    Put32(p, header.kind[i]);
    Put32(p, header.cluster_size[i]);
  }
  u32 crc = Crc(out, static_cast<u32>(p - out));
  Put32(p, crc);
}

int RcyDecodeHeader(const u8* in, u32 length, NxRecoveryHeader& header) {
  header = NxRecoveryHeader{};
  if (length < RCY_HEADER_BYTES || Get32(in) != RCY_MAGIC) return ERR_NX_RECOVERY_INVALID_FILE;
  header.version = Get32(in + 4);
  if (header.version != RCY_VERSION_6103 && header.version != RCY_VERSION_6104) {
    return ERR_NX_RECOVERY_WRONG_FORMAT;
  }
  const u8* p = in + 8;
  header.creation = TbLoadStamp(p);
  header.modification = TbLoadStamp(p + kTbStampBytes);
  p += 2 * kTbStampBytes + 8;  // the fixed 1 and 0
  header.initial_kib = Get32(p);
  header.maximum_kib = Get32(p + 4);
  header.current_kib = Get32(p + 8);
  header.transaction_threshold = Get32(p + 12);
  header.memory_threshold_kib = Get32(p + 16);
  header.include_user_transactions = Get32(p + 20);
  header.number_of_files = Get32(p + 24);
  p += 28;
  if (header.number_of_files < 1 || header.number_of_files > RCY_MAX_FILES) {
    return ERR_NX_RECOVERY_INVALID_FILE;
  }
  for (u32 i = 0; i < header.number_of_files; ++i) {
    header.kind[i] = Get32(p);
    header.cluster_size[i] = Get32(p + 4);
    p += 8;
  }
  u32 covered = kHeaderFixedBytes + 8 * header.number_of_files;
  if (Crc(in, covered) != Get32(in + covered)) return ERR_NX_RECOVERY_INVALID_FILE;
  return 0;
}

int RcyEncodeLinkFile(const NxRecoveryLink& link, u8* out) {
  if (link.directory.size() > RCY_MAX_LINK_PATH) return ERR_NX_RECOVERY_ERROR;
  std::memset(out, 0, RCY_LINK_FILE_BYTES);
  u8* p = out;
  Put32(p, RCY_LINK_MAGIC);
  Put32(p, link.version);
  PutStamp(p, link.creation);
  PutStamp(p, link.modification);
  u32 length = static_cast<u32>(link.directory.size()) + 1;
  Put32(p, length);
  std::memcpy(p, link.directory.c_str(), length);
  p += length;
  u32 crc = Crc(out, static_cast<u32>(p - out));
  Put32(p, crc);
  return 0;
}

int RcyDecodeLinkFile(const u8* in, u32 length, NxRecoveryLink& link) {
  link = NxRecoveryLink{};
  if (length < kLinkFixedBytes || Get32(in) != RCY_LINK_MAGIC) return ERR_NX_RECOVERY_INVALID_FILE;
  link.version = Get32(in + 4);
  if (link.version != RCY_VERSION_6103 && link.version != RCY_VERSION_6104) {
    return ERR_NX_RECOVERY_WRONG_FORMAT;
  }
  link.creation = TbLoadStamp(in + 8);
  link.modification = TbLoadStamp(in + 8 + kTbStampBytes);
  u32 path_bytes = Get32(in + kLinkFixedBytes - 4);
  u32 limit = std::min(length, RCY_LINK_FILE_BYTES);
  if (path_bytes == 0 || path_bytes > RCY_MAX_LINK_PATH + 1 ||
      kLinkFixedBytes + path_bytes + 4 > limit) {
    return ERR_NX_CHECKSUM_ERROR;  // the CRC cannot be found: damaged
  }
  u32 covered = kLinkFixedBytes + path_bytes;
  if (Crc(in, covered) != Get32(in + covered)) return ERR_NX_CHECKSUM_ERROR;
  const char* path = reinterpret_cast<const char*>(in + kLinkFixedBytes);
  if (path[path_bytes - 1] != 0) return ERR_NX_RECOVERY_INVALID_FILE;
  link.directory.assign(path);
  return 0;
}

// Page buffer ---------------------------------------------------------------

NxRecoveryPageBuffer::NxRecoveryPageBuffer(u32 buffer_bytes, WriteFunction write)
    : buffer_bytes_(std::max(RCY_PAGE_BYTES, buffer_bytes / RCY_PAGE_BYTES * RCY_PAGE_BYTES)),
      write_(std::move(write)),
      buffer_(buffer_bytes_ + RCY_PAGE_BYTES) {}

void NxRecoveryPageBuffer::Reset(const u8* header) {
  std::memcpy(buffer_.data(), header, RCY_HEADER_BYTES);
  ForgetClearBelow(RCY_HEADER_BYTES);
  base_ = 0;
  fill_ = RCY_HEADER_BYTES;
  ForgetFileState();
}

void NxRecoveryPageBuffer::Restart(const u8* header) {
  // The known zeros are those of the last end of file, in the page of its
  // tag. Ending at the first page's end in a buffer still at the file's
  // start, they say that the log never left that page, and nothing was
  // written over them since (a write of a full buffer moves its start).
  const bool first_page = base_ == 0 && zero_to_ == RCY_PAGE_BYTES;
  const bool same_header = first_page && in_file_ >= RCY_HEADER_BYTES &&
                           std::memcmp(buffer_.data(), header, RCY_HEADER_BYTES) == 0;
  const u32 zero_from = static_cast<u32>(zero_from_);
  Reset(header);
  if (first_page) KnowFirstPage(same_header ? RCY_HEADER_BYTES : 0, zero_from);
}

void NxRecoveryPageBuffer::KnowFirstPage(u32 in_file, u32 zero_from) {
  in_file_ = std::min(in_file, fill_);
  zero_from_ = std::min(std::max(zero_from, in_file_), RCY_PAGE_BYTES);
  zero_to_ = RCY_PAGE_BYTES;
}

void NxRecoveryPageBuffer::ForgetFileState() {
  in_file_ = 0;
  zero_from_ = 0;
  zero_to_ = 0;
}

bool NxRecoveryPageBuffer::UpdateHeader(const u8* header) {
  if (base_ != 0) return false;
  std::memcpy(buffer_.data(), header, RCY_HEADER_BYTES);
  ForgetClearBelow(RCY_HEADER_BYTES);
  return true;
}

bool NxRecoveryPageBuffer::RewriteHeader(const u8* header) {
  if (!UpdateHeader(header)) return false;
  in_file_ = 0;
  return true;
}

int NxRecoveryPageBuffer::WriteFilling(const void* data, u32 length) {
  const u8* p = static_cast<const u8*>(data);
  while (length > 0) {
    u32 room = buffer_bytes_ - fill_;
    u32 part = std::min(room, length);
    std::memcpy(buffer_.data() + fill_, p, part);
    fill_ += part;
    p += part;
    length -= part;
    if (fill_ == buffer_bytes_) {
      ForgetClearBelow(buffer_bytes_);  // the records fill the buffer; the next go in at 0
      if (crc_on_) {
        crc_ = Crc(buffer_.data() + crc_from_, buffer_bytes_ - crc_from_, &crc_);
        crc_from_ = 0;
      }
      // Records fill the buffer to its end: nothing in it needs zeros.
      int rc = write_(base_ + in_file_, buffer_.data() + in_file_, buffer_bytes_ - in_file_);
      if (rc < 0) {
        ForgetFileState();
        return rc;
      }
      base_ += buffer_bytes_;
      fill_ = 0;
      in_file_ = 0;
    }
  }
  return 0;
}

int NxRecoveryPageBuffer::WriteTail(u32 tag, const u32* value) {
  u8 bytes[8];
  u8* p = bytes;
  Put32(p, tag);
  if (value) Put32(p, *value);
  u32 tail = static_cast<u32>(p - bytes);
  // The spare page behind the buffer takes a tag that crosses its end.
  std::memcpy(buffer_.data() + fill_, bytes, tail);
  const u32 tag_end = fill_ + tail;
  // The records since the last end of file and the tag lie below its end
  // (they start at the last tag, below every zero the buffer holds).
  ForgetClearBelow(tag_end);
  const u32 page_end = (tag_end + RCY_PAGE_BYTES - 1) / RCY_PAGE_BYTES * RCY_PAGE_BYTES;
  // The rest of the last page must be zero in the file. Where an earlier
  // end of file padded this page, the file holds zeros from that padding's
  // start: the write ends at the tag, or, where the log was emptied behind
  // a longer one in the same page, at that padding. Bytes before
  // `in_file_` are in the file as they stand.
  u32 end = page_end;
  if (zero_to_ == base_ + page_end && zero_from_ >= base_) {
    end = std::max(tag_end, static_cast<u32>(zero_from_ - base_));
  }
  if (end > tag_end) ClearUpTo(tag_end, end);
  int rc = write_(base_ + in_file_, buffer_.data() + in_file_, end - in_file_);
  if (rc < 0) {
    ForgetFileState();
    return rc;
  }
  zero_from_ = base_ + tag_end;
  zero_to_ = base_ + page_end;
  u32 page_start = fill_ / RCY_PAGE_BYTES * RCY_PAGE_BYTES;
  if (page_start > 0) {
    // Keep only the last, partial page; the next record continues there.
    // Only its records move: every end of file puts its tag itself, and the
    // rest of the page counts as unknown, zeroed again where a later end
    // of file pads it.
    std::memmove(buffer_.data(), buffer_.data() + page_start, fill_ - page_start);
    ForgetClearBelow(RCY_PAGE_BYTES);
    base_ += page_start;
    fill_ -= page_start;
  }
  // The next record overwrites the tag: the file holds everything before.
  in_file_ = fill_;
  return 0;
}

void NxRecoveryPageBuffer::ForgetClearBelow(u32 to) {
  if (clear_from_ < to) clear_from_ = to;
  if (clear_from_ >= clear_to_) clear_from_ = clear_to_ = 0;
}

void NxRecoveryPageBuffer::ClearUpTo(u32 from, u32 to) {
  u8* bytes = buffer_.data();
  if (clear_from_ == clear_to_ || clear_to_ <= from || clear_from_ >= to) {
    std::memset(bytes + from, 0, to - from);
  } else {
    if (clear_from_ > from) std::memset(bytes + from, 0, clear_from_ - from);
    if (clear_to_ < to) std::memset(bytes + clear_to_, 0, to - clear_to_);
  }
  // [from, to) is zero now, and joins the known zeros it meets.
  const bool meets = clear_from_ != clear_to_ && clear_from_ <= to && clear_to_ >= from;
  clear_to_ = meets ? std::max(clear_to_, to) : to;
  clear_from_ = from;
}

int NxRecoveryPageBuffer::WriteEndOfFile() { return WriteTail(RCY_TAG_END_OF_FILE, nullptr); }

int NxRecoveryPageBuffer::WriteCleanEndOfFile(u32 last_number) {
  return WriteTail(RCY_TAG_CLEAN_END_OF_FILE, &last_number);
}

int NxRecoveryPageBuffer::WriteBegin(u32 number, const std::vector<NxRecoveryFilePart>& files,
                                     bool with_runs, u32& running) {
  // Built where it goes in the buffer when it fits before the end, as
  // nearly every one does; else on the stack and written through.
  u8 stack[8 + 12 * RCY_MAX_FILES + 4];
  const size_t length = 8 + 12 * files.size() + 4;
  const bool in_place = length < buffer_bytes_ - fill_;
  u8* const begin = in_place ? buffer_.data() + fill_ : stack;
  u8* p = begin;
  Put32(p, RCY_TAG_BEGIN);
  Put32(p, number);
  for (const NxRecoveryFilePart& file : files) {
    Put32(p, file.kind);
    Put32(p, with_runs ? static_cast<u32>(file.runs.size()) : 0u);
    Put32(p, file.next_cluster);
  }
  running = Crc(begin, static_cast<u32>(p - begin));
  Put32(p, running);
  if (!in_place) return WriteIt(begin, static_cast<u32>(p - begin));
  fill_ += static_cast<u32>(length);
  return 0;
}

int NxRecoveryPageBuffer::WritePreparedTransaction(u32 number,
                                                   const std::vector<NxRecoveryFilePart>& files,
                                                   u32 length, const void* data) {
  if (length % 4 != 0 || (length > 0 && data == nullptr)) return ERR_NX_ILLEGAL_PARAMETER;
  u32 running = 0;
  int rc = WriteBegin(number, files, false, running);
  if (rc < 0) return rc;
  u8 head[8];
  u8* p = head;
  Put32(p, RCY_TAG_PREPARE);
  Put32(p, length);
  running = Crc(head, 8, &running);
  rc = WriteIt(head, 8);
  if (rc == 0 && length > 0) {
    running = Crc(static_cast<const u8*>(data), length, &running);
    rc = WriteIt(data, length);
  }
  if (rc < 0) return rc;
  u8 crc[4];
  p = crc;
  Put32(p, running);
  return WriteIt(crc, 4);
}

int NxRecoveryPageBuffer::WriteRunLists(const std::vector<NxRecoveryRun>& runs) {
  // Lists that fit before the buffer's end are put there directly; longer
  // ones pass through a chunk and the buffer's write.
  if (const size_t length = 8 * runs.size(); length < buffer_bytes_ - fill_) {
    u8* p = buffer_.data() + fill_;
    for (const NxRecoveryRun& run : runs) Put32(p, run.first);
    for (const NxRecoveryRun& run : runs) Put32(p, run.length);
    fill_ += static_cast<u32>(length);
    return 0;
  }
  u8 chunk[256];
  u8* q = chunk;
  for (const bool lengths : {false, true}) {
    for (const NxRecoveryRun& run : runs) {
      Put32(q, lengths ? run.length : run.first);
      if (q == chunk + sizeof chunk) {
        if (const int rc = WriteIt(chunk, sizeof chunk); rc < 0) return rc;
        q = chunk;
      }
    }
  }
  return q == chunk ? 0 : WriteIt(chunk, static_cast<u32>(q - chunk));
}

void NxRecoveryPageBuffer::StartCrc(u32 running) {
  crc_ = running;
  crc_from_ = fill_;
  crc_on_ = true;
}

u32 NxRecoveryPageBuffer::TakeCrc() {
  crc_ = Crc(buffer_.data() + crc_from_, fill_ - crc_from_, &crc_);
  crc_on_ = false;
  return crc_;
}

int NxRecoveryPageBuffer::WriteOnePhaseTransaction(u32 number,
                                                   const std::vector<NxRecoveryFilePart>& files) {
  u32 running = 0;
  int rc = WriteBegin(number, files, true, running);
  if (rc < 0) return rc;
  // Everything behind the begin record up to the commit's CRC is taken
  // into the running CRC where it lies in the buffer, in as few calls as
  // the buffer allows.
  StartCrc(running);
  for (const NxRecoveryFilePart& file : files) {
    rc = WriteRunLists(file.runs);
    for (const NxRecoveryRun& run : file.runs) {
      if (rc < 0) break;
      rc = WriteIt(run.bytes, run.length * file.cluster_size);
    }
    if (rc < 0) break;
  }
  u8 commit[4];
  u8* p = commit;
  Put32(p, RCY_TAG_ONE_PHASE_COMMIT);
  if (rc == 0) rc = WriteIt(commit, 4);
  running = TakeCrc();
  if (rc < 0) return rc;
  p = commit;
  Put32(p, running);
  return WriteIt(commit, 4);
}

int NxRecoveryPageBuffer::WriteNumberedRecord(u32 tag, u32 number) {
  u8 record[12];
  u8* p = record;
  Put32(p, tag);
  Put32(p, number);
  u32 crc = Crc(record, 8);
  Put32(p, crc);
  return WriteIt(record, 12);
}

int NxRecoveryPageBuffer::WriteIncreasingStamp(const NxDateTime& old_stamp, const NxDateTime& new_stamp) {
  u8 record[4 + 14 + 4];
  u8* p = record;
  Put32(p, RCY_TAG_INCREASING_STAMP);
  PutStamp(p, old_stamp);
  PutStamp(p, new_stamp);
  u32 crc = Crc(record, 18);
  Put32(p, crc);
  return WriteIt(record, sizeof record);
}

int NxRecoveryPageBuffer::WriteIncreasingStampBit() {
  u8 record[8];
  u8* p = record;
  Put32(p, RCY_TAG_INCREASING_STAMP_BIT);
  u32 crc = Crc(record, 4);
  Put32(p, crc);
  return WriteIt(record, 8);
}

// Scanner -------------------------------------------------------------------

NxRecoveryFileHandler::~NxRecoveryFileHandler() = default;

namespace {

struct Scanner {
  const NxRecoveryReadFunction& read;
  u64 file_bytes;
  const NxRecoveryHeader& header;
  NxRecoveryFileHandler& handler;
  u64 pos;
  u32 running = 0;
  // Run lists and run bytes of the transaction being read; kept between
  // transactions, so that a replay of many allocates them once.
  std::vector<u8> lists = {};
  std::vector<u8> data = {};

  // A handler result that ends the scan: returns true and sets `out`.
  static bool Ends(int rc, int& out) {
    if (rc >= 0) return false;
    out = rc == ERR_NX_RECOVERY_EOF ? 0 : rc;
    return true;
  }

  int Unexpected(int error, int& out) {
    u32 low = static_cast<u32>(pos), high = static_cast<u32>(pos >> 32);
    int rc = handler.UnexpectedEndOfFile(error, low, high);
    pos = (static_cast<u64>(high) << 32) | low;
    if (Ends(rc, out)) return 1;
    if (rc != RCY_CONTINUE_SCAN) {
      out = rc;
      return 1;
    }
    return 0;
  }

  int Read(u8* bytes, u64 length) {
    if (pos + length > file_bytes) return -326;
    return read(pos, bytes, static_cast<u32>(length));
  }

  // Reads a record of `length` bytes whose last four bytes are its stored
  // CRC; sets computed (from `start`) and stored.
  int ReadChecked(u8* bytes, u32 length, const u32* start, u32& computed, u32& stored) {
    int rc = Read(bytes, length);
    if (rc < 0) return rc;
    computed = Crc(bytes, length - 4, start);
    stored = Get32(bytes + length - 4);
    pos += length;
    return 0;
  }

  // Returns 1 when the scan ends (result in `out`).
  int Transaction(int& out) {
    const u32 files = header.number_of_files;
    const u64 record_start = pos;
    // A torn transaction is reported at its begin record.
    auto torn = [&]() {
      pos = record_start;
      return Unexpected(ERR_NX_RECOVERY_EOF, out);
    };
    u8 begin[8 + 12 * RCY_MAX_FILES + 4];
    u32 computed = 0, stored = 0;
    int rc = ReadChecked(begin, RcyBeginRecordBytes(files), nullptr, computed, stored);
    if (rc < 0) return Unexpected(rc, out);
    // A torn begin record: its counts are garbage and the next record
    // cannot be found, so the usable records end here.
    if (computed != stored) return torn();
    running = computed;
    if (Ends(handler.TransactionStart(Get32(begin + 4), files), out)) return 1;
    u32 runs[RCY_MAX_FILES];
    for (u32 i = 0; i < files; ++i) {
      const u8* f = begin + 8 + 12 * i;
      runs[i] = Get32(f + 4);
      if (Ends(handler.FileTransaction(Get32(f), runs[i], Get32(f + 8)), out)) return 1;
    }
    rc = handler.TransactionStartCheckSums(computed, stored);
    if (Ends(rc, out)) return 1;
    for (u32 i = 0; i < files; ++i) {
      const u64 list_bytes = 8ull * runs[i];
      // Counts that do not fit into the file are a torn tail as well.
      if (pos + list_bytes > file_bytes) return torn();
      if (lists.size() < list_bytes) lists.resize(static_cast<size_t>(list_bytes));
      rc = Read(lists.data(), list_bytes);
      if (rc < 0) return Unexpected(rc, out);
      if (list_bytes) running = Crc(lists.data(), static_cast<u32>(list_bytes), &running);
      pos += list_bytes;
      const u64 cluster = header.cluster_size[i];
      u64 total = 0, largest = 0;
      for (u32 r = 0; r < runs[i]; ++r) {
        u64 bytes = Get32(lists.data() + 4ull * runs[i] + 4ull * r) * cluster;
        total += bytes;
        largest = std::max(largest, bytes);
      }
      if (pos + total > file_bytes) return torn();
      if (data.size() < largest) data.resize(static_cast<size_t>(largest));
      for (u32 r = 0; r < runs[i]; ++r) {
        u32 first = Get32(lists.data() + 4ull * r);
        u32 length = Get32(lists.data() + 4ull * runs[i] + 4ull * r);
        u64 bytes = length * cluster;
        rc = Read(data.data(), bytes);
        if (rc < 0) return Unexpected(rc == -326 || rc == -325 ? ERR_NX_RECOVERY_INVALID_FILE : rc, out);
        if (bytes) running = Crc(data.data(), static_cast<u32>(bytes), &running);
        pos += bytes;
        if (Ends(handler.RedoData(header.kind[i], first, length, data.data()), out)) return 1;
      }
    }
    return 0;
  }

  int Run() {
    for (;;) {
      u8 tag_bytes[4];
      int out = 0;
      int rc = Read(tag_bytes, 4);
      if (rc < 0) {
        if (Unexpected(rc, out)) return out;
        continue;
      }
      u32 tag = Get32(tag_bytes);
      u32 computed = 0, stored = 0;
      switch (tag) {
        case RCY_TAG_END_OF_FILE:
        case RCY_TAG_CLEAN_END_OF_FILE: {
          u32 low = static_cast<u32>(pos), high = static_cast<u32>(pos >> 32);
          rc = handler.OrderlyEndOfFile(low, high);
          if (rc != RCY_CONTINUE_SCAN) return Ends(rc, out) ? out : rc;
          pos = (static_cast<u64>(high) << 32) | low;
          break;
        }
        case RCY_TAG_BEGIN:
          if (Transaction(out)) return out;
          break;
        case RCY_TAG_ONE_PHASE_COMMIT:
        case RCY_TAG_INCREASING_STAMP_BIT: {
          u8 record[8];
          const bool commit = tag == RCY_TAG_ONE_PHASE_COMMIT;
          rc = ReadChecked(record, 8, commit ? &running : nullptr, computed, stored);
          if (rc < 0) {
            if (Unexpected(rc, out)) return out;
            break;
          }
          rc = commit ? handler.OnePhaseCommit(stored, computed)
                      : handler.IncreasingStampBit(stored, computed);
          if (Ends(rc, out)) return out;
          break;
        }
        case RCY_TAG_PREPARE: {
          u8 head[8];
          rc = Read(head, 8);
          u32 length = rc < 0 ? 0 : Get32(head + 4);
          if (rc == 0 && (length % 4 != 0 || pos + 12 + static_cast<u64>(length) > file_bytes)) {
            rc = ERR_NX_RECOVERY_EOF;
          }
          if (rc < 0) {
            if (Unexpected(rc, out)) return out;
            break;
          }
          std::vector<u8> record(12 + static_cast<size_t>(length));
          rc = ReadChecked(record.data(), static_cast<u32>(record.size()), &running, computed, stored);
          if (rc < 0) {
            if (Unexpected(rc, out)) return out;
            break;
          }
          if (Ends(handler.Prepare(stored, computed, length, record.data() + 8), out)) return out;
          break;
        }
        case RCY_TAG_ABORT:
        case RCY_TAG_COMMIT:
        case RCY_TAG_CONSISTENCY_POINT: {
          u8 record[12];
          rc = ReadChecked(record, 12, nullptr, computed, stored);
          if (rc < 0) {
            if (Unexpected(rc, out)) return out;
            break;
          }
          u32 number = Get32(record + 4);
          rc = tag == RCY_TAG_ABORT    ? handler.Abort(number, stored, computed)
               : tag == RCY_TAG_COMMIT ? handler.Commit(number, stored, computed)
                                       : handler.ConsistencyPoint(number, stored, computed);
          if (Ends(rc, out)) return out;
          break;
        }
        case RCY_TAG_INCREASING_STAMP: {
          u8 record[22];
          rc = ReadChecked(record, 22, nullptr, computed, stored);
          if (rc < 0) {
            if (Unexpected(rc, out)) return out;
            break;
          }
          rc = handler.IncreasingStamp(TbLoadStamp(record + 4), TbLoadStamp(record + 11), stored,
                                       computed);
          if (Ends(rc, out)) return out;
          break;
        }
        default:
          // The handler that asks to go on has moved the position.
          if (Unexpected(ERR_NX_RECOVERY_EOF, out)) return out;
          break;
      }
    }
  }
};

}  // namespace

int RcyScan(const NxRecoveryReadFunction& read, u64 start, u64 file_bytes,
            const NxRecoveryHeader& header, NxRecoveryFileHandler& handler) {
  if (header.number_of_files < 1 || header.number_of_files > RCY_MAX_FILES) {
    return ERR_NX_RECOVERY_INVALID_FILE;
  }
  Scanner scanner{read, file_bytes, header, handler, start};
  return scanner.Run();
}

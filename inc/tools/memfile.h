// MemFile: the system's common byte container, a growable contiguous heap
// buffer with a logical size and a file-like position. MemQueue adds
// first-in-first-out reading.
//
// The buffer is one piece whose size is a whole number of power-of-two
// blocks; the block size doubles while more than three blocks would be
// needed, up to 4 MB blocks, so appending reallocates about twice per
// doubling. Every allocation goes through the out-of-memory handler on
// failure. MemFileInline<N> keeps allocations of up to N bytes inside
// itself and uses the heap only beyond; the rule and the bytes are the same.
//
// Not thread-safe: an instance belongs to one thread at a time, and its
// owner serialises access.
#ifndef NX_INC_TOOLS_MEMFILE_H_
#define NX_INC_TOOLS_MEMFILE_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Memory-file results.
#define ERR_MEMF_MEMORY (-10001)        // the allocation failed
#define ERR_MEMF_OUT_OF_RANGE (-10002)  // a size beyond the allocation

// Byte-queue results.
#define ERR_MEMQ_EMPTY (-12001)           // nothing is unread
#define ERR_MEMQ_CANNOT_GROW (-12002)     // growing the queue failed
#define ERR_MEMQ_TOO_FEW_BYTES (-12003)   // fewer bytes unread than asked
#define ERR_MEMQ_READ_SHORTFALL (-12004)  // the copy out delivered fewer bytes
#define ERR_MEMQ_WRITE_SHORTFALL (-12005) // fewer bytes written than given
#define WRN_MEMQ_SHRINK_FAILED 12006      // bytes delivered, the buffer stayed larger

// Seek modes and flags.
#define NxMF_START 0
#define NxMF_CURR 1
#define NxMF_END 2
#define NxMF_FLG_DEF 0
#define NxMF_FLG_NO_POS_CHANGE 0x1000

class NX_EXPORT MemFile {
 public:
  // The granularity (a positive byte count) gives the smallest block size:
  // 2^floor(log2(granularity)). A non-zero initial size is applied with
  // SizeSet.
  explicit MemFile(int initialSize = 0, int granularity = 8);
  // Takes the other file's current block size; position 0.
  MemFile(const MemFile& other);
  // Copies the other file's bytes with this file's block sizes; position 0.
  MemFile& operator=(const MemFile& other);
  virtual ~MemFile();

  // Applies the allocation rule and sets the logical size. 0, or
  // ERR_MEMF_MEMORY after the out-of-memory handler got the byte count:
  // the buffer is unchanged then, and the logical size changes only when
  // the new size fits in it. Flags are not interpreted.
  int SizeSet(int newSize, u16 flags = 0);
  // As SizeSet when newSize exceeds the allocation; else only the logical
  // size changes.
  // Inline: records are sized this way on every read and write, nearly
  // always within the allocation.
  int SizeSetDontShrink(int newSize, u16 flags = 0) {
    if (newSize >= 0 && static_cast<size_t>(newSize) <= AllocatedBytes() && data_ != nullptr) {
      size_ = newSize;
      return 0;
    }
    return SizeSetGrowing(newSize, flags);
  }
  // The logical size without touching the allocation; ERR_MEMF_OUT_OF_RANGE
  // beyond it.
  int SetLogicalSize(int newSize) {
    if (newSize < 0 || static_cast<size_t>(newSize) > AllocatedBytes()) {
      return ERR_MEMF_OUT_OF_RANGE;
    }
    size_ = newSize;
    return 0;
  }
  // Frees everything when the allocation exceeds limit; size and position
  // become 0 in every case.
  void SetSizeZeroAndShrink(u32 limit);
  int SizeGet() const { return size_; }

  // Moves to the target (offset from the start, the current position or
  // back from the end) and returns its address. *length, the number of
  // bytes the caller wants there, is cut at the end of the contents. A
  // target at or beyond the end (or negative) with a length to access
  // answers null and a length of 0, the position unchanged.
  u8* Seek(int offset, u16 mode, u32* length, u16 flags = NxMF_FLG_DEF);
  u8* GetPtr(int offset) { return data_ + offset; }
  // As Seek from the start without moving the position.
  u8* GetPtr(int offset, u32* winlen);
  // The start of the index-th block. REQUIRES: index < blocks.
  u8* GetSegment(u32 index) { return data_ + (static_cast<size_t>(index) << shift_); }

  // Copies length bytes to offset, growing the file; length, or 0 when
  // growing failed (or bytes is null).
  int Put(const u8* bytes, int offset, int length);
  // Copies up to length bytes from offset; the number copied.
  int Get(u8* buffer, int offset, int length);
  // Copies length bytes (0: to the source's end) from the source's offset
  // to this file's position, which does not move; the number written.
  u32 Put(const MemFile* source, u32 length, u32 offset);
  // Copies length bytes from this file's position into target at offset.
  int Get(MemFile* target, u32 length, u32 offset);
  // Moves length bytes from `from` to `to` (overlap allowed), growing the
  // file first; length, or 0 when growing failed.
  int Copy(int to, int from, int length);
  // Removes length bytes at offset; the position is not adjusted.
  int Delete(u32 offset, u32 length);
  // Appends a 32-bit value (little-endian) at the position and advances it
  // by 4; result receives the resize result. Returns 4.
  int Write(u32 value, int& result);
  // Fills bytes offset .. size-1 with value.
  void InitializeWith(u8 value, int offset);
  // Swaps the contents and all state with other; nothing is copied unless
  // a side keeps its bytes inline: those move to the heap first, and
  // without memory for them nothing is exchanged (the handler was told).
  void Exchange(MemFile* other);
  // CRC-32 over offset .. offset+length-1 (0xFFFFFFFF: to the end; cut at
  // the end), continuing from *previous when given. An empty range answers
  // *previous (0 without). Leaves the position at offset.
  u32 CheckSum(u32 offset, u32 length, u32* previous) const;

  // The current allocation in bytes, the block size's log2 and the number
  // of blocks.
  size_t AllocatedBytes() const { return static_cast<size_t>(blocks_) << shift_; }
  u8 BlockShift() const { return shift_; }
  u16 Blocks() const { return blocks_; }
  u32 Position() const { return position_; }

 protected:
  // A file whose allocations of up to inlineBytes bytes use the caller's
  // buffer at inlineData, which must outlive the file and is never freed.
  MemFile(u8* inlineData, u32 inlineBytes, int initialSize, int granularity);

 private:
  // SizeSetDontShrink beyond the allocation, without one, or with a
  // negative size.
  int SizeSetGrowing(int newSize, u16 flags);
  // Moves inline contents to a heap buffer of the same allocation; false
  // without memory (the handler was told).
  bool LeaveInline();

  u8* data_ = nullptr;
  u8* inline_ = nullptr;  // not owned; null without an inline buffer
  u32 inlineBytes_ = 0;
  i32 size_ = 0;
  mutable u32 position_ = 0;  // CheckSum's walk moves it
  u16 blocks_ = 0;
  u8 shift_ = 0;
  u8 initialShift_ = 0;
};

// A MemFile with room for Bytes inside itself: a file whose allocation
// stays within it needs no heap. Copies hold their own bytes.
template <u32 Bytes>
class MemFileInline : public MemFile {
 public:
  explicit MemFileInline(int initialSize = 0, int granularity = 8)
      : MemFile(store_, Bytes, initialSize, granularity) {}
  MemFileInline(const MemFileInline& other)
      : MemFile(store_, Bytes, 0, 1 << other.BlockShift()) {
    MemFile::operator=(other);
  }
  MemFileInline& operator=(const MemFileInline& other) {
    MemFile::operator=(other);
    return *this;
  }
  ~MemFileInline() override = default;

 private:
  u8 store_[Bytes];  // filled by the base only
};

class NX_EXPORT MemQueue : public MemFile {
 public:
  // Compacting (non-zero): after each Get the unread rest moves to the
  // front and the file shrinks. Otherwise consumed bytes stay until Delete.
  explicit MemQueue(u16 compacting);
  MemQueue(const MemQueue& other);
  MemQueue& operator=(const MemQueue& other);
  ~MemQueue() override = default;

  // Appends length bytes: 0, ERR_MEMQ_CANNOT_GROW or ERR_MEMQ_WRITE_SHORTFALL.
  int Put(void* bytes, u32 length);
  // Takes length bytes: 0, ERR_MEMQ_EMPTY, ERR_MEMQ_TOO_FEW_BYTES,
  // ERR_MEMQ_READ_SHORTFALL (nothing taken), or WRN_MEMQ_SHRINK_FAILED
  // (delivered; only the buffer stayed larger).
  int Get(void* buffer, u32 length);
  // Removes the bytes from offset up to the read offset, which becomes
  // offset. REQUIRES: offset <= read offset.
  int Delete(u32 offset);

  u32 ReadOffset() const { return readOffset_; }

 private:
  u32 readOffset_ = 0;
  u16 compacting_ = 0;
};

#endif  // NX_INC_TOOLS_MEMFILE_H_

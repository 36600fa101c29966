// Records of a block file: create, rewrite, read, delete and step.
//
// A record is a byte string of any length kept behind a record header in
// whole clusters; its id is the number of its first cluster and never
// changes while the record lives. The memory-file family (BlkMf*) takes
// and returns the image in a MemFile; the buffer family (BlkC*) works on a
// caller buffer of whole clusters. Every image holds, from offset 0, the
// record header size R of reserved bytes and then the data; lengths passed
// in and handed back count those R bytes unless said otherwise.
//
// The public calls add the file's record encryption when it has one. No
// locks: callers hold the file's synchronisation (ZIRO::BeginSync). Every
// call sets the handle's last error; success also sets the sequential
// position to the record's id.
#ifndef NX_INC_INTERNAL_NXBLKREC_H_
#define NX_INC_INTERNAL_NXBLKREC_H_

#include "inc/internal/nxblk.h"
#include "inc/tools/memfile.h"

class BlkAppChecker;

// Result codes of the record calls beyond the storage codes.
#define SEC_ERR_NOT_CONTIGUOUS (-389)  // a buffer read met a record with a separate continuation
#define SEC_ERR_ID_NOT_ZERO (-390)     // create with an id other than 0
#define SEC_WRN_RECORD_SHORTER 301     // the record is shorter than the buffer
#define SEC_WRN_BUFFER_TOO_SMALL 302   // the copy was cut at the buffer's size

// Caller flag of BlkMfNew: take no clusters from the storage cluster.
#define BLK_FLAG_NO_STORAGE_CLUSTER 0x20u

// One record's header as callers see it.
class NX_EXPORT BlkRecordProperties {
 public:
  BlkRecordProperties() = default;
  BlkRecordProperties(u32 clusterIn, u32 linkIn, u32 lengthIn, u8 checkIn, u8 kindIn)
      : cluster(clusterIn), link(linkIn), length(lengthIn), check(checkIn), kind(kindIn) {}
  virtual ~BlkRecordProperties();

  u32 cluster = 0;
  u32 link = 0;
  u32 length = 0;  // data bytes
  u8 check = 0;
  u8 kind = 0;
};

// Walks the record heads of a file in cluster order. Operations in slot
// order. `blkh` is borrowed for the iterator's life.
class NX_EXPORT BlkRecordIterator : public BlkRecordProperties {
 public:
  BlkRecordIterator(blkh_t* blkh, NxTransactionContext* context, u8 kindMask);
  BlkRecordIterator(const BlkRecordIterator& other) = default;
  BlkRecordIterator& operator=(const BlkRecordIterator& other) = default;
  ~BlkRecordIterator() override;
  // The next acceptable head after the current one; -326 beyond used.
  virtual int Next();
  virtual BlkRecordIterator* Clone() const;

  u32 GetRecordLength() const;
  u32 GetNumCluster() const;
  u32 GetTailNumCluster() const;
  u32 GetTailLength() const;

  blkh_t* blkh;
  NxTransactionContext* context;
  u8 kindMask;
  u32 kindFlags;  // of the storage file
};

// Memory-file family. `flags` carries the record type bits (0x10, 0x20);
// reads with a nonzero filter and every rewrite require them to match.
NX_EXPORT int BlkMfNew(blkh_t* blkh, u32& id, u32 length, MemFile* memfile, u8 flags,
                       NxTransactionContext* context);
NX_EXPORT int BlkMfUpd(blkh_t* blkh, u32 id, u32 length, MemFile* memfile, u8 flags,
                       BlkAppChecker* checker, NxTransactionContext* context);
// Returns the record's length including the R header bytes in `length`.
NX_EXPORT int BlkMfRead(blkh_t* blkh, u32 id, u32& length, MemFile* memfile, u8 flags,
                        BlkAppChecker* checker, NxTransactionContext* context);

// A record's head held by the owner of a buffer of the record (the buffer
// family's `held`): while it stands, the head bytes at the start of that
// buffer are what the file holds. It stands while the storage file's
// written view is `view` (only this handle writes the file, no level of
// its transaction was discarded) and the handle has freed, moved or
// resized no clusters since `moves`. view 0: nothing held.
struct BlkHeldHead {
  u64 view = 0;
  u64 moves = 0;
};

// Buffer family: buffers of whole clusters (BlkCRecSize bytes). Each call
// leaves the record's head in the buffer's first bytes as the file holds
// it. `held`, when given, is set to a head held with the buffer, or to
// none. An update given what it set takes the head from the buffer while
// that stands instead of reading it back; the caller keeps the buffer's
// head bytes as they came and gives it only with the buffer of the record
// it was set for.
NX_EXPORT u32 BlkCRecSize(blkh_t* blkh, u32 dataLength);
NX_EXPORT int BlkCNew(blkh_t* blkh, u32& id, void* buffer, u32 length, u8 flags,
                      NxTransactionContext* context, BlkHeldHead* held = nullptr);
NX_EXPORT int BlkCUpd(blkh_t* blkh, u32 id, void* buffer, u32 length, u8 flags,
                      NxTransactionContext* context, BlkHeldHead* held = nullptr);
// 0, 301 when the record is shorter than the buffer, 302 when the copy was
// cut at the buffer's size; `dataLength` receives the data bytes.
NX_EXPORT int BlkCRead(blkh_t* blkh, u32 id, u32 bufferSize, void* buffer, u32& dataLength,
                       u8 flags, NxTransactionContext* context, BlkHeldHead* held = nullptr);

NX_EXPORT int BlkDelet(blkh_t* blkh, u32 id, BlkAppChecker* checker,
                       NxTransactionContext* context);
NX_EXPORT int BlkCDelet(blkh_t* blkh, u32 id, u32 length, void* buffer,
                        NxTransactionContext* context);
// Turns a record head into a free tag of length 0.
NX_EXPORT int BlkTagDelet(blkh_t* blkh, NxTransactionContext* context, u32 id);
// Spoils the stored checksum of a record so that checked reads fail.
NX_EXPORT int BlkInvalidateCrc(blkh_t* blkh, u32 id, NxTransactionContext* context);
NX_EXPORT int BlkRecordInfo(blkh_t* blkh, u32 id, BlkRecordProperties& properties,
                            NxTransactionContext* context);

// Sequential access over record heads and nodes. `kind` is the filter on
// entry (0, a record kind with type bits, or 2) and the kind found on
// return; `length` the data bytes; `position` the position on entry and
// the record found; `lastCluster` its last cluster.
NX_EXPORT int BlkStep(blkh_t* blkh, int& steps, u32 bufferSize, void* buffer, u32& length,
                      u8& kind, u32& position, u32& lastCluster, NxTransactionContext* context);
NX_EXPORT int BlkFirst(blkh_t* blkh, u32 bufferSize, void* buffer, u32& length, u8& kind,
                       u32& position, NxTransactionContext* context);
NX_EXPORT int BlkNext(blkh_t* blkh, u32 bufferSize, void* buffer, u32& length, u8& kind,
                      u32& position, NxTransactionContext* context);
NX_EXPORT int BlkPrev(blkh_t* blkh, u32 bufferSize, void* buffer, u32& length, u8& kind,
                      u32& position, NxTransactionContext* context);
NX_EXPORT int BlkLast(blkh_t* blkh, u32 bufferSize, void* buffer, u32& length, u8& kind,
                      u32& position, NxTransactionContext* context);

NX_EXPORT int BlkLowLevelNext(BlkRecordIterator* iterator);

#endif  // NX_INC_INTERNAL_NXBLKREC_H_

// ZIRO: what the kernel and the index service hold on an open block file
// (a database's data file and index files). It wraps a block file handle
// and adds the file's synchronisation, sharing of one open file by several
// objects with an open count, its own sequential position, the record type
// bits of the file, the registration of a transaction callback and the
// file-level encryption state.
//
// Thread-safe through the file's section: every record call, Status and
// the iterator's steps take it for the call; callers hold it around
// sequences of calls with BeginSync/EndSync. The section is recursive, so
// record calls made while the caller holds it enter it again.
#ifndef NX_INC_INTERNAL_NXZIRO_H_
#define NX_INC_INTERNAL_NXZIRO_H_

#include <atomic>

#include "inc/internal/nxblkfsp.h"
#include "inc/internal/nxblkrec.h"

struct BlkReadPlace;
class NxEncryption;
class NxMTObj;

// Storage kind flags of block files.
#define ZIRO_ADAMFILE 0x08u
#define ZIRO_DATAFILE 0x10u
#define ZIRO_IDXFILE 0x20u
#define ZIRO_NIXOFILE 0x40u

class NX_EXPORT ZIRO {
 public:
  // `typeBits`: 0x10 for data records, 0x20 for index records.
  explicit ZIRO(u8 typeBits);
  // Closes the file.
  ~ZIRO();
  ZIRO(const ZIRO&) = delete;
  ZIRO& operator=(const ZIRO&) = delete;

  // -301 when this object has a file already.
  int Create(const char* name, BlkCreateParam*& param, TransactionManager* manager);
  int Open(const char* name, BlkOpenParam*& param, TransactionManager* manager);
  // Attaches to the file that `other` has open (-302 when it has none,
  // -389 when it has no transaction callback registered).
  int Share(ZIRO* other, u32 kindBits, TransactionManager* manager);
  // -302 when nothing is open; the last of the sharing objects closes.
  int Close();

  void BeginSync();
  void EndSync();
  // The file's section object, or null when closed.
  NxMTObj* GetMtObj();

  // Record calls, each under the file's section. Reads, creations and
  // steps pass the type bits plus the record kind; deletes pass none.
  int Read(NxTransactionContext* ctx, u32 id, u32& length, MemFile* memfile,
           BlkAppChecker* checker);
  // `heldHead`: as BlkCRead's.
  int CRead(NxTransactionContext* ctx, u32 id, u32 bufferSize, void* buffer, u32& length,
            BlkHeldHead* heldHead = nullptr);
  int New(NxTransactionContext* ctx, u32& id, u32 length, MemFile* memfile);
  int Update(NxTransactionContext* ctx, u32 id, u32 length, MemFile* memfile,
             BlkAppChecker* checker);
  int Delete(NxTransactionContext* ctx, u32 id, BlkAppChecker* checker);
  // Steps from this object's own position, so objects sharing a file keep
  // independent cursors.
  int Step(NxTransactionContext* ctx, u32& position, int& steps, u32 bufferSize, void* buffer,
           u32& length);
  int First(NxTransactionContext* ctx, u32& position, u32 bufferSize, void* buffer, u32& length);
  // Where reads of records find their bytes in the block cache, without
  // the section (see BlkRecordReadPlace): a reader that knows the records
  // it reads next takes it once and asks ahead for each from it
  // (BlkReadPlace::PrefetchSlot a few reads ahead, PrefetchBytes nearer).
  // False without such a place. Changes nothing; callable while the file
  // is open.
  bool RecordReadPlace(BlkReadPlace& out) const;

  // 0 without a file.
  int Status(NxTransactionContext* ctx, BlkStateParam*& param);
  int StatusExtended(NxTransactionContext* ctx, BlkStateExtParam*& param);

  // Free-store maintenance; REQUIRES: the caller holds the section.
  int FSPCompress(NxTransactionContext* ctx, BlkCompressState*& state);
  int FSPMerge(NxTransactionContext* ctx, BlkMergeState*& state);
  int FSPConvert(NxTransactionContext* ctx, BlkConvertState*& state);

  NxIOCallback* SetIOCallback(NxIOCallback* callback);
  // The first call makes the file's transaction callback with `callback`
  // as its next; later calls set its second callback.
  int SetCallback(TransactionCallback* callback);
  void RemoveCallbackReferenceTo(void* object);
  TransactionManager* GetTransactionManager();
  int FreeParam(BlkParam*& param);

  NxEncryption* GetEncryption();
  void SetEncryption(NxEncryption* encryption);
  int IsEncrypted();
  // Written with the header at the next commit or close.
  void SetEncrypted(int on);
  u32 GetLastRecodedSecId();
  void SetLastRecodedSecId(u32 id);

  static int IsNIXOFile(const char* name);
  static int TestNIXOHeader(const char* name, u32& kind);

  // The handle, for the block-file calls that take one (analysis, status).
  blkh_t* GetHandle() { return blkh; }
  u32 KindFlags() const { return kindFlags; }
  u8 TypeBits() const { return typeBits; }
  // How often BeginSync found the section held already.
  u32 Contention() const { return contention.load(std::memory_order_relaxed); }

 private:
  void Adopt(u32 kind);

  blkh_t* blkh = nullptr;
  u32 kindFlags = 0;
  u32 seqPos = 0;
  BlkTransactionCallback* callback = nullptr;  // owned by the storage file
  u32 mode = 0;
  u8 typeBits = 0;
  u8 requestedTypeBits = 0;
  TransactionManager* manager = nullptr;
  // Depth of BeginSync calls of the owning thread; written under the section.
  std::atomic<u32> held{0};
  std::atomic<u32> contention{0};
};

// Iterates the record heads of a ZIRO's file, one step under its section.
// Operations in slot order.
class NX_EXPORT ZIROIterator : public BlkRecordIterator {
 public:
  ZIROIterator(NxTransactionContext* ctx, ZIRO* adam, u8 kindMask);
  ~ZIROIterator() override;
  int Next() override;
  BlkRecordIterator* Clone() const override;

  ZIRO* adam;
};

#endif  // NX_INC_INTERNAL_NXZIRO_H_

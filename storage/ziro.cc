// ZIRO: the shared, synchronised block-file object.
#include "inc/internal/nxziro.h"

#include "inc/internal/nxsecerr.h"
#include "inc/nxsynch.h"
#include "storage/blk_handle.h"
#include "storage/blk_record.h"
#include "storage/read_place.h"

namespace {

// Holds a handle's section for a scope (nothing without a handle).
class SectionGuard {
 public:
  explicit SectionGuard(blkh_t* h) : h_(h) {
    if (h_ != nullptr) h_->section.BeginCriticalSection();
  }
  ~SectionGuard() {
    if (h_ != nullptr) h_->section.EndCriticalSection();
  }
  // A copy would leave the section a second time for a single entry.
  SectionGuard(const SectionGuard&) = delete;
  SectionGuard& operator=(const SectionGuard&) = delete;

 private:
  blkh_t* h_;
};

}  // namespace

// The requested bits are kept apart from typeBits because Adopt and Share set the latter to 0 for
// files without ZIRO_NIXOFILE; a later open on the same object can then still apply them.
ZIRO::ZIRO(u8 typeBitsIn)
    : typeBits(typeBitsIn & BLK_KIND_TYPE_BITS), requestedTypeBits(typeBitsIn & BLK_KIND_TYPE_BITS) {}

ZIRO::~ZIRO() {
  if (blkh != nullptr) {
    // Nothing is left to report the close's result to.
    (void)Close();
  }
}

// Runs once Create or Open has filled blkh. The count starts at 1 for this object; Share adds one
// for each further object on the handle.
void ZIRO::Adopt(u32 kind) {
  kindFlags = kind;
  typeBits = (kind & ZIRO_NIXOFILE) != 0 ? requestedTypeBits : 0;
  seqPos = 0;
  blkh->openCount = 1;
}

int ZIRO::Create(const char* name, BlkCreateParam*& param, TransactionManager* managerIn) {
  if (blkh != nullptr) return SEC_ERR_FILE_EXISTS;
  u32 callerFlags = param != nullptr ? param->kindFlags : 0;
  // The extra flag is meant for BlkGen alone. It is taken out again right after the call, before
  // any return, so the caller's parameter block keeps its own flags. If the caller passed null and
  // BlkGen supplied a block, that block's flags become 0.
  if (param != nullptr) param->kindFlags |= ZIRO_ADAMFILE;
  int rc = BlkGen(blkh, name, param, managerIn);
  if (param != nullptr) param->kindFlags = callerFlags;
  // On each of these results Adopt is skipped, so mode, flags and position are not set for a new
  // file.
  if (rc < 0 || rc == BLK_WRN_PARAM_ALLOCATED || blkh == nullptr) return rc;
  mode = param->mode;
  manager = managerIn;
  // The flag is added again here because param no longer carries it.
  Adopt(callerFlags | ZIRO_ADAMFILE);
  return rc;
}

int ZIRO::Open(const char* name, BlkOpenParam*& param, TransactionManager* managerIn) {
  if (blkh != nullptr) return SEC_ERR_FILE_EXISTS;
  int rc = BlkOpen(blkh, name, param, managerIn);
  if (rc < 0 || rc == BLK_WRN_PARAM_ALLOCATED || blkh == nullptr) return rc;
  // The mode comes from the opened handle, whereas Create takes it from param.
  mode = BlkGetMode(blkh);
  manager = managerIn;
  Adopt(param->kindFlags);
  return rc;
}

// Attaches this object to a handle another one has open. Both then use one section and one open
// count, but each keeps its own sequential position. The other object needs a callback first, so
// SetCallback has to precede sharing.
int ZIRO::Share(ZIRO* other, u32 kindBits, TransactionManager* managerIn) {
  if (other == nullptr || other->blkh == nullptr) return SEC_ERR_NO_FILE;
  if (blkh != nullptr) return SEC_ERR_FILE_EXISTS;
  blkh_t* h = other->blkh;
  SectionGuard guard(h);
  if (h->openCount == 0 || other->callback == nullptr) return SEC_ERR_NOT_CONTIGUOUS;
  blkh = h;
  mode = other->mode;
  // The added bits go to the other object as well, so both carry the same flags afterwards.
  other->kindFlags |= kindBits;
  kindFlags = other->kindFlags;
  typeBits = (kindFlags & ZIRO_NIXOFILE) != 0 ? requestedTypeBits : 0;
  ++h->openCount;
  callback = other->callback;
  manager = managerIn != nullptr ? managerIn : other->manager;
  seqPos = 0;
  return 0;
}

int ZIRO::Close() {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  blkh_t* h = blkh;
  // Cleared before the count drops, so this object is closed whatever BlkClose returns, and a
  // second Close gets SEC_ERR_NO_FILE.
  blkh = nullptr;
  callback = nullptr;
  int rc = 0;
  // Just the last user closes the file and sees that result; earlier ones get 0.
  if (h->DecOpenCountAndTestIsLast()) rc = BlkClose(h);
  return rc;
}

void ZIRO::BeginSync() {
  if (blkh == nullptr) return;
  // Held by another thread when the mark was set and is clear once this
  // thread got in; a thread entering again finds its own depth. Both
  // counters change only inside the section: a plain load and store do.
  const bool wasHeld = held.load(std::memory_order_relaxed) != 0;
  blkh->section.BeginCriticalSection();
  const u32 depth = held.load(std::memory_order_relaxed);
  // If X holds at depth 1 and Y waits, Y saw 1 before and finds 0 inside: one contention. If X
  // enters again it finds 1 and nothing is counted. SectionGuard leaves held alone, so a wait
  // behind it alone does not count.
  if (wasHeld && depth == 0) {
    contention.store(contention.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  held.store(depth + 1, std::memory_order_relaxed);
}

// Pairs with BeginSync on the same thread. The file must stay open in between, since the section
// is reached through blkh. The depth drops while the section is still held.
void ZIRO::EndSync() {
  if (blkh == nullptr) return;
  held.store(held.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  blkh->section.EndCriticalSection();
}

NxMTObj* ZIRO::GetMtObj() { return blkh != nullptr ? &blkh->section : nullptr; }

int ZIRO::Read(NxTransactionContext* ctx, u32 id, u32& length, MemFile* memfile,
               BlkAppChecker* checker) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  SectionGuard guard(blkh);
  // With typeBits at 0 the kind is the record flag alone; CRead, New and Update build it the same
  // way.
  return BlkMfRead(blkh, id, length, memfile, typeBits | BLK_KIND_RECORD, checker, ctx);
}

bool ZIRO::RecordReadPlace(BlkReadPlace& out) const {
  return blkh != nullptr && BlkRecordReadPlace(blkh, out);
}

int ZIRO::CRead(NxTransactionContext* ctx, u32 id, u32 bufferSize, void* buffer, u32& length,
                BlkHeldHead* heldHead) {
  // Reset ahead of the open check, so the caller finds no stale head on an early return.
  if (heldHead != nullptr) *heldHead = BlkHeldHead();
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  SectionGuard guard(blkh);
  return BlkCRead(blkh, id, bufferSize, buffer, length, typeBits | BLK_KIND_RECORD, ctx, heldHead);
}

int ZIRO::New(NxTransactionContext* ctx, u32& id, u32 length, MemFile* memfile) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  SectionGuard guard(blkh);
  return BlkMfNew(blkh, id, length, memfile, typeBits | BLK_KIND_RECORD, ctx);
}

int ZIRO::Update(NxTransactionContext* ctx, u32 id, u32 length, MemFile* memfile,
                 BlkAppChecker* checker) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  SectionGuard guard(blkh);
  return BlkMfUpd(blkh, id, length, memfile, typeBits | BLK_KIND_RECORD, checker, ctx);
}

int ZIRO::Delete(NxTransactionContext* ctx, u32 id, BlkAppChecker* checker) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  SectionGuard guard(blkh);
  return BlkDelet(blkh, id, checker, ctx);
}

int ZIRO::Step(NxTransactionContext* ctx, u32& position, int& steps, u32 bufferSize,
               void* buffer, u32& length) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  SectionGuard guard(blkh);
  // The handle has one position for all objects sharing it, so this object's own is put in before
  // the step and fetched back after it, all inside the section. Two objects at 100 and 500 can
  // thus step in turn without disturbing each other.
  BlkSetSeqPos(blkh, seqPos);
  u8 kind = typeBits | BLK_KIND_RECORD;
  u32 last = 0;
  int rc = BlkStep(blkh, steps, bufferSize, buffer, length, kind, position, last, ctx);
  seqPos = BlkGetSeqPos(blkh);
  // Overrides whatever BlkStep left in position, on failure too.
  position = seqPos;
  return rc;
}

int ZIRO::First(NxTransactionContext* ctx, u32& position, u32 bufferSize, void* buffer,
                u32& length) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  SectionGuard guard(blkh);
  u8 kind = typeBits | BLK_KIND_RECORD;
  int rc = BlkFirst(blkh, bufferSize, buffer, length, kind, position, ctx);
  // No position is loaded beforehand, unlike in Step; the one reached is saved so that Step goes
  // on from it.
  seqPos = BlkGetSeqPos(blkh);
  position = seqPos;
  return rc;
}

int ZIRO::Status(NxTransactionContext* ctx, BlkStateParam*& param) {
  // Without a file this answers 0 and leaves param alone, so 0 does not prove that a file is open.
  if (blkh == nullptr) return 0;
  SectionGuard guard(blkh);
  return BlkStatus(blkh, param, ctx);
}

int ZIRO::StatusExtended(NxTransactionContext* ctx, BlkStateExtParam*& param) {
  if (blkh == nullptr) return 0;
  SectionGuard guard(blkh);
  return BlkStatusExtended(blkh, param, ctx);
}

// Neither this nor FSPMerge and FSPConvert enters the section here; a caller wanting it held
// throughout brackets the call with BeginSync and EndSync.
int ZIRO::FSPCompress(NxTransactionContext* ctx, BlkCompressState*& state) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  return BlkCompress(blkh, state, ctx);
}

int ZIRO::FSPMerge(NxTransactionContext* ctx, BlkMergeState*& state) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  return BlkMerge(blkh, state, ctx);
}

int ZIRO::FSPConvert(NxTransactionContext* ctx, BlkConvertState*& state) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  return BlkConvert(blkh, state, ctx);
}

NxIOCallback* ZIRO::SetIOCallback(NxIOCallback* ioCallback) {
  if (blkh == nullptr) return nullptr;
  return BlkSetIOCallback(blkh, ioCallback);
}

int ZIRO::SetCallback(TransactionCallback* next) {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  // The current callback goes in and the returned one is kept, which is what Share later hands on.
  callback = BlkSetCallback(blkh, next, callback);
  return 0;
}

void ZIRO::RemoveCallbackReferenceTo(void* object) {
  if (blkh == nullptr) return;
  // Asks the handle rather than this object's callback field, so it also reaches one installed
  // through another object sharing the file.
  TransactionCallback* installed = blkh->tbh->GetCallback();
  if (installed != nullptr) installed->RemoveReferenceTo(object);
}

TransactionManager* ZIRO::GetTransactionManager() {
  return blkh != nullptr ? BlkTransactionManager(blkh) : nullptr;
}

// Has no open check, so a block allocated by an Open that left no handle can still be passed on
// for release.
int ZIRO::FreeParam(BlkParam*& param) { return BlkFreeParam(blkh, param); }

NxEncryption* ZIRO::GetEncryption() { return blkh != nullptr ? blkh->encryption : nullptr; }

// The pointer sits on the handle, so objects sharing the file see the change too. The encrypted
// flag is separate and is not touched.
void ZIRO::SetEncryption(NxEncryption* encryption) {
  if (blkh != nullptr) blkh->encryption = encryption;
}

int ZIRO::IsEncrypted() {
  return blkh != nullptr && (blkh->flags & BLK_FLAG_ENCRYPTED) != 0 ? 1 : 0;
}

void ZIRO::SetEncrypted(int on) {
  if (blkh == nullptr) return;
  SectionGuard guard(blkh);
  if (on != 0) {
    blkh->flags |= BLK_FLAG_ENCRYPTED;
  } else {
    blkh->flags &= ~BLK_FLAG_ENCRYPTED;
  }
  // Marked within the same section as the flag change. Only the flag is altered here; no record is
  // converted.
  blkh->MarkHeaderChanged();
}

u32 ZIRO::GetLastRecodedSecId() { return blkh != nullptr ? blkh->lastReencoded : 0; }

void ZIRO::SetLastRecodedSecId(u32 id) {
  if (blkh == nullptr) return;
  SectionGuard guard(blkh);
  blkh->lastReencoded = id;
  blkh->MarkHeaderChanged();
}

int ZIRO::IsNIXOFile(const char* name) {
  u32 kind = 0;
  // A failed test counts as 0, the same as another kind of file; TestNIXOHeader passes the code
  // through for callers who must tell them apart.
  return BlkIsNIXOFile(name, kind) >= 0 && (kind & ZIRO_ADAMFILE) != 0 ? 1 : 0;
}

int ZIRO::TestNIXOHeader(const char* name, u32& kind) { return BlkIsNIXOFile(name, kind); }

// adamIn must not be null. The handle is fetched once, here, so the iterator does not follow a
// later reopening of adamIn.
ZIROIterator::ZIROIterator(NxTransactionContext* ctx, ZIRO* adamIn, u8 kindMaskIn)
    : BlkRecordIterator(adamIn->GetHandle(), ctx, kindMaskIn), adam(adamIn) {}

ZIROIterator::~ZIROIterator() = default;

int ZIROIterator::Next() {
  if (blkh == nullptr) return SEC_ERR_NO_FILE;
  // Held for one step only, so other threads may change the file between two calls.
  SectionGuard guard(blkh);
  return BlkLowLevelNext(this);
}

// Allocated with new; releasing the copy falls to the caller.
BlkRecordIterator* ZIROIterator::Clone() const { return new ZIROIterator(*this); }

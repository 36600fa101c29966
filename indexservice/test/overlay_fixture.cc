/*
 * Wraps one index file and its transaction manager so that a test can create, close and reopen it
 * and change or read its entries through a context. Create or Open has to succeed before an index
 * is made or opened, and the position this yields names the index in the later calls. Integer keys
 * and running numbers are turned into stored bytes on the way in and back into an Entry on the way
 * out. Calls return the index service's codes unchanged, except that Walk turns the expected end
 * of the index into 0.
 */
#include "indexservice/test/overlay_fixture.h"

#include <cstring>

#include "inc/internal/nxbks.h"
#include "indexservice/filemgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/test/index_file.h"

namespace overlay_test {

OverlayFile::OverlayFile(std::string pathIn, bool withThreads) : path(std::move(pathIn)) {
  if (withThreads) {
    threads = std::make_unique<NxThreadMgr>(&base, NxTHREADMGR_ALL_CS);
    base.SetThreadMgr(threads.get());
  }
  manager = std::make_unique<FileTransactionManager>();
  manager->RecoveryFileNameEx(path.c_str(), 1, 1, nullptr);
  tdoz = std::make_unique<TransactionDOZ>(&base, nullptr);
}

OverlayFile::~OverlayFile() {
  // The file manager goes first, while the transaction manager and thread manager it was given
  // still exist; only then does the handle drop its pointer to the thread manager, which is
  // destroyed after this body.
  tdoz.reset();
  base.SetThreadMgr(nullptr);
}

int OverlayFile::Create(u32 clusterSize) {
  BlkCreateParam* param = new BlkCreateParam();
  param->mode = MODE_RW;
  param->format = 1;
  param->clusterSize = clusterSize;
  param->indexFormatVersion = kIdxFormatVersion;
  int rc = tdoz->Create(path.c_str(), param, &tm, manager.get(), nullptr);
  BlkParam* freed = param;
  // Released before rc is checked, so a failed create does not leak the parameter block.
  BlkFreeParam(nullptr, freed);
  if (rc < 0) return rc;
  rc = tdoz->SetCallback(nullptr);
  if (rc < 0) return rc;
  return manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326);
}

int OverlayFile::Open() {
  BlkOpenParam* param = new BlkOpenParam();
  param->mode = MODE_RW;
  u16 count = 0;
  int rc = tdoz->Open(path.c_str(), param, &count, &tm, manager.get(), nullptr);
  BlkParam* freed = param;
  BlkFreeParam(nullptr, freed);
  if (rc < 0) return rc;
  return tdoz->SetCallback(nullptr);
}

void OverlayFile::Close() {
  tdoz->Close();
  // A new manager for the next open, as a new process would have.
  manager = std::make_unique<FileTransactionManager>();
  // The new manager knows no recovery file yet, so the name is set again as in the constructor,
  // before Open hands the manager over.
  manager->RecoveryFileNameEx(path.c_str(), 1, 1, nullptr);
}

int OverlayFile::MakeIndex(const char* name, i16& position, u8 flags, u16 nodeSize, u16 dupNodeSize) {
  const membdsc_t member = index_test::IntegerMember();
  return tdoz->ImCreate(&plain, name, nodeSize, dupNodeSize, flags, 14, 1, &member, &position, 11);
}

int OverlayFile::OpenIndex(const char* name, i16& position) {
  u16 members = 0;
  return tdoz->ImOpen(&plain, 0, name, members, nullptr, &position, 11);
}

std::vector<u8> OverlayFile::Key(i32 v) { return index_test::IntegerKey(tm, v); }

i32 OverlayFile::KeyValue(const u8* key) { return index_test::IntegerKeyValue(tm, key); }

// Null when the cursor cannot be created; otherwise the caller gives it back through Free.
transaction_cru_t* OverlayFile::Cursor(NxTransactionContext* ctx, i16 index) {
  transaction_cru_t* cursor = nullptr;
  NxTransactionResource* resource = ctx != nullptr ? ctx->cast2NxTransactionResource() : nullptr;
  return tdoz->CruCreate(resource, &cursor, index) == 0 ? cursor : nullptr;
}

int OverlayFile::Insert(NxTransactionContext* ctx, i16 index, i32 key, u64 datum, transaction_cru_t* cursor) {
  const std::vector<u8> k = Key(key);
  const Datum d = D(datum);
  return tdoz->Insert(ctx, index, cursor, 4, k.data(), 14, d.data());
}

int OverlayFile::Remove(NxTransactionContext* ctx, i16 index, i32 key, u64 datum) {
  transaction_cru_t* cursor = Cursor(ctx, index);
  const std::vector<u8> k = Key(key);
  Datum d = D(datum);
  u8 length = 14;
  // Mode 2 deletes the entry that matches both key and datum, so among duplicates of a key only
  // this datum goes.
  const int rc = tdoz->_SearchData(ctx, index, cursor, 4, k.data(), &length, d.data(), 2, 0, 0);
  Free(cursor);
  return rc;
}

int OverlayFile::Find(NxTransactionContext* ctx, i16 index, i32 key, u64 datum, transaction_cru_t* cursor) {
  const std::vector<u8> k = Key(key);
  Datum d = D(datum);
  u8 length = 14;
  return tdoz->_SearchData(ctx, index, cursor, 4, k.data(), &length, d.data(), 1, 0, 0);
}

Entry EntryOf(OverlayFile& file, const u8* key, const u8* datum) {
  return {file.KeyValue(key), RunningNumber(datum)};
}

Entries OverlayFile::Walk(NxTransactionContext* ctx, i16 index, int& rc, bool backwards) {
  Entries all;
  transaction_cru_t* cursor = Cursor(ctx, index);
  u8 key[kIdxFieldBytes];
  u8 datum[kIdxFieldBytes];
  u8 keyLength = 0, dataLength = 0;
  rc = backwards ? tdoz->Last(ctx, index, cursor, &keyLength, key, &dataLength, datum)
                 : tdoz->First(ctx, index, cursor, &keyLength, key, &dataLength, datum);
  while (rc == 0) {
    all.push_back(EntryOf(*this, key, datum));
    i16 one = backwards ? -1 : 1;
    rc = tdoz->Step(ctx, cursor, IM_STEP_DATA, one, &keyLength, key, &dataLength, datum);
    // Bounds a walk whose links run in a circle: the 100001st entry sets an error and ends the
    // loop.
    if (all.size() > 100000) rc = -1;
  }
  // Only the end that lies in the walk's direction counts as success; any other code reaches the
  // caller with the entries gathered so far.
  if (rc == (backwards ? IDX_CURSOR_BEFORE_FIRST : IDX_CURSOR_BEHIND_LAST)) rc = 0;
  Free(cursor);
  return all;
}

}  // namespace overlay_test

// The index service's file manager over a real index file with a file
// transaction manager, a database handle that names the type manager and
// the thread manager, and transaction resources whose form, level and model
// a test sets. Keys are one 4-byte integer member, data 14-byte stored
// references (dup_fixture's D) whose running number a test reads back.
#ifndef NX_INDEXSERVICE_TEST_OVERLAY_FIXTURE_H_
#define NX_INDEXSERVICE_TEST_OVERLAY_FIXTURE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/transaction_doz.h"
#include "indexservice/test/dup_fixture.h"
#include "storage/file_transaction.h"

namespace overlay_test {

using dup_test::D;
using dup_test::Datum;
using dup_test::RunningNumber;

// A database handle that answers its type manager.
class FakeBase : public NxBase {
 public:
  explicit FakeBase(NxTypeMgr* typeMgr) : typeMgr_(typeMgr) {}
  NxTypeMgr* GetTypeMgr() const override { return typeMgr_; }

 private:
  NxTypeMgr* typeMgr_;
};

// A resource of the shadow (1) or batch (0) form at a level the test sets.
class FakeResource : public NxTransactionResource {
 public:
  explicit FakeResource(u16 shadow = 1) { shadow_ = shadow; }
  void SetLevel(int level) { level_ = level; }
  int Clean() override { return 0; }
  int RegisterIndexService(NxIndexService*) override {
    ++registrations;
    return 0;
  }
  int _Begin() override { return 0; }
  int _Prepare2Commit() override { return 0; }
  int _Commit() override { return 0; }
  int _Abort() override { return 0; }
  int _CheckPoint() override { return 0; }
  int registrations = 0;
};

// One entry as a walk sees it: key and running number of the datum.
using Entry = std::pair<i32, u64>;
using Entries = std::vector<Entry>;

class OverlayFile {
 public:
  // threads: the handle gets a thread manager of concurrency level 9.
  explicit OverlayFile(std::string path, bool threads = false);
  ~OverlayFile();
  OverlayFile(const OverlayFile&) = delete;
  OverlayFile& operator=(const OverlayFile&) = delete;

  int Create(u32 clusterSize = 512);
  int Open();
  void Close();
  // An index over one integer member with 14-byte data.
  int MakeIndex(const char* name, i16& position, u8 flags, u16 nodeSize = 400, u16 dupNodeSize = 13 + 3 * 14);
  int OpenIndex(const char* name, i16& position);

  std::vector<u8> Key(i32 v);
  i32 KeyValue(const u8* key);

  // Changes and reads in the context's view.
  int Insert(NxTransactionContext* ctx, i16 index, i32 key, u64 datum, transaction_cru_t* cursor = nullptr);
  // A deleting search (mode 2).
  int Remove(NxTransactionContext* ctx, i16 index, i32 key, u64 datum);
  // An exact search (mode 1) with the cursor left on the entry.
  int Find(NxTransactionContext* ctx, i16 index, i32 key, u64 datum, transaction_cru_t* cursor);
  // Every entry forwards (or backwards) by single steps; rc gets the
  // walk's first error.
  Entries Walk(NxTransactionContext* ctx, i16 index, int& rc, bool backwards = false);
  int Count(NxTransactionContext* ctx, i16 index) { return tdoz->NumberOfEntries(ctx, index); }
  // A cursor of the context's resource (null for a plain context).
  transaction_cru_t* Cursor(NxTransactionContext* ctx, i16 index);
  void Free(transaction_cru_t* cursor) { (void)tdoz->CruDelete(&cursor); }

  std::string path;
  NxTypeMgr tm{NxRECENT_TMGR_VERSION};
  FakeBase base{&tm};
  std::unique_ptr<NxThreadMgr> threads;
  NxTransactionContext plain;  // outside every transaction
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<TransactionDOZ> tdoz;
};

// The entry a cursor operation delivered.
Entry EntryOf(OverlayFile& file, const u8* key, const u8* datum);

}  // namespace overlay_test

#endif  // NX_INDEXSERVICE_TEST_OVERLAY_FIXTURE_H_

// An index file opened through its multi-index manager, with a file
// transaction manager and recovery (or without either), a transaction
// context of its own and helpers for keys of one 4-byte integer member and
// 14-byte stored references as data (dup_fixture's D).
#ifndef NX_INDEXSERVICE_TEST_INDEX_FILE_H_
#define NX_INDEXSERVICE_TEST_INDEX_FILE_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxsynch.h"
#include "inc/nxtypmgr.h"
#include "indexservice/doz.h"
#include "indexservice/im.h"
#include "indexservice/test/dup_fixture.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"

namespace index_test {

using dup_test::D;
using dup_test::Datum;
using dup_test::RunningNumber;

// The fault-injecting file table for a scope; the real table comes back
// however the scope ends.
struct FaultTableScope {
  FaultTableScope() { bksSetFileTable(&fault); }
  ~FaultTableScope() { bksSetFileTable(nullptr); }
  FaultTableScope(const FaultTableScope&) = delete;
  FaultTableScope& operator=(const FaultTableScope&) = delete;
  NxFaultFileTable fault;
};

// A key with its data in index order, as a walk or a model sees it.
using Contents = std::map<i32, std::vector<u64>>;

// The description of the one integer member, and its keys in the stored
// form.
membdsc_t IntegerMember();
std::vector<u8> IntegerKey(NxTypeMgr& tm, i32 v);
i32 IntegerKeyValue(NxTypeMgr& tm, const u8* key);

class IndexFile {
 public:
  // recovery: the file joins a file transaction manager with recovery.
  IndexFile(std::string path, bool recovery = true);
  ~IndexFile();
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  // Creates the file (cluster size in bytes) with the DOZ's callback.
  int Create(u32 clusterSize = 512);
  // Opens it; a replay's warning stays in openResult.
  int Open(u32 mode = MODE_RW);
  void Close();

  int Begin(int push = 0) { return manager->Begin(ctx, push, 1); }
  int Commit(int pop = 0) { return manager->Commit(ctx, pop, 1); }
  int Abort(int pop = 0) { return manager->Abort(ctx, pop, 1); }

  // An index over one 4-byte integer member; position out, result back.
  int MakeIndex(const char* name, i16& position, u8 flags = IDX_FLAG_DUPLICATES, u16 nodeSize = 400,
                u16 dupNodeSize = 13 + 3 * 14);
  int OpenIndex(const char* name, i16& position);

  std::vector<u8> Key(i32 v);
  i32 KeyValue(const u8* key);
  int Insert(i16 position, i32 key, const Datum& datum, mimcru_t* cursor = nullptr);
  // Inserts the keys with their data (running numbers for D) in their
  // order as one run; done gets the entries inserted. A given cursor keeps
  // its place for the next run (as a commit's kept run cursor does); without
  // one the run makes its own.
  int InsertRun(i16 position, const std::vector<std::pair<i32, u64>>& entries, size_t& done,
                mimcru_t* cursor = nullptr);
  // Removes one datum of a key by a deleting search.
  int Remove(i16 position, i32 key, const Datum& datum);
  // Every key with its data, by stepping through all data (mode 0); rc
  // gets the walk's first error.
  Contents Walk(i16 position, int& rc);
  // The three counts.
  std::vector<u32> Counts(i16 position);
  // The content of a record behind the node offset, read through the
  // file.
  std::vector<u8> Record(u32 record);

  std::string path;
  NxTypeMgr tm{NxRECENT_TMGR_VERSION};
  NxTransactionContext plainContext;
  NxTransactionContext* ctx = &plainContext;  // the context of every call
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<DOZ> doz;
  int openResult = 0;
};

}  // namespace index_test

#endif  // NX_INDEXSERVICE_TEST_INDEX_FILE_H_

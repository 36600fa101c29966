// A real index file with an index that allows duplicates, its node cache,
// a tree manager and a duplicate manager, for the duplicate tests. With
// recovery the file joins the storage transactions of a file transaction
// manager, and a test callback does the index side of the commit work:
// the node cache is flushed before a commit, published after it and
// restored after an abort.
//
// Data are 14-byte stored references whose running number (bytes 4 to 9)
// orders them; bytes 0 to 3 carry noise that must not count.
#ifndef NX_INDEXSERVICE_TEST_DUP_FIXTURE_H_
#define NX_INDEXSERVICE_TEST_DUP_FIXTURE_H_

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxtypmgr.h"
#include "indexservice/dupnode.h"
#include "indexservice/filemgm.h"
#include "indexservice/idm.h"
#include "indexservice/idm_tree.h"
#include "indexservice/idxmgm.h"
#include "indexservice/tm.h"
#include "storage/file_transaction.h"

namespace dup_test {

using Datum = std::array<u8, 14>;

// Running number n; the noise bytes differ for every call of one n.
Datum D(u64 n, u8 noise = 0);
u64 RunningNumber(const void* datum);

// Flush before commit, publish after it, restore after an abort.
class CommitWork : public TransactionCallback {
 public:
  int StartCommitting(NxTransactionContext* context, int resultSoFar) override;
  int Committed(NxTransactionContext* context) override;
  int Aborted(NxTransactionContext* context) override;
  idxmgm_t* index = nullptr;  // borrowed; cleared before the index goes
  int commits = 0;
};

struct Settings {
  u16 dupNodeSize = 13 + 3 * 14;  // three data a node
  u16 nodeSize = 200;
  u8 flags = IDX_FLAG_DUPLICATES;
  u16 convert = 0;
  u32 cacheCount = 11;
  bool recovery = true;
  u32 root = 0;  // the index tree's root when an existing file is opened
};

// One open index file. REQUIRES: every change runs in a storage
// transaction when recovery is on (Begin/Commit below).
class DupIndex {
 public:
  // Creates or opens `name`; openResult holds the open's result.
  DupIndex(const std::string& name, bool create, const Settings& settings, TransactionManager* own = nullptr);
  ~DupIndex();
  DupIndex(const DupIndex&) = delete;
  DupIndex& operator=(const DupIndex&) = delete;

  int Begin();
  int Commit();
  int Abort();

  // Key operations through the tree manager and the duplicate manager,
  // as the index tree does them: the entry is written back on 1403.
  int Add(i32 key, const Datum& datum);
  int Remove(i32 key, const Datum& datum);
  // The key's data field; false when the key is missing.
  bool Field(i32 key, u8& length, u8* field);
  // Every datum of the key in order, by a seek walk; rc gets the walk's
  // first error.
  std::vector<u64> Walk(i32 key, int& rc);
  // Every key with its data, in order.
  std::map<i32, std::vector<u64>> All(int& rc);
  // The list's or tree's structure is sound: order, links, the head's
  // shortcut, counts; "" when it is.
  std::string CheckField(u8 length, const u8* field);

  std::vector<u8> Key(i32 v);
  // The records of every node of the index: the key tree's and those of
  // every duplicate list and tree.
  // Second: a duplicate node.
  std::vector<std::pair<u32, bool>> NodeRecords();
  // How many of the records still read as a node of their kind.
  int Readable(const std::vector<std::pair<u32, bool>>& records);

  Settings settings;
  NxTypeMgr tm{NxRECENT_TMGR_VERSION};
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<filemgm_t> file;
  std::unique_ptr<idxmgm_t> index;
  std::unique_ptr<TM> tree;
  IDM idm;
  CommitWork* work = nullptr;  // owned by the block file
  NxTransactionContext* ctx;
  int openResult = 0;
  int fileResult = 0;  // the block file's open: WRN_NX_RECOVERY_EXECUTED after a replay
};

}  // namespace dup_test

#endif  // NX_INDEXSERVICE_TEST_DUP_FIXTURE_H_

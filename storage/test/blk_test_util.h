// Helpers of the block file tests: a block file over memory or over real
// storage files (with or without a file transaction manager and recovery),
// records placed by hand, and a full consistency check of the allocation
// state.
#ifndef NX_STORAGE_TEST_BLK_TEST_UTIL_H_
#define NX_STORAGE_TEST_BLK_TEST_UTIL_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "inc/internal/nxbinlog.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxevent.h"
#include "storage/blk_handle.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/mem_block_storage.h"
#include "storage/test/storage_test_util.h"

// What a block-file test runs over.
enum class BlkBackend {
  kMemory,             // memory files without a transaction manager
  kMemoryWithManager,  // memory files with the one-level memory manager
  kFiles,              // storage files without a transaction manager
  kFilesWithManager,   // storage files with a file transaction manager
  kFilesWithRecovery,  // ... and recovery enabled
};
const char* BlkBackendName(BlkBackend backend);
// For parameterized suites: a readable test name per backend.
struct BlkBackendParamName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return BlkBackendName(info.param);
  }
};
bool BlkBackendIsMemory(BlkBackend backend);
// Every backend without a manager or with one that is not used; the
// backends with a transaction manager.
std::vector<BlkBackend> BlkStorageBackends();
std::vector<BlkBackend> BlkTransactionBackends();

// Collects the texts and codes dispatched to it and answers Information
// with a fixed answer.
class RecordingIOCallback : public NxIOCallback {
 public:
  void Dispatch(NxEvent* event) override {
    texts.push_back(event->GetMessageText());
    auto* message = dynamic_cast<NxTextMessageEvent*>(event);
    codes.push_back(message != nullptr ? message->GetLoggable()->GetErrorCode() : 1);
  }
  int Information(int code, const char* text, const char*) override {
    informed.push_back(std::string(text) + " " + std::to_string(code));
    return answer;
  }
  std::vector<std::string> texts;
  std::vector<int> codes;
  std::vector<std::string> informed;
  int answer = 0;
};

// What the free store holds, read by walking it.
struct FreeStoreContents {
  std::map<u32, u32> entries;  // cluster -> size
  std::map<u32, u32> listedIn; // cluster -> node listing it
  std::vector<u32> nodes;      // every node, spare and index nodes included
  int duplicates = 0;          // entries listed twice
};
int ReadFreeStore(blkh_t* h, FreeStoreContents& out, NxTransactionContext* context = nullptr);

// A block file with records placed by hand. Over storage files it lives
// in a temporary folder below the fault-injecting file table; a backend
// with a manager owns it (a reopen after a crash makes a new one, as a new
// process would).
class BlkFileFixture {
 public:
  explicit BlkFileFixture(u32 clusterSize = 64, u32 version = 7,
                          TransactionManager* manager = nullptr, u32 initialUnits = 10,
                          BlkBackend backend = BlkBackend::kMemory);
  ~BlkFileFixture();

  // Storage transactions of the backend's manager in `context`
  // (REQUIRES: a manager).
  int Begin();
  int Commit();
  int Abort();
  // The process ends without another write: everything not committed is
  // lost (over storage files, every unsynced byte too), then the file is
  // reopened with a fresh manager. The open's result.
  int CrashAndReopen();

  // Allocates `count` clusters and writes a record header at the first.
  u32 Record(u32 count);
  // Writes a record header of `count` clusters at `start`.
  void PlaceRecord(u32 start, u32 count);
  int Free(u32 start);
  // Re-opens the file (closing the handle first).
  int Reopen(u32 mode = MODE_RW);

  // Checks the whole allocation state: records, free entries and nodes
  // cover clusters 1 to used exactly once; every free area carries its
  // tags; BlkCheck finds nothing to correct. Empty when sound.
  std::string Consistency();

  BlkBackend backend;
  NxFaultFileTable fault;  // installed over storage files only
  NxTempDir dir;
  MemBlockFiles files;     // the provider over memory only
  MemTransactionManager memManager;
  std::unique_ptr<FileTransactionManager> fileManager;
  TransactionManager* manager;
  blkh_t* h = nullptr;
  // The context the helpers work in (a file transaction manager lets only
  // the context of its transaction see and change the file's new state).
  NxTransactionContext* context = nullptr;
  std::map<u32, u32> records;  // start -> clusters
  RecordingIOCallback callback;
  std::string name = "blocks.dat";

 private:
  bool closeWritesHeader = false;
  // Makes the backend's file transaction manager (recovery named after the
  // file).
  void MakeFileManager();
};

// Runs `run` on the file as it stands, once for each write it makes, with
// that write failing: then a crash drops what was not committed, the file
// is opened again and `afterCrash` looks at it (and may finish the work).
// Stops at the first run that makes no write fail, leaving the file open
// as that run left it. Returns how many runs failed. REQUIRES: the
// fixture's file was made with `manager`.
int RunFailingEachWrite(BlkFileFixture& f, MemTransactionManager& manager,
                        const std::function<int()>& run,
                        const std::function<void(int write)>& afterCrash);

#endif  // NX_STORAGE_TEST_BLK_TEST_UTIL_H_

// The file manager of an index file: the open block file (ZIRO) with the
// index file's settings. One per open index file, owned by its multi-index
// manager and deleted as itself (ZIRO's destructor is not virtual).
//
// Not thread-safe; the owner serialises access. Block-file calls go
// between BeginSync and EndSync.
#ifndef NX_INDEXSERVICE_FILEMGM_H_
#define NX_INDEXSERVICE_FILEMGM_H_

#include <atomic>

#include "inc/internal/nxziro.h"
#include "sys/nxplatform.h"

class MemFile;
class NxEventCallback;
class NxIOCallback;
class NxTransactionContext;
class NxTypeMgr;
class TransactionManager;

// The current index format version, written into new files.
constexpr u32 kIdxFormatVersion = 1536;

// State flags of the file manager.
#define IDX_STATE_SHARED 0x0001u          // used by several threads
#define IDX_STATE_HEADER_CHANGED 0x0002u  // the header changed since it was written

class filemgm_t : public ZIRO {
 public:
  // Takes over the event callback (may be null). Reads the node cache
  // budget from "maxIndexCacheSizeMB".
  filemgm_t(NxEventCallback* events, TransactionManager* transactions);
  ~filemgm_t();
  filemgm_t(const filemgm_t&) = delete;
  filemgm_t& operator=(const filemgm_t&) = delete;

  TransactionManager* Manager() const { return manager_; }
  // Sends a corrupted-record event of an index record (code -2611) to the
  // event callback when it is interested; the image stays the caller's.
  void ReportCorruptedRecord(u32 record, u16 recordType, MemFile* image);

  u32 indexFormatVersion = kIdxFormatVersion;  // 0: the old header layout
  u8 creationOptions = 0;
  u8 format = 0;  // the block file's format byte (low bits 2: big-endian)
  u16 openMode = 0x0303;
  u16 unitSize = 512;
  u16 stateFlags = 0;
  u8 nodeOffset = 14;  // bytes of record header before a record's content
  u16 convertSetting = 0;
  NxTypeMgr* typeMgr = nullptr;
  NxIOCallback* ioCallback = nullptr;
  NxEventCallback* eventCallback;  // owned
  std::atomic<u64> cachedBytes{0};
  u64 nodeCacheBudget = 0;
  // The writing transaction; readers of other transactions compare it
  // with their own while it begins and ends.
  std::atomic<NxTransactionContext*> currentTransaction{nullptr};

 private:
  TransactionManager* manager_;
};

#endif  // NX_INDEXSERVICE_FILEMGM_H_

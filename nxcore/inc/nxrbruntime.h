// The replication runtime record of a database (internal record 6): the
// switch's transaction and sequence numbers and the object count. The
// record is 64 bytes, stored little-endian:
//   0..13   the block file's record-header area
//   14      u16 version (2 for records this kernel makes)
//   16      u32 tid
//   20      u32 sid
//   24      u32 object count (version 2 and above)
//   28..63  filler 0x4A
// Changing this layout breaks every existing database.
//
// Owned by the replicator switch; not thread-safe (the switch runs under
// the storage manager's writer side).
#ifndef NX_NXCORE_INC_NXRBRUNTIME_H_
#define NX_NXCORE_INC_NXRBRUNTIME_H_

#include <memory>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class MemFile;
class NxReplicatorSwitch;

#define NxRB_RUNTIME_RECORD_KIND 6
#define NxRB_RUNTIME_RECORD_SIZE 64
#define NxRB_RUNTIME_VERSION 2
#define NxRB_RUNTIME_FILLER 0x4A

class NX_EXPORT NxRBRuntime {
 public:
  // Loads the stored record through the switch, or prepares a new one
  // (dirty, version 2) when the database has none. The switch is borrowed
  // and outlives the record; LoadResult tells how the load went.
  explicit NxRBRuntime(NxReplicatorSwitch* owner);
  ~NxRBRuntime();
  NxRBRuntime(const NxRBRuntime&) = delete;
  NxRBRuntime& operator=(const NxRBRuntime&) = delete;

  // 0, or the error of loading the stored record (the numbers stay 0).
  int LoadResult() const { return loadResult_; }
  // Writes the record when it is dirty: 0 or the write's result. The dirty
  // mark stays; the switch clears it when the transaction terminates.
  int Flush();
  // Raises a lower stored version to version (marking the record dirty): 0;
  // ERR_NX_DATABASE_NEWER_VERSION for a newer record.
  int Convert(u16 version);

  const MemFile* Image() const { return image_.get(); }

  u32 tid = 0;
  u32 sid = 0;
  u32 committedTid = 0;
  u32 committedSid = 0;
  u16 dirty = 0;
  u16 version = 0;
  u32 objectCount = 0;

 private:
  void StoreToData();
  int LoadFromData(u32 length);

  NxReplicatorSwitch* owner_;      // borrowed
  std::unique_ptr<MemFile> image_;  // NxRB_RUNTIME_RECORD_SIZE bytes
  int loadResult_ = 0;
};

#endif  // NX_NXCORE_INC_NXRBRUNTIME_H_

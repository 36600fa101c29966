// The replicator switch of an open database: the only way the storage
// manager reaches the database's root block and the records of its data
// file. It owns the root block (and through it the data file), the
// replication runtime record, and hands out object ids from reserved
// blocks. Its nrp_ operations read and write without telling any
// replication agent.
//
// Not thread-safe: the switch runs inside the storage manager's operations,
// which hold the base's writer side; every block-file call is bracketed by
// the data file's BeginSync and EndSync.
#ifndef NX_NXCORE_INC_NXREPSWITCH_H_
#define NX_NXCORE_INC_NXREPSWITCH_H_

#include <memory>

#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class MemFile;
class NxBase;
class NxRBRuntime;
class NxRootBlock;
class ZIRO;

// Switch flags. Stored nowhere.
#define NxRS_STAMP_FROZEN 0x01u       // the modification stamp stays until unfrozen
#define NxRS_STAMP_SET 0x02u          // a new stamp was set in this transaction
#define NxRS_FIRST_SURR_SENT 0x04u    // the pending first user id went out
#define NxRS_NO_REPLICATION 0x10u     // changes bypass the agents
#define NxRS_TRACK_MODIFY 0x20u       // stamp every transaction

class NX_EXPORT NxReplicatorSwitch {
 public:
  // A switch without a base (tests of the root block).
  NxReplicatorSwitch();
  // The switch of base, which is borrowed and outlives it.
  explicit NxReplicatorSwitch(NxBase* base);
  virtual ~NxReplicatorSwitch();
  NxReplicatorSwitch(const NxReplicatorSwitch&) = delete;
  NxReplicatorSwitch& operator=(const NxReplicatorSwitch&) = delete;

  // 1 while conversions must leave the transaction, sequence and
  // modification stamps unchanged.
  virtual unsigned short IsTidSidModChangePrevented() const;

  // Internal records. A kind's record id is 0 when it was never stored.
  virtual u32 GetInternalRecordId(u32 kind);
  int NumInternalRecord() const;
  int IsInternalRecord(u32 recordId) const;
  // Reads internal record kind into record: length 0 when never stored;
  // ERR_NX_ILLEGAL_PARAMETER for an unknown kind, ERR_NX_DATABASE_VERSION
  // for a kind the database's format does not hold. A damaged record is
  // reported to an interested listener once.
  virtual int LoadInternalRecord(MemFile* record, u32& length, u16 kind);
  // Writes length bytes of record as internal record kind inside a storage
  // transaction (begun here when none runs).
  virtual int nrp_StoreInternalRecord(MemFile* record, u32 length, u16 kind);

  // The kind check of an open: 0, ERR_NX_IS_DICTIONARY, ERR_NX_IS_MASTERDICT
  // or ERR_NX_IS_BASE for a file of another kind than the base.
  static int CheckFileKind(u16 properties, u16 isMasterDict, u16 isDictionary);
  // The interrupted-maintenance check of an open; a one-file database's
  // cancelled reorganisation is cleared (and the root block flushed) so
  // that the next open succeeds.
  int CheckInterruptedMaintenance(u16 runningMode);

  // Database properties (NxADM_* bits of the root block).
  u16 GetDBProperties() const;
  void nrp_SetDBPropertyUpdateStarted();
  void nrp_ClrDBPropertyUpdateStarted();
  void nrp_SetDBPropertyReorgStarted();
  void nrp_ClrDBPropertyReorgStarted();
  void nrp_SetDBPropertyReindexStarted();
  void nrp_ClrDBPropertyReindexStarted();
  void nrp_SetDBPropertyVersioningStarted();
  void nrp_ClrDBPropertyVersioningStarted();
  int nrp_SetDBPropertyRecoverySuppressed();
  int nrp_ClrDBPropertyRecoverySuppressed();

  // Stamps and numbers. Without a runtime record the numbers are 0 and the
  // result ERR_NX_DATABASE_VERSION.
  int GetModificationStamps(NxDateTime& stamp, u32& tid, u32& sid);
  int nrp_SetModifyStamp(const NxDateTime& stamp);
  int nrp_SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid);
  int GetCommitedIds(u32& tid, u32& sid);
  int SetLastTidSid(u32 tid, u32 sid);
  int GetDictVersInfo(NxDictVersInfo& info);

  // The data file.
  int nrp_FlushFile();
  int nrp_FlushRootBlock();
  int nrp_Close();

  // Object ids.
  const NxObjId* GetFirstUserSurr() const;
  int nrp_SetFirstUserSurr(const NxObjId& id);
  // The first user id, told to the agents when any are attached.
  int SetFirstUserSurr(const NxObjId& id);
  // Hands out count consecutive ids from the reserve, raising the stored
  // first user id by blocks of at least 100 when the reserve runs out.
  int GetSurrs(NxObjId& first, i16 count);
  // Gives the last block handed out back to the reserve: always 0.
  int UngetSurrs(NxObjId& first, i16 count);
  // Prepares the ids after an open: the next id is the stored first user id.
  void ResetSurrs();

  // True while replication agents receive the changes; none are attached
  // yet.
  virtual bool HasReplicationAgents() const;

  // The root block, owned by the switch from now on (null: none).
  void nrp_SetRootBlock(NxRootBlock* rootBlock);
  NxRootBlock* GetRootBlock() const { return rootBlock_.get(); }
  ZIRO* GetDataFile() const;
  // The runtime record, owned by the switch from now on (null: none).
  void SetRuntime(NxRBRuntime* runtime);
  NxRBRuntime* GetRuntime() const { return runtime_.get(); }
  u16 GetFlags() const { return flags_; }
  NxBase* GetBase() const { return base_; }

 private:
  NxBase* base_ = nullptr;  // borrowed
  std::unique_ptr<NxRootBlock> rootBlock_;
  std::unique_ptr<NxRBRuntime> runtime_;
  i16 reservedSurrs_ = 0;
  NxObjId nextSurr_;
  NxObjId surrMarkAtOpen_;
  u16 flags_ = 0;
};

#endif  // NX_NXCORE_INC_NXREPSWITCH_H_

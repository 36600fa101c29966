// The replicator switch of an open database: the only way the storage
// manager reaches the database's root block and the records of its data
// file, and the door every change passes. It owns the root block (and
// through it the data file), the replication runtime record, the
// replicator directory and the agent multiplexer, and hands out object ids
// from reserved blocks. A change is checked, stamps the database once,
// goes to the agents numbered by transaction and event when any are
// attached, and is then performed by the storage manager's _rp_ method;
// the nrp_ operations read and write without telling any agent. The
// switch's transaction callback sees every storage transaction of the
// data file and numbers the transactions.
//
// Not thread-safe: the switch runs inside the storage manager's operations,
// which hold the base's writer side; every block-file call is bracketed by
// the data file's BeginSync and EndSync.
#ifndef NX_NXCORE_INC_NXREPSWITCH_H_
#define NX_NXCORE_INC_NXREPSWITCH_H_

#include <memory>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class BlkAppChecker;
class MemFile;
class NxBase;
class NxBaseLocation;
class NxBucket;
class NxClassDict;
class NxDBIdxDescList;
class NxEncryption;
class NxFileInfoRootBlock;
class NxIndexDataStream;
class NxLocalAdmin;
class NxLockSpec;
class NxPersClassBuffer;
class NxRBRuntime;
class NxRef;
class NxReplAgentMultiplexer;
class NxReplicatorDesc;
class NxRestoreDesc;
class NxReplicatorDirectory;
class NxReplicatorSwitch;
class NxRevisionLogs;
class NxRootBlock;
struct NxDBStat;
class NxStoreDeleteOp;
class NxTLS;
class NxTransactionContext;
class NxTransactionResource;
class NxUpdateLogs;
class ZIRO;

// Switch flags. Stored nowhere.
#define NxRS_STAMP_FROZEN 0x01u       // the modification stamp stays until unfrozen
#define NxRS_STAMP_SET 0x02u          // a new stamp was set in this transaction
#define NxRS_FIRST_SURR_SENT 0x04u    // the pending first user id went out
#define NxRS_NO_REPLICATION 0x10u     // changes bypass the agents
#define NxRS_TRACK_MODIFY 0x20u       // stamp every transaction

// The clock of the modification stamps: the current local date and time.
using NxSwitchClock = NxDateTime (*)();

// Forwards the storage transaction events of the data file to the root
// block, the storage manager and the switch, in the order each event
// needs. Hangs in the data file's callback chain; none of the partners is
// owned.
class NX_EXPORT AdminTransactionCallback : public TransactionCallback {
 public:
  AdminTransactionCallback(NxLocalAdmin* admin, NxReplicatorSwitch* sw, NxRootBlock* rootBlock);
  ~AdminTransactionCallback() override;
  int Started(NxTransactionContext* context) override;
  int Committed(NxTransactionContext* context) override;
  int Aborted(NxTransactionContext* context) override;
  int StartCommitting(NxTransactionContext* context, int resultSoFar) override;
  void RemoveReferenceTo(void* object) override;
  int Terminated(NxTransactionContext* context) override;

 private:
  NxLocalAdmin* admin_;
  NxReplicatorSwitch* switch_;
  NxRootBlock* rootBlock_;
};

class NX_EXPORT NxReplicatorSwitch {
 public:
  // A switch without a base (tests of the root block).
  NxReplicatorSwitch();
  // The switch of base, which is borrowed and outlives it; the owner is
  // the base's local administration, when it has one.
  explicit NxReplicatorSwitch(NxBase* base);
  // The switch of the storage manager owner (borrowed; it owns the switch)
  // and its base.
  explicit NxReplicatorSwitch(NxLocalAdmin* owner);
  virtual ~NxReplicatorSwitch();
  NxReplicatorSwitch(const NxReplicatorSwitch&) = delete;
  NxReplicatorSwitch& operator=(const NxReplicatorSwitch&) = delete;

  // Opening and closing the data file. Open also opens the replicator
  // directory and the runtime record of a database that can hold them and
  // fills the owner's stamp data. nrp_Open creates the file (create set) or
  // opens it (a recovery that ran is reported by an event), and refuses a
  // file of another kind than the base or with an interrupted maintenance
  // step; a failed open leaves nothing open.
  int Open(NxClassDict* dict, u16 create, NxBaseLocation& location);
  int nrp_Open(NxClassDict* dict, u16 create, NxBaseLocation& location);
  // Releases the agents and closes the data file: the close's result.
  int Close();
  int Flush4Close();
  int nrp_Flush4Close();

  // Records of the data file, without replication.
  int RecordRead(NxTransactionResource* resource, u32 recordId, NxPersClassBuffer* buffer,
                 BlkAppChecker* checker, NxTLS* tls);
  int RecordRead(NxTransactionResource* resource, u32 recordId, u32& length, MemFile* record,
                 BlkAppChecker* checker);
  int nrp_RecordNew(NxTransactionResource* resource, u32& recordId, NxPersClassBuffer* buffer,
                    NxTLS* tls);
  int nrp_RecordUpdate(NxTransactionResource* resource, u32 recordId, NxPersClassBuffer* buffer,
                       BlkAppChecker* checker, NxTLS* tls);
  int nrp_RecordUpdate(NxTransactionResource* resource, u32 recordId, u32 length, MemFile* record,
                       BlkAppChecker* checker);
  int nrp_RecordDelete(NxTransactionResource* resource, u32 recordId, BlkAppChecker* checker,
                       NxTLS* tls);
  // The block file's error status.
  i16 ZIRO_ErrStat();

  // The change path. Each checks the change, stamps the database (once),
  // tells the agents when any are attached and has the change performed.
  int StoreBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                  const NxLockSpec* lock, const NxWatchSpec* watch, NxStoreDeleteOp* op,
                  u32 flags, NxBucket*& bucket);
  int DeleteBuffer(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth,
                   const NxLockSpec* lock, const NxWatchSpec* watch, NxStoreDeleteOp* op,
                   u16 flags, NxBucket*& bucket);
  int IndexMember(NxRef& ref, const NxString& member, NxIndexDataStream* keys,
                  NxIndexDataStream* reference);
  int UnIndexMember(NxRef& ref, const NxString& member, NxIndexDataStream* reference);
  int RepairUpdate(NxTransactionResource* resource, u32 recordId, const NxRef& ref,
                   MemFile& record, u32 length, BlkAppChecker* checker);
  int RepairDelete(NxTransactionResource* resource, u32 recordId, const NxRef& ref,
                   BlkAppChecker* checker);
  int UpdateDBIdxDescList(NxDBIdxDescList& list, u32 flags);
  // An internal record, told to the agents when replicate is set; with
  // agents attached a record may bypass them only inside an internal
  // update (else ERR_NX_REPLICATION_ENABLED).
  int StoreInternalRecord(MemFile* record, u32 length, u16 kind, u16 replicate);

  // The modification check: the first change after the database opened
  // (or after an abort) sets a new stamp, later than the stored one.
  int CheckModify();
  // The clock of new stamps (null: the system's local time).
  void SetClock(NxSwitchClock clock);

  // Storage transaction events, from the transaction callback.
  int StartedTransaction(NxTransactionContext* context);
  int StartCommittingTransaction(NxTransactionContext* context);
  int CommittedTransaction(NxTransactionContext* context);
  int AbortedTransaction(NxTransactionContext* context);
  int TerminatedTransaction(NxTransactionContext* context);
  // Hangs the switch's transaction callback into the data file's chain.
  int SetTransactionCallback();

  // Agents. InitAgents(0) at open, InitAgents(1) when replication is
  // enabled.
  int InitAgents(u16 initial);
  // Enables replication for the database (property 0x0100, written in a
  // storage transaction): ERR_NX_REPLICATION_ENABLED when it is on.
  int EnableReplication();
  // Releases the multiplexer: its Deinit's result, 0 without one.
  int DeinitAgents();
  // Switches replication off for the running database and disables every
  // agent permanently in the directory; with agents the base must be open
  // exclusively (else ERR_NX_ILLEGAL_USAGE). ERR_NX_REPLICATION_NOT_ENABLED
  // when replication is off.
  int ForceDisableAllAgents();
  // Agent management. The mode tells when an agent may be added, changed
  // or removed (0, 1: only while replication is off; 2, 3: also for an
  // agent that is not active; 4 and above: also for an active agent, and
  // an add starts the agent, enabling replication when it is off; 5 and 6
  // add with Init flags 4 and 2); refusals answer
  // ERR_NX_REPLICATION_ENABLED. A module that does not load fails the
  // operation before anything is stored. Add assigns desc's agent id.
  int AddReplicationAgent(NxReplicatorDesc& desc, u32 mode);
  int ModReplicationAgent(NxReplicatorDesc& desc, u32 mode);
  int DelReplicationAgent(u32 agentId, u32 mode);
  // Reads the agent at index into desc and advances index; index
  // 0xFFFFFFFF looks desc's agent up by id (a status request also by its
  // location and server). An NxReplicatorStatus is filled by its agent.
  int GetReplicationAgent(u32& index, NxReplicatorDesc& desc);
  // Lets the agent of desc clean up before its directory entry goes: the
  // agent's DisablePermanent answer, or the loader's error.
  int DelAgentPermanent(NxReplicatorDesc& desc);
  // Removes the replication log an add of that agent id left behind when
  // it was aborted (the agent has no row): always 0.
  int RemovePossiblyAbortedAddAgent(u32 agentId);
  // The backup agent goes on in new files: ERR_NX_REPLICATION_NOT_ENABLED
  // when replication is off.
  int SwitchBackup(NxString& first, NxString& second);
  // Restores the database from the backup the directory's backup agent
  // wrote, through an inlet (a restore inlet when the base is open
  // exclusively, which then holds the writer lock, else a replicator
  // inlet, for which the writer lock is released while the agent
  // restores). Replication stays off and the stamp frozen meanwhile.
  // ERR_NX_ILLEGAL_PARAMETER for the directory the backup goes to,
  // ERR_NX_ILLEGAL_USAGE when the "backupAgent" module makes no backup
  // agent, WRN_NX_REPLICATION_ALR_RESTORED when the files never met the
  // database's stamp. The backup entry's file number follows the restore.
  int RestoreBackup(NxRestoreDesc& desc);

  // Set by the replicator directory around the write of its own record,
  // which never goes to the agents.
  void SetDirectoryFlush(bool on) {
    flags_ = on ? (flags_ | NxRS_NO_REPLICATION) : (flags_ & ~NxRS_NO_REPLICATION);
  }
  int SetTrackModify();
  int ClearTrackModify();
  void _PreventTidSidModChange() { flags_ |= NxRS_STAMP_FROZEN; }
  void _ForceNewModChange() { flags_ &= ~NxRS_STAMP_FROZEN; }
  // 1 while conversions must leave the transaction, sequence and
  // modification stamps unchanged.
  virtual unsigned short IsTidSidModChangePrevented() const;
  // The internal storage transaction manager of the base (fetched once).
  TransactionManager* GetTxn();
  NxLocalAdmin* GetAdmin() const { return owner_; }
  NxEncryption* GetEncryption() const;

  // Guarded setters: ERR_NX_REPLICATION_ENABLED while agents are attached.
  int SetVersions(u16 layoutVersion, u16 indexVersion, u16 revision, NxRevisionLogs* revisionLogs,
                  NxUpdateLogs* updateLogs);
  int SetFileSizeLimit(int limit);
  int SetParentBase(const NxString& name, const NxDateTime& stamp);
  int SetDictVersInfo(const NxDictVersInfo& info);
  int SetDBDictionary(const NxString& logical, const NxString& physical, const NxDateTime& stamp);
  // Only for a base in running mode 0x3001 (else ERR_NX_ILLEGAL_USAGE).
  int SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid);
  // Adds the given logs to the stored revision and update logs (internal
  // records 2 and 4) and sets the dictionary version record, all in one
  // storage transaction: the first error, and nothing written then. Logs
  // that cannot be read are not rewritten.
  int nrp_SetVersions(u16 layoutVersion, u16 indexVersion, u16 revision,
                      NxRevisionLogs* revisionLogs, NxUpdateLogs* updateLogs);
  // The logs in their stored forms; an update-log entry without revision
  // takes the low 16 bits of revision.
  int nrp_StoreRevisionLogs(NxRevisionLogs& logs);
  int nrp_StoreUpdateLogs(NxUpdateLogs& logs, u32 revision);
  int nrp_SetFileSizeLimit(int limit);
  int nrp_SetParentBase(const NxString& name, const NxDateTime& stamp);
  int GetParentBase(NxString& name, NxDateTime& stamp) const;
  int nrp_SetDictVersInfo(const NxDictVersInfo& info);
  int nrp_SetDBDictionary(const NxString& logical, const NxString& physical,
                          const NxDateTime& stamp);
  int GetDBDictionary(NxString& logical, NxString& physical, NxDateTime& stamp) const;
  int SetDictId(const NxString& first, const NxString& second);
  int GetDictId(NxString& first, NxString& second) const;
  const NxDateTime* GetCreationTime() const;
  const NxDateTime* GetModificationTime() const;
  u16 GetTypeMgrVersion() const;
  u32 GetDBVersion() const;
  // Copies the root block's values (and the runtime numbers) into info;
  // "convert to dup tree" from the record's revision 3 on.
  int GetRootBlockInfo(NxFileInfoRootBlock* info) const;
  int GetLastFetchableSurr(NxObjId& id) const;
  int SetLastFetchableSurr(const NxObjId& id);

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

  // Replication is enabled and the multiplexer has a row (active or not).
  virtual bool HasReplicationAgents() const;
  // Replication is enabled and a row of the multiplexer is active.
  bool IsReplicationActive() const;
  u16 IsReplicationEnabled() const { return replicationEnabled_; }

  // The root block, owned by the switch from now on (null: none).
  void nrp_SetRootBlock(NxRootBlock* rootBlock);
  NxRootBlock* GetRootBlock() const { return rootBlock_.get(); }
  // Puts rootBlock in the switch's place without closing either and hands
  // the previous one back, the caller's from then on.
  NxRootBlock* nrp_ExchangeRootBlock(NxRootBlock* rootBlock);
  ZIRO* GetDataFile() const;
  // The root block's answer; ERR_NX_NOT_OPENED without one.
  int GetDBStatus(NxDBStat& status) const;
  // The runtime record, owned by the switch from now on (null: none).
  void SetRuntime(NxRBRuntime* runtime);
  NxRBRuntime* GetRuntime() const { return runtime_.get(); }
  NxReplicatorDirectory* GetDirectory() const { return directory_.get(); }
  NxReplAgentMultiplexer* GetMultiplexer() const { return multiplexer_.get(); }
  u32 GetFlags() const { return flags_; }
  NxBase* GetBase() const { return base_; }
  i32 GetOpenTransactions() const { return openTransactions_; }
  const NxObjId& GetPendingFirstUserSurr() const { return pendingFirstUserSurr_; }
  // Where the reserve of the upward region goes on.
  const NxObjId& GetNextReserveSurr() const { return nextSurr_; }
  // The first user id as it was when the data file was opened.
  const NxObjId& GetSurrMarkAtOpen() const { return surrMarkAtOpen_; }

  // Makes the switch's storage work that of the committing context for the
  // scope (nothing for a null switch); scopes nest. A null context is a
  // committing context too: the storage layer's own transactions (an index
  // file's header, say) run without one.
  class CommittingScope {
   public:
    CommittingScope(NxReplicatorSwitch* sw, NxTransactionContext* context)
        : sw_(sw),
          previous_(sw != nullptr ? sw->committing_ : nullptr),
          wasCommitting_(sw != nullptr && sw->inCommit_) {
      if (sw_ != nullptr) {
        sw_->committing_ = context;
        sw_->inCommit_ = true;
      }
    }
    ~CommittingScope() {
      if (sw_ != nullptr) {
        sw_->committing_ = previous_;
        sw_->inCommit_ = wasCommitting_;
      }
    }
    CommittingScope(const CommittingScope&) = delete;
    CommittingScope& operator=(const CommittingScope&) = delete;

   private:
    NxReplicatorSwitch* sw_;
    NxTransactionContext* previous_;
    bool wasCommitting_;
  };

 private:
  // The context of the switch's storage work: while a commit writes what
  // the switch keeps for it (its StartCommitting pass), the committing
  // context, the only one that may write then; else the base's current
  // resource, else the switch's own.
  NxTransactionContext* Context();
  // The context of a record operation: the caller's resource, else
  // Context() (looked up only then: it takes the transaction's section).
  NxTransactionContext* OwnContext(NxTransactionResource* resource);
  // Reads record recordId of the data file in the resource's context (the
  // switch's own without one).
  int ReadRecordOf(ZIRO* file, NxTransactionResource* resource, u32 recordId, u32& length,
                   MemFile* record, BlkAppChecker* checker);
  // Marks the runtime record dirty and numbers the next event: the new sid.
  u32 SidStep();
  // The agents' part of a change: the modify check; then, with agents
  // attached, toAgents(sid) with the next sid, or ERR_NX_ILLEGAL_USE
  // outside a replicated transaction. Only the change operations' source
  // defines and uses it.
  template <class ToAgents>
  int TellAgents(ToAgents toAgents);
  // The resource of a transaction event's context.
  NxTransactionResource* ResourceOf(NxTransactionContext* context, bool started) const;
  bool IsReplicable(NxTransactionResource* resource) const;
  // A new modification stamp, later than the stored one.
  NxDateTime NewModifyStamp() const;
  // Adds an error detail for ref unless the thread's list has one.
  static int WithErrorDetail(int code, const NxRef& ref);
  // Begins a storage transaction on the internal manager when none runs;
  // began tells whether it did.
  int BeginInternal(bool& began);
  int EndInternal(bool began, int result);

  NxLocalAdmin* owner_ = nullptr;  // borrowed, owns the switch
  NxBase* base_ = nullptr;         // borrowed
  TransactionManager* txn_ = nullptr;  // the base's, not owned
  std::unique_ptr<NxRootBlock> rootBlock_;
  std::unique_ptr<NxRBRuntime> runtime_;
  std::unique_ptr<NxReplicatorDirectory> directory_;
  std::unique_ptr<NxReplAgentMultiplexer> multiplexer_;
  i32 openTransactions_ = 0;
  u16 replicationEnabled_ = 0;
  i16 reservedSurrs_ = 0;
  NxObjId nextSurr_;
  NxObjId pendingFirstUserSurr_;
  NxObjId surrMarkAtOpen_;
  u32 commitSid_ = 0;
  u32 flags_ = 0;
  NxSwitchClock clock_ = nullptr;
  std::unique_ptr<NxTransactionContext> ownContext_;
  NxTransactionContext* committing_ = nullptr;  // during StartCommittingTransaction only
  bool inCommit_ = false;                       // committing_ holds the committing context
};

#endif  // NX_NXCORE_INC_NXREPSWITCH_H_

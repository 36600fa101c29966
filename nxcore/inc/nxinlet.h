// Inlets: the receiving end of a stream of replication events, applying
// each event to the database of a replicator switch. Every event is
// checked to follow the last one accepted (transaction tid, event sid);
// older events are skipped with WRN_NX_REPLICATION_ALR_RESTORED, gaps are
// ERR_NX_REPLICATION_SEQUENCE unless the inlet's quality of service
// tolerates them. Changes go to the storage manager's _rp_ methods and the
// switch's nrp_ methods, so that nothing applied is replicated again.
//
// NxRestoreInlet applies a backup or a replication log read back during a
// restore; it holds the base's writer lock from a transaction's started
// event to its end. NxReplicatorInlet applies what a primary database
// sends, taking the writer lock around each change and commit.
//
// The switch is borrowed and outlives the inlet. Not thread-safe: the
// events of one stream arrive on one thread.
#ifndef NX_NXCORE_INC_NXINLET_H_
#define NX_NXCORE_INC_NXINLET_H_

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxreplinterface.h"
#include "sys/nxplatform.h"

class NxBase;
class NxOperationQueue;
class NxReplicationInitOperation;
class NxReplicatorInletBuffer;
class NxThreadMgr;
class NxTransaction;
class NxTransactionResource;
class TransactionManager;

// Inlet flags.
#define NxINLET_SYNCHRONISED 0x01u   // the database's stamp met the stream's
#define NxINLET_ASYNC_REPORTED 0x02u  // an asynchronous error went to the sender

// Pending-value flags.
#define NxINLET_PENDING_STAMP 0x01u
#define NxINLET_AUTO_VALUES_MERGED 0x40u

// Mode bits of the application transaction an inlet makes for itself
// (NxTransaction flags); 0x40 marks a synchronous stream, whose errors go
// back to the sender at once.
#define NxINLET_TX_MODE_BITS 0x70u
#define NxINLET_TX_SYNCHRONOUS 0x40u
// The transaction model of that transaction.
#define NxINLET_TX_MODEL 48u

// What an inlet reports of its progress. Version 1 is the only one known.
struct NxReplicationProgressInfo {
  u32 version = 1;
  u32 lastTidAdded = 0;  // kept by the replica
  u32 spare = 0;
  u32 inletTid = 0;      // the inlet's last accepted tid
};

class NX_EXPORT NxInlet : public NxReplicatorInterface {
 public:
  // sw is borrowed (null: nothing to apply to).
  NxInlet(NxReplicatorSwitch* sw, u32 qos);
  ~NxInlet() override;

  // The stream starts at the database's modification stamp: synchronised,
  // numbered from the switch's runtime record (1, 1 without one). 0.
  int Init(NxReplicatorSwitch* sw, NxReplicatorDesc* desc, u32 tid, u32 sid,
           const NxDateTime& creation, const NxDateTime& modification, u32 flags,
           u32 reserved) override;
  // Forgets the errors: 0.
  int Deinit() override;
  // ERR_NX_ILLEGAL_USAGE: an inlet is made anew instead.
  int Reinit(NxReplicatorDesc* desc) override;

  // The changes. Each is checked by checkIds, needs an open storage
  // transaction (else a sequence error) and hands its failure to handleErr
  // with mask 8; the answer is the first-error value.
  int StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) override;
  int DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) override;
  int IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                  NxIndexDataStream* keys, NxIndexDataStream* reference) override;
  int UnIndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                    NxIndexDataStream* reference) override;
  // ERR_NX_NOT_IMPL: repairs are not replayed.
  int RepairUpdate(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) override;
  int RepairDelete(u32 tid, u32 sid, const NxRef& ref) override;
  // Its error counts only with flags bit 0x02.
  int UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList& list, u32 flags) override;
  // A sequence error when the database's first user id is greater.
  int SetFirstUserSurr(u32 tid, u32 sid, const NxObjId& id) override;
  int StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record, u32 length) override;
  // A stamp equal to the inlet's synchronises an inlet that was not.
  int SetModifyStamp(u32 tid, u32 sid, const NxDateTime& stamp) override;
  // The runtime record's numbers and the database's stamp: 0.
  int GetModifyStamp(u32& tid, u32& sid, NxDateTime& stamp) override;

  // The quality-of-service judgement of an error, reported as an event
  // unless quiet bit 0x01 is set; firstError takes the first error.
  virtual int handleErr(u32 tid, u32 sid, int error, u32 mask, int& firstError, u32 quiet) = 0;
  // Null: only the replicator inlet makes one.
  virtual NxReplicationInitOperation* CreateInitOperation();
  virtual NxRestoreInlet* cast2NxRestoreInlet();
  // ERR_NX_INTERNAL_ERROR.
  virtual int SetModifyStampForce(const NxDateTime& stamp);
  // qos bit 0x00100000.
  virtual u16 IsAsynchronous();
  // ERR_NX_INTERNAL_ERROR.
  virtual int MoveOperations2Log(NxOperationQueue* queue);
  virtual NxReplicatorInletBuffer* cast2ReplicatorInletBuffer();
  // Version 1 gets the last accepted tid: 0; other versions
  // ERR_NX_INCOMPATIBLE_MODULE.
  virtual int GetInfo(NxReplicationProgressInfo& info) const;

  // The sequence test of every event: 0 to apply it,
  // WRN_NX_REPLICATION_ALR_RESTORED to skip it (not synchronised, an
  // older tid or sid), or handleErr's answer for a gap.
  int checkIds(u32 tid, u32 sid, int& firstError);
  // The backup module's check of each file header: equal stamps
  // synchronise, a stream stamp past the inlet's is a sequence error, an
  // older one makes the inlet skip until a matching stamp. The first-error
  // value.
  int CheckModificationStamp(const NxDateTime& stamp);
  // Copies the runtime record's numbers: 1, 0 without a record.
  int SetLastTidSid();
  // The inlet's resource is the base's current one.
  void SetTxRes();

  u32 GetLastTid() const { return lastTid_; }
  u32 GetLastSid() const { return lastSid_; }
  u32 GetFlags() const { return flags_; }
  u32 GetQos() const { return qos_; }
  int GetFirstError() const { return firstError_; }
  int GetAsyncError() const { return asyncError_; }
  i32 GetOpenTransactions() const { return openTransactions_; }
  const NxString& GetName() const { return name_; }
  NxTransactionResource* GetResource() const { return resource_; }
  void SetReportErrors(u16 on) { reportErrors_ = on; }

 protected:
  // The common part of handleErr: the error judged by qos (positive errors
  // are results), kept as the first error, and reported to an interested
  // listener unless quiet, tolerated as the pending asynchronous error, or
  // reports are off.
  int _handleErr(u32 tid, u32 sid, int error, u32 mask, int& firstError, u32 quiet);
  // Runs apply for a change that passed checkIds inside a storage
  // transaction; its failure goes to handleErr with mask 8. The first-error
  // value.
  template <class Apply>
  int ApplyChange(u32 tid, u32 sid, Apply apply);
  // The resource's transaction carries the synchronous mark.
  bool IsSynchronous() const;
  NxBase* Base() const;

  NxReplicatorSwitch* switch_;           // borrowed
  NxThreadMgr* threadMgr_ = nullptr;     // the base's, borrowed
  NxTransactionResource* resource_ = nullptr;  // borrowed
  i32 openTransactions_ = 0;
  u32 lastTid_ = 0;
  u32 lastSid_ = 0;
  u32 qos_;
  u32 flags_ = 0;
  NxDateTime stamp_;
  NxString name_;
  int firstError_ = 0;
  int asyncError_ = 0;
  NxObjId pendingFirstUserSurr_;
  NxDateTime pendingStamp_;
  u16 inletFlags_ = 0;
  u32 firstErrorTid_ = 0;
  u32 asyncErrorTid_ = 0;
  u16 reportErrors_ = 1;
};

class NX_EXPORT NxRestoreInlet : public NxInlet {
 public:
  NxRestoreInlet(NxReplicatorSwitch* sw, u32 qos);
  ~NxRestoreInlet() override;

  // NxInlet's Init; with one transaction per thread or object the inlet
  // makes its own application transaction, current for the thread and
  // registered with the base. The resource and transaction manager are the
  // base's and the switch's.
  int Init(NxReplicatorSwitch* sw, NxReplicatorDesc* desc, u32 tid, u32 sid,
           const NxDateTime& creation, const NxDateTime& modification, u32 flags,
           u32 reserved) override;
  // Aborts what is still open and releases the writer lock; the inlet's
  // own transaction goes.
  int Deinit() override;
  // The next tid opens a storage transaction under the base's writer lock;
  // "RestoreBreakTID" stops the restore there (ERR_NX_LOGMGR_POS).
  int StartedTransaction(u32 tid, u32 sid) override;
  // The runtime record takes the stream's numbers.
  int StartCommittingTransaction(u32 tid, u32 sid) override;
  // Commits, or aborts with the transaction's first error.
  int CommittedTransaction(u32 tid, u32 sid) override;
  int AbortedTransaction(u32 tid, u32 sid) override;
  // A failed change ends in an abort at commit: 0 whatever happened.
  int StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) override;
  int DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) override;
  int IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                  NxIndexDataStream* keys, NxIndexDataStream* reference) override;
  int UnIndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                    NxIndexDataStream* reference) override;
  int UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList& list, u32 flags) override;
  int StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record, u32 length) override;
  // Reports always; a tolerated error is forgotten as first error.
  int handleErr(u32 tid, u32 sid, int error, u32 mask, int& firstError, u32 quiet) override;
  NxRestoreInlet* cast2NxRestoreInlet() override;

  // The transaction manager becomes the switch's.
  void SetTransactionManager();
  TransactionManager* GetTransactionManager() const { return txn_; }
  // The tid at which restores stop: the process configuration's
  // "RestoreBreakTID", read once (0: none).
  static u32 BreakTid();
  // Forgets the key read, so that the next restore reads it again.
  static void ResetBreakTid();

 protected:
  // Makes the inlet's own application transaction when the process runs
  // with one per thread or object; DropOwnTransaction ends it.
  void MakeOwnTransaction();
  void DropOwnTransaction();
  void TakeWriter();
  void ReleaseWriter();
  // Ends one open storage transaction (commit or abort) and releases the
  // writer lock after the last one.
  int EndStorageTransaction(bool commit);

  TransactionManager* txn_ = nullptr;  // the switch's, borrowed
  NxTransaction* ownTransaction_ = nullptr;  // owned, made by Init
  bool holdsWriter_ = false;
};

class NX_EXPORT NxReplicatorInlet : public NxRestoreInlet {
 public:
  NxReplicatorInlet(NxReplicatorSwitch* sw, u32 qos, u16 useApplicationTransaction);
  ~NxReplicatorInlet() override;

  // Refuses (through the quality of service) a database that replicates
  // itself, whose creation or modification stamp differs from the
  // sender's, or whose runtime numbers differ from tid and sid.
  int Init(NxReplicatorSwitch* sw, NxReplicatorDesc* desc, u32 tid, u32 sid,
           const NxDateTime& creation, const NxDateTime& modification, u32 flags,
           u32 reserved) override;
  int Deinit() override;
  int StartedTransaction(u32 tid, u32 sid) override;
  int StartCommittingTransaction(u32 tid, u32 sid) override;
  // Writes the pending stamp and first user id, then commits.
  int CommittedTransaction(u32 tid, u32 sid) override;
  int AbortedTransaction(u32 tid, u32 sid) override;
  // Changes under the base's writer lock; a failure becomes the pending
  // asynchronous error and the event answers 0.
  int StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) override;
  int DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) override;
  int IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                  NxIndexDataStream* keys, NxIndexDataStream* reference) override;
  int UnIndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                    NxIndexDataStream* reference) override;
  int UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList& list, u32 flags) override;
  int StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record, u32 length) override;
  // Kept as pending values, written at commit.
  int SetModifyStamp(u32 tid, u32 sid, const NxDateTime& stamp) override;
  int SetFirstUserSurr(u32 tid, u32 sid, const NxObjId& id) override;
  // A synchronous stream reports every error and keeps only untolerated
  // ones as first error.
  int handleErr(u32 tid, u32 sid, int error, u32 mask, int& firstError, u32 quiet) override;
  // Null until the replication operations are built.
  NxReplicationInitOperation* CreateInitOperation() override;
  int SetModifyStampForce(const NxDateTime& stamp) override;

  void SetStorageClusterCount(u32 count) { storageClusterCount_ = count; }
  void SetStorageClusterMark(u16 on) { storageClusterMark_ = on; }
  u32 GetStorageClusterCount() const { return storageClusterCount_; }

 private:
  // The answer of a non-change event.
  int handleAsyncErr4NonOp(int result, int firstError) const;
  // Keeps a change's failure as the pending asynchronous error.
  void handleAsyncErr4Op(u32 tid, int error);
  // A change under the writer lock; its failure is kept for the sender.
  template <class Change>
  int Asynchronous(u32 tid, Change change);
  // The resource's transaction is the one the stream's transactions run
  // in.
  bool UsesApplicationTransaction() const;
  // Writes the pending stamp (and, at commit, the first user id).
  int WritePending(bool withSurrogate);

  u16 useApplicationTransaction_;
  u32 storageClusterCount_ = 0;
  u16 storageClusterMark_ = 0;
};

#endif  // NX_NXCORE_INC_NXINLET_H_

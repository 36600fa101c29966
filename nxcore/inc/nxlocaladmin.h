// The in-process administration of an open database. So far only what the
// root block and the replicator switch call is declared; the administration
// core fills in the rest. Operations that are not built yet answer
// ERR_NX_NOT_IMPL, so that tests derive fakes.
//
// Not thread-safe: callers hold the base's and the switch's locks.
#ifndef NX_NXCORE_INC_NXLOCALADMIN_H_
#define NX_NXCORE_INC_NXLOCALADMIN_H_

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxindexservicelist.h"
#include "sys/nxplatform.h"

class BlkAnalyseObj;
namespace nx_read {
struct TestedAccess;
}
class NxAutoValues;
class NxBucketRights;
class NxClientClassRight;
class NxInlet;
struct NxUserEntry;
class NxCorruptedRecordListener;
class NxDatabaseEventList;
class NxLocalDatabaseShell;
class NxBucket;
class NxBucketCru;
class NxCheckOutSpec;
class NxClientId;
class NxCollectList;
class NxObjectState;
class NxVArray;
class NxClient;
class NxDBIdxDescList;
class NxIndexService;
class NxIndexSpec;
class NxLockDesc;
class NxMetaPersClass;
class NxPCBufCollection;
class NxWatchDesc;
class NxEncryption;
class NxEncryptionDesc;
class NxFileInfo;
class ZIRO;
class NxIORouter;
class NxLogDestination;
class NxMetaPersClass;
class NxObjMgr;
class NxThreadMgr;
class NxTLS;
class NxExcept;
class NxIOCallback;
class NxIndexDataStream;
class NxIndexService;
class NxLocalBucket;
class NxLockSpec;
class NxParameterSet;
class NxObjDesc;
class NxPersClassBuffer;
class NxRef;
class NxReplicatorDesc;
class NxReplicatorSwitch;
class NxRestoreDesc;
class NxRootBlock;
class NxObjectSpace;
class BlkAppChecker;
class NxClidList;
class NxIndexDataStreamContainer;
class NxMetaClass;
namespace nx_shell {
struct RevisionLogImage;
}
class NxBaseLocation;
class NxClassDict;
class NxScheduler;
struct NxUpdateIndexCounter;
struct NxUpdateLogEntry;
class TransactionManager;
class NxStoreDeleteOp;
class NxTransactionResource;
class NxSubObjQueue;
class NxUniqueRefs;
class NxIntList;
class NxSealVerifyData;
class NxSealVerifyDataList;
class NxWatchSpec;
class NxRecordHeader;
class NxTypeMgr;
struct ReorgCounter;
struct _ReorgEvent;

// What ScanEventLog does with the events it reads.
enum NxEventLogFormat : u32 { NxEVENTLOG_PRINT = 1, NxEVENTLOG_COLLECT = 2 };

// Store flags of StoreBuffer (the low half steers the store, the high
// half is passed to sub-object extraction shifted down by 16).
#define NxSTORE_REF_AGAIN 0x00000002u     // store the object-reference entry again
#define NxSTORE_CONVERTED 0x00000004u     // rewrite even in maintenance, entry anew
#define NxSTORE_INDEX_ONLY 0x00000200u    // index entries anew, the record kept
#define NxSTORE_CLEAR_INVALID 0x00020000u
#define NxSTORE_CLEAR_FOREIGN 0x00040000u
#define NxSTORE_INLET 0x10000000u         // a change that came from the primary

// Flag bits of the local administration (its own flag word).
#define NxLADMIN_FORCE_DELETE_ON_ERROR 0x0001u

// Phases of NxLocalAdmin::Defragment.
#define NxDFRG_DATA_CONVERT 0x001u      // free store of the data file to the newest version
#define NxDFRG_DATA_MERGE 0x002u        // merge free-store entries of the data file
#define NxDFRG_DATA_COMPRESS 0x004u     // compress free-store entries of the data file
#define NxDFRG_DATA_INTELLIGENT 0x008u  // merge and compress only block files of version 3 or below
#define NxDFRG_IDX_CONVERT 0x010u       // the same four for a separate index file
#define NxDFRG_IDX_MERGE 0x020u
#define NxDFRG_IDX_COMPRESS 0x040u
#define NxDFRG_IDX_INTELLIGENT 0x080u
#define NxDFRG_TB_CONVERT 0x100u        // storage file headers to the newest version

// The preload trace level (key "preload" of the section "debug") is read
// once per process; a new configuration (tests) is read again after this.
NX_EXPORT void NxLocalAdminForgetPreloadTrace();

class NX_EXPORT NxLocalAdmin : public NxAdmin {
 public:
  NxLocalAdmin();
  // The administration of base (borrowed, outlives it). Creates and owns
  // the replicator switch, the object-descriptor registry and the I/O
  // router; reads forceDeleteOnError for the database.
  NxLocalAdmin(NxBase* base, u16 openMode);
  // Releases every owned member whatever the state: the registry, the
  // object manager's buckets, the router, the switch (closing the data
  // file), the cached lists, the event log, the encryption and the index
  // services, in that order.
  ~NxLocalAdmin() override;

  // Saves the internal records of the slots whose bits are set in `mask`
  // (bit n for slot n) before a storage commit. ERR_NX_NOT_IMPL until the
  // administration core is built.
  virtual int SaveInternalRecords(u32 mask);
  // Where a reorganisation makes the new data file: the base's physical
  // name, or, for a directory database, the key "reorgDatabaseFilePath"
  // of its section or the global one when set (`otherPath` 1).
  int GetDatabasePath(u16& otherPath, NxString& path);
  virtual NxString GetDatabasePath();
  // The files of a reorganisation: the current data file, the new one, the
  // one-file property, whether the new one lies in another path, and the
  // name it takes in the old one's place. ERR_NX_ILLEGAL_USE without both
  // root blocks.
  int GetReorgFileNames(NxString& current, NxString& reorganised, u16& oneFile, u16& otherPath,
                        NxString& finalName);

  // ---- Reorganisation and reindexing ------------------------------------
  // The run the running mode names (nothing without NxRM_REORG,
  // ERR_NX_SEQUENCE with NxRM_UPD_INDEX): with NxRM_REINDEX every object of
  // the data file is stored again, building its extents and indexes
  // afresh; else every record is copied into the reorganisation's new
  // file, whose root block is marked for the reindexing that follows its
  // adoption. `container` holds the references the handle's scan found for
  // damaged records, by block id; may be null. ReIndex is the same call.
  int Reorg(const NxParameterSet* params, NxIndexDataStreamContainer* container);
  int ReIndex(const NxParameterSet* params, NxIndexDataStreamContainer* container);
  // 0 when the disk of the new file holds a copy of the used clusters,
  // ERR_NX_DISK_FULL when not, an error of the file information.
  int CheckReorgDiskSpace();
  // The bytes a copy of the used clusters needs, with its margin.
  static u64 ReorgBytesNeeded(u32 clusterSize, u32 totalClusters, u32 freeClusters);
  // "Object <ref> has been deleted by reindex|reorg" as a text event.
  int DispatchDeleteObjEvent(int code, NxRef& ref, int reindex);

  // Sets up the database's event log while the data file opens: the
  // corrupted-record listener, the log "eventlog" it writes into, and the
  // listener's stamp counter from the log. 0 when the configuration wants
  // no log; a negative code, or the log's warning.
  virtual int ConfigureFileLog();
  // The number of objects of the database: the entries of the surrogate
  // index of class 0's bucket; 0 without that bucket, error negative when
  // they could not be counted.
  virtual u32 GetNumberOfNxObjects(NxTransactionResource* resource, int& error);
  // A new factory (the caller's) for ids of a database: disallowing for an
  // empty server name or "-", the local one of base for "LOCAL"
  // (ERR_NX_ILLEGAL_USAGE without base); ERR_NX_NOT_IMPL for a server
  // until client/server work. Null when rc is negative.
  static NxSurrogateFactory* MakeSurrogateFactory(int& rc, const NxString& server,
                                                  const NxString& database, NxBase* base);
  // The encryption of the database's files; null: not encrypted. Not owned
  // by the caller.
  virtual NxEncryption* GetEncryption();
  // The callback the data file reports its progress and problems through;
  // null: none. Not owned by the caller.
  virtual NxIOCallback* GetIOCallback();
  // A root block held besides the switch's own, around reorganisation and
  // the close's final runtime flush; null: none.
  virtual NxRootBlock* GetSecondaryRootBlock();

  // Storage transaction events of the data file, forwarded by the switch's
  // transaction callback: 0.
  virtual int StartedTransaction();
  virtual int AbortedTransaction();

  // Verifies the resource's read-consistent objects against the database:
  // 0 or a negative code. ERR_NX_NOT_IMPL until the administration core
  // is built.
  virtual int VerifyReadConsistency(NxTransactionResource* resource, const NxUniqueRefs* objects);
  // Forgets the index-service session state of the resource: 0.
  int DeleteSessionTransaction(NxTransactionResource* resource) override;

  // The changes the replicator switch has checked, numbered and replicated
  // are performed here (ERR_NX_NOT_IMPL until the administration core).
  virtual int _rp_StoreBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                              NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                              NxStoreDeleteOp* op, u32 flags, NxBucket*& bucket);
  virtual int _rp_DeleteBuffer(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth,
                               const NxLockSpec* lock, const NxWatchSpec* watch,
                               NxStoreDeleteOp* op, u16 flags, NxBucket*& bucket);
  virtual int _rp_IndexMember(NxRef& ref, const NxString& member, NxIndexDataStream* keys,
                              NxIndexDataStream* reference);
  virtual int _rp_UnIndexMember(NxRef& ref, const NxString& member,
                                NxIndexDataStream* reference);
  virtual int _rp_UpdateDBIdxDescList(NxDBIdxDescList& list, u32 flags);
  // Re-reads the object's record into its descriptor (sub-object queue,
  // key image) with the read flags, into the buffer when one is given.
  // ERR_NX_NOT_IMPL until the administration core is built.
  virtual int RefreshObjDesc(NxTransactionResource* resource, NxObjDesc* desc, u16 readFlags,
                             NxPersClassBuffer* buffer, u16 filled, NxBucket*& bucket);

  // The ids an index build starts its ranges from: the next object id the
  // database will hand out (the replicator switch's cursor) and the last
  // fetchable one. ERR_NX_NOT_IMPL until the administration core wires the
  // switch.
  virtual int GetIndexBuildIds(NxObjId& next, NxObjId& lastFetchable);
  // The database's property word (NxADM_DBPROPS_* bits of the root block):
  // the switch's; 0 without a switch.
  virtual u16 GetDBProperties() const;

  // Object ids. The switch keeps the persistent limits and the reserve of
  // the upward region; attaching it empties the current block, so that the
  // next id fetches a block from it. The switch is borrowed.
  void SetReplicatorSwitch(NxReplicatorSwitch* sw);
  NxReplicatorSwitch* GetReplicatorSwitch() const { return switch_; }
  // A block of count ids: from the installed factory, else from the
  // switch's reserve (ERR_NX_NOT_OPENED without a switch).
  int FetchSurrs(NxObjId& first, short count) override;
  // Gives the unused rest of a block back to the switch's reserve when it
  // ends where the reserve goes on (first becomes null then): always 0.
  virtual int Deinit(NxObjId& first, short count);
  // A block of count ids from the top of the id space, below the ids
  // fetched before; ERR_NX_OUT_OF_OBJECT_IDENTIFIERS (nothing changes) when
  // it would reach ids of the upward region, handed out or reserved.
  int FetchLocalSurrs(NxObjId& first, short count) override;
  // Starts the upward region at id: resets the current block and stores
  // the id as the first user id.
  int SetFirstUserSurr(NxObjId& id) override;
  // Installs the factory (borrowed; null: the switch again) and empties the
  // current block: 0.
  int AllocateSurrogatesVia(NxSurrogateFactory* factory) override;
  // first: where the upward region goes on; last: the last fetchable id.
  int GetCurrentObjectIdSettings(NxObjId& first, NxObjId& last) override;
  // Shrinks the free window to first .. last and flushes the root block:
  // first must lie above where the upward region goes on and last not above
  // the last fetchable id (ERR_NX_ILLEGAL_PARAMETER); ERR_NX_REPLICATION_ENABLED
  // while replication runs.
  int InitializeObjectIdSettings(const NxObjId& first, const NxObjId& last) override;
  // A client reconnecting after the server changed brings its next id:
  // ids at or above the mark this server opened with move the first user
  // id past the client's block, unless this server handed out ids itself
  // meanwhile (ERR_NX_FAILOVER_SURROGATE_MISMATCH, and the current
  // resource loses write access). 0 for a client id of running number 0.
  int CompareSurrOfClientWithServer(NxObjId& clientNext) override;
  // The same; the caller holds critical section 13.
  int SetFirstUserSurrForReConnect(NxObjId& clientNext);
  // Non-zero keeps the switch's transaction and sequence numbers; zero
  // forces a new change. ERR_NX_INTERNAL_ERROR without a switch.
  int PreventTidSidModChange(u16 prevent) override;

  // The stored ids checked against the limits after an open: a highest
  // stored id at or above the first user id moves the first user id past
  // it; stored ids between the first user id and the last fetchable id make
  // the limits move to a free gap. 0 for a dictionary and while
  // reorganising; ERR_NX_NUMBER_OF_OBJECTS_DOES_NOT_MATCH when the object
  // count of the last commit differs from the extent of class 0.
  int CheckAndRepairHighestSurrogate();
  // Adds the reference to the extent of class 0 (remove 0) or takes it out
  // (remove not 0); the bucket's result.
  int InsertDeleteNxObjectSurrogateIndex(NxTransactionResource* resource, NxRef& ref, int remove);
  // One search on the surrogate index of class 0 at the cursor: the
  // highest stored id <= from (mode NxCMP_LTE) or the lowest >= from
  // (NxCMP_GTE) into found; ERR_NX_KEY_NOT_FOUND when there is none.
  virtual int _FindSurrogate(const NxObjId& from, int mode, NxObjId& found, NxLocalBucket* bucket,
                             NxBucketCru* cursor);
  // Finds a gap of at least two free ids between found and last and makes
  // it the new limits of both regions; ERR_NX_OUT_OF_OBJECT_IDENTIFIERS
  // when there is none. Always ends.
  int _RepairUserSurrs(NxLocalBucket* bucket, NxBucketCru* cursor, const NxObjId& next,
                       const NxObjId& found, const NxObjId& last);
  // Reports a first user id not above the highest stored id: 0 to go on.
  int _TraceFirstUserSurrMismatch(const NxObjId& first, const NxObjId& highest);

  // Hands text and code to the base's event receiver as an information
  // record; the receiver's answer, 0 without one.
  virtual int Trace(const NxString& text, int code);

  // Replication and backup, done by the replicator switch; each success
  // or failure is also an event of the database. ERR_NX_NOT_OPENED
  // without a switch.
  // 1 when the database's directory holds an enabled agent.
  u16 IsReplicationEnabled() override;
  // A failure other than ERR_NX_REPLICATION_ENABLED is logged as a text.
  int EnableReplication() override;
  // Only while the base runs a restore (else ERR_NX_DISCONTINUED): forces
  // every agent off.
  int DisableReplication() override;
  // A change of the default standby moves the reconnect server: the
  // standby's server, or none.
  int AddReplicationAgent(NxReplicatorDesc& desc, u32 mode) override;
  int ModReplicationAgent(NxReplicatorDesc& desc, u32 mode) override;
  int DelReplicationAgent(u32 agentId, u32 mode) override;
  // A status also gets the physical name of its agent's server.
  int GetReplicationAgent(u32& index, NxReplicatorDesc& desc) override;
  int RestoreBackup(NxRestoreDesc& desc) override;
  int SwitchBackup(NxString& first, NxString& second, u16 mode) override;
  // The reconnect server follows desc: a default standby of this database
  // that tolerates no errors becomes it; a server that is no longer the
  // standby stops being it. 0.
  int CheckReconnectServer(NxReplicatorDesc& desc);

  // Creates the database `name` of this dictionary, recorded as the
  // dictionary `dictName` on `server`, in this process (the dictionary's
  // local creation): ERR_NX_ILLEGAL_USAGE on the administration of a
  // database (a client may send the request there).
  int CreateDatabase(const NxString& name, const NxString& dictName, const NxString& server,
                     NxParameterSet* parameters) override;

  // The class number of a class file name: optional "_", decimal digits up
  // to the first "." (or the end); 0 for a name starting with ".".
  static int GenClassId(const NxString& name, u32& classNumber);
  // "%05d_%s" of number and base name, "_%05d_%s" for a dictionary; the
  // whole name whatever its length.
  static int GenIndexSpecName(u16 number, const char* base, int dictionary, NxString& out);

  // ---- Members and small accessors -------------------------------------
  // The switch's root block; null without a switch.
  NxRootBlock* GetRootBlock() const;
  // Sets the root block's modification time to now and marks it dirty;
  // nothing without a root block.
  void TouchModificationTime();
  // Forwarded to the switch (ERR_NX_NOT_OPENED without one).
  int SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid);
  int GetCommitedIds(u32& tid, u32& sid);
  // The linked dictionary's LinkDictionary: ERR_NX_ILLEGAL_USE without one.
  int DictionaryLink();
  // The address and kind of a damaged record of the running repair
  // session, by its stamp: the base's current resource answers
  // (ERR_NX_ILLEGAL_USE, 0 and 0 when that is no repair resource).
  int MapStamp(u32 stamp, u32& mapped, u16& level);
  // The data file's cluster size and record header size, as read at Init.
  void GetDiskParms(u32& clusterSize, u16& recordHeaderSize) const {
    clusterSize = clusterSize_;
    recordHeaderSize = recordHeaderSize_;
  }
  // Reads the disk parameters from the data file's status record; the
  // record header size becomes the internal records' payload offset.
  int ReadDiskParms();
  u16 GetLocalFlags() const { return localFlags_; }
  // Replaces the flag word (NxLADMIN_* bits) the configuration gave.
  void SetLocalFlags(u16 flags) { localFlags_ = flags; }
  NxObjMgr* GetObjMgr() const { return objMgr_.get(); }
  NxIndexServiceList& GetIndexServiceList() { return indexServices_; }
  // Replaces the encryption by the one the description makes (and keys);
  // none without a description: 0, or the factory's or the key's error
  // (no encryption is kept then).
  int CreateEncryption(NxEncryptionDesc* description);
  // Releases the encryption: 0.
  int ClearEncryption();
  // The root block of the reorganisation target, owned from now on.
  void SetReorgRootBlock(NxRootBlock* rootBlock);
  NxRootBlock* GetReorgRootBlock() const { return reorgRootBlock_.get(); }
  // The root blocks of a reorganisation's old file, the copy's source, and
  // of its new file, the copy's target; null without a reorganisation. A
  // reorganisation keeps the old file as the current root block and the
  // new one beside it; a copy from a second root block (NxRM_REORGDICT)
  // makes the new file the current root block and opens the old one
  // beside it.
  NxRootBlock* GetReorgSourceRootBlock() const;
  NxRootBlock* GetReorgTargetRootBlock() const;
  // The event log held for the database; null: none configured.
  NxLogDestination* GetEventLog() const { return eventLog_; }

  // ---- Slots answered here until their Parts are built -------------------
  // Linking a dictionary and making reads consistent need nothing more in
  // process: 0.
  virtual int LinkDictionary();
  int MakeReadConsistent(NxTransactionResource* resource, const NxUniqueRefs* objects) override;
  // Transactions of a client connection: refused (ERR_NX_NOT_IMPL) in
  // process, as are a preload and the locks of the whole database.
  virtual int Begin(u16 mode);
  virtual int Commit(u16 mode);
  virtual int Abort(u16 mode);
  virtual int Prepare(u16 mode);
  virtual int CheckPoint(u16 mode);
  virtual int BeginModify(u16 mode);
  virtual int CommitModify(u16 mode);
  virtual int AbortModify(u16 mode);
  virtual int PreLoad(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch);
  int LockAll(NxLockSpec* lock) override;
  int UnlockAll(NxLockSpec* lock) override;
  // Fills the records that are given: data from the data file's status
  // (a root-block record also from the root block through the switch),
  // index from the status of the index file when that is a file of its
  // own (else it stays as it was). The revision of each record decides
  // which fields are written. ERR_NX_NOT_OPENED without a data file;
  // ERR_NX_ILLEGAL_PARAMETER for a record kind its revision cannot hold.
  int DatabaseFileInfo(NxFileInfo* data, NxFileInfo* index) override;
  // One record from one block file's status (and its extended status
  // for an extended record).
  int GetFileInfoFromZIRO(NxFileInfo* info, ZIRO* file);
  // A base that gives up its exclusive writer mode (0x0204) for a mode
  // with bit 0x2 or 0x4 lets the switch number its changes again: 0.
  int DegradeOpenMode(u16 oldMode, u16 newMode);

  // ---- Internal records and auto values ---------------------------------
  u32 GetInternalRecordId(u32 slot);
  int NumInternalRecord() const;
  int IsInternalRecord(u32 recordId) const;
  // The record of a slot, record header first; 0 and nothing read when
  // the slot is empty.
  int LoadInternalRecord(MemFile* record, u16 slot) override;
  int StoreInternalRecord(MemFile* record, u16 slot) override;
  int LocalStoreInternalRecord(MemFile* record, u16 slot, u16 replicate);
  int StoreBaseDirectory(MemFile* record, u16 mode) override;
  int LoadBaseDirectory(MemFile* record, u16 mode) override;
  int LockBaseDirectory(u16 mode) override;
  // Saves the cached descriptor list (record 8) now, or with the next
  // commit when deferred; 0 for a dictionary.
  int SaveDBIdxDescList(u16 deferred);
  // The same for the auto values (record 10, replicated).
  virtual int WriteAutoValueRecord(u16 deferred);
  // Reads record 10 into list: a damaged or truncated record gives
  // ERR_NX_BUFFER_CORRUPTED and leaves list as it was. 0 for a dictionary.
  int ReadAutoValueRecord(NxAutoValues* list);
  // Re-reads the cached auto values from the file (nothing when record 10
  // does not exist).
  int RefreshAutoValueRecord();
  // Takes over the values of source into the cached list; unchanged stays
  // 1 only when both lists have the same classes with the same types.
  int SetAutoValueRecord(NxAutoValues* source, u16& unchanged);
  // The client registration id of the bucket of the class a class file
  // name designates (the bucket is opened).
  int DemandBucket(const NxString& name, u64& registrationId);
  // ---- Index services and their sessions --------------------------------
  // The listed service at a position (null when there is none).
  int GetIndexService(short position, NxIndexService*& service) const;
  // The listed service of that name, else loaded from its module and
  // listed; put into the running session collect at once.
  int GetIndexService(const NxString& name, NxIndexService*& service) override;
  // The module a service loads from: built in for "DOZ-Index-Service" and
  // "verity", else configured (loadModule, loadLibrary) or
  // ERR_NX_CFG_NOT_FOUND. A name that is no plain identifier is refused
  // with ERR_NX_CFG_NOT_FOUND before any configuration is read.
  int GetIndexServiceModuleName(const NxString& name, NxString& module) const;
  int LoadIndexService(const NxString& name, NxIndexService*& service) const;
  int UnloadIndexService(const NxString& name, NxIndexService* service) const;
  // Opens the service's session on the database once and registers the
  // service with the current transaction resource.
  virtual int OpenIndexSession(const NxString& name, NxIndexService*& service, u16 mode);
  virtual int CloseIndexSession(const NxString& name);
  virtual int IsIndexSessionOpen(const NxString& name);
  // Closes, deregisters and unloads every listed service.
  int CloseAllIndexSessions();
  // Flushes every open session: the first error, after all were flushed.
  int FlushAllIndexSessions();
  int BeginSessionTransaction(NxTransactionResource* resource) override;
  int PrepareSessionTransaction(NxTransactionResource* resource) override;
  int CommitSessionTransaction(NxTransactionResource* resource) override;
  int AbortSessionTransaction(NxTransactionResource* resource) override;
  int BeginSessionCollect() override;
  int EndSessionCollect() override;
  int CancelSessionCollect() override;

  // ---- The index descriptor list ----------------------------------------
  // Builds (at create or in maintenance runs), loads and initialises the
  // cached list with the configured index states, checks that its index
  // services load and starts the online index tasks.
  int InitializeDBIdxDescList(u16 pass, u16& reindexNeeded, u16& autoValuesNeeded);
  // Passes a list of requested states to the agents and applies it.
  virtual int UpdateDBIdxDescList(NxDBIdxDescList& list, u32 flags);
  // Appends a copy of every cached entry to out.
  virtual int FillDBIdxDescList(NxDBIdxDescList& out);
  // Hands the scheduler one task that builds, resumes and destroys the
  // indexes the descriptor list asks for, to start after delay seconds (0
  // counts as 1). Nothing starts for a negative delay, a base opened
  // read-only or exclusively or in a running mode, transactions chosen
  // other than by thread, no scheduler or an empty list. Always 0.
  virtual int StartOnlineIndexTasks(int delay);
  // One object of an index build or update: read and stored again with
  // its index entries made anew (record kept), in a storage transaction
  // of the manager when one is given (grouping: nested in the running
  // one). An object a unique index refuses is deleted only with
  // forceDeleteOnError outside online builds, else kept and counted
  // defect. 0 or the failure; the counters may be null.
  int UpdateIndexOnBuffer(NxTransactionResource* resource, NxRef& ref, NxTypeMgr* types,
                          NxUpdateIndexCounter* counter, TransactionManager* manager, int grouping);
  // Brings the extents and indexes up to the dictionary's revision, from
  // its revision and update logs: new ones built, changed ones rebuilt,
  // removed ones dropped, the auto values adjusted. Runs only in the
  // running mode NxRM_UPD_INDEX or for a resource with the index-update
  // mark. 0, ERR_NX_MAJOR_VERSION when the structure changed so that
  // everything must be reindexed, ERR_NX_NO_REVLOG when the update logs
  // are gone, ERR_NX_DATABASE_VERSION for a format that cannot take the
  // changes, or the failure.
  int UpdateIndex(const NxParameterSet* params);
  // Puts the extent or index of the update-log entry of cls into the
  // update state (force: also a deferred one). 0 when there is nothing to
  // do or it was put there, 1 when it already was (and for an extent of
  // class 0), ERR_NX_NO_INDEX when it is not open and not disabled.
  int Propagate4Update(NxMetaPersClass* cls, NxUpdateLogEntry* entry, unsigned short force);
  int ActivateAccessPattern(NxTransactionResource* resource, const NxString& name) override;
  // 0 when the member index of that name of the persistent class can be
  // used through cursors or streams (always 0 without a linked
  // dictionary): ERR_NX_ILLEGAL_PARAMETER for a class that is not
  // persistent or has no bucket, ERR_NX_NO_INDEX when the class has no
  // such index, else the answer of the bucket that holds the index.
  int CheckIndexAvailability(const NxString& className, const NxString& indexName);
  // Member-path index entries of one object: through the switch (and its
  // agents) to _rp_IndexMember / _rp_UnIndexMember.
  virtual int IndexMember(NxRef& ref, const NxString& memberPath, NxIndexDataStream* keys,
                          NxIndexDataStream* secondary);
  virtual int UnIndexMember(NxRef& ref, const NxString& memberPath, NxIndexDataStream* secondary);
  // A store by reference alone, whose record the server would read:
  // refused in process (ERR_NX_NOT_IMPL).
  virtual int Store(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch);

  // ---- The event log and the file-size limits ---------------------------
  // Scans the event log: format NxEVENTLOG_COLLECT appends its events in
  // time order to list, NxEVENTLOG_PRINT traces them; any other format is
  // ERR_NX_ILLEGAL_PARAMETER. fromStamp 0xFFFFFFFF scans only a log that was
  // not closed cleanly.
  int ScanEventLog(u32 fromStamp, const NxDateTime& start, const NxDateTime& end, u32 groupMask,
                   u32 fifth, NxEventLogFormat format, u32& highestStamp, NxDatabaseEventList* list);
  // Empties the event log: ERR_NX_ILLEGAL_USE without one.
  int TruncateFileLog();
  // The bytes of a logged corrupted record: ERR_NX_ILLEGAL_USE without an
  // event log; ERR_NX_NOT_IMPL until repair sessions are built.
  int GetCorruptedRecordFromLog(u32 stamp, MemFile& out);
  // Non-zero limits (MiB per piece) for the data file and the index file.
  int SetFileSizeLimit(int dataLimit, int indexLimit) override;

  // ---- Re-storing one object ---------------------------------------------
  // The record header of an object record as the data file returns it:
  // the header behind the block file's record prefix; length becomes the
  // record's length behind the prefix. The header's size (12), or
  // ERR_NX_RANGE when the record holds no header there.
  int ReadRecordHeader(MemFile& record, NxRecordHeader& header, unsigned& length);
  // Stores the object of ref (B: its record) again through the store
  // path, which rebuilds its index entries: read with the record's class
  // `own`, its variable-length table checked, converted to `target` when
  // `convert` is set and the versions differ (ref then takes the new
  // version), and stored with the run's flags plus NxSTORE_REF_AGAIN. An
  // index under construction that refuses the object is switched off and
  // the store tried again, once per such index; with forceDeleteOnError a
  // store's warning is tried again once. The counters, the illegal-record
  // note, the transaction manager (with the grouping switch) and the event
  // list may be null. 0, or the read's, check's or last store's result.
  // Flag 0x20000000 (the reference walk) answers ERR_NX_NOT_IMPL before
  // anything is read.
  int ReorgBuffer(NxTransactionResource* resource, NxRef& ref, NxRecordHeader& header,
                  NxMetaPersClass* target, NxMetaPersClass* own, NxTypeMgr* typeMgr, u32 flags,
                  u16 convert, ReorgCounter* counters, int& note, TransactionManager* manager,
                  int grouping, _ReorgEvent** events);
  // Switches off every index under construction whose failure with
  // `error` the transaction's error details record for the object, and
  // reports them in one index action event. Non-negative when an index
  // was switched off; the error itself when none matched; a class
  // lookup's failure.
  int HandleFailReindex(NxTransactionResource* resource, const NxObjId& id, int error);

  // The cached lists; null until loaded. Owned.
  NxDBIdxDescList* GetDBIdxDescList() const { return idxDescList_.get(); }
  void SetDBIdxDescList(NxDBIdxDescList* list);
  NxAutoValues* GetAutoValues() const { return autoValues_.get(); }
  void SetAutoValues(NxAutoValues* list);

  // ---- What the buckets use -------------------------------------------------
  // Makes the local bucket of cls and registers it with the object
  // manager; the extent opens now in running modes NxRM_REORG and
  // NxRM_UPD_INDEX (opened, or created when it is missing) and when create
  // is set (created). A bucket that fails to open or register is
  // destroyed; another thread's registration first counts as success.
  int OpenBucket(NxMetaPersClass* cls, u16 create) override;
  // The same after a schema update (not for a dictionary): the extent
  // opens unless the class has neither extent nor index.
  virtual int UpdateBucket(NxMetaPersClass* cls);
  // ---- The object read path ----------------------------------------------
  // Reads the object of ref for the base's current transaction resource
  // (GetBuf with read flags 0x0400, 0x0408 when clientRead is 0).
  int Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
          unsigned short clientRead, unsigned short filled, NxPCBufCollection* collection,
          short count, NxRef* refs, int* results, const NxLockSpec* listLock,
          const NxWatchSpec* listWatch, unsigned originCounter, NxBucket* bucket) override;
  // The short form of the buckets' reads: one reference, no list.
  virtual int GetBuf(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                     const NxLockSpec* lock, const NxWatchSpec* watch, u16 clientRead,
                     u16 filled, NxPCBufCollection* collection, u16 flags, NxBucket*& bucket);
  // Reads ref (class number 0 completed from the object's entry; the null
  // id ERR_NX_NO_REFERENCE) and then each of the count references of
  // refs, writing each element's result into results when given. A lock
  // or watch with a depth is applied by Lock_Watch before the read. The
  // main read's result; list failures show only in results.
  int GetBuf(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
             const NxLockSpec* lock, const NxWatchSpec* watch, u16 clientRead, u16 filled,
             NxPCBufCollection* collection, short count, NxRef* refs, int* results,
             const NxLockSpec* listLock, const NxWatchSpec* listWatch, u32 originCounter,
             u16 flags, NxBucket*& bucket, NxMetaPersClass* target);
  // One object: registers the record (a temporary one without buffer) and
  // the transaction as the descriptor's client with the lock and watch,
  // reads the record (or takes the filled one), converts it to the target
  // version, checks rights, restores a persistent lock and extracts the
  // descriptor's keys and sub-objects. ERR_NX_FOREIGN_REFERENCE for
  // another database's object, ERR_NX_ALREADY_DELETED for the null id or
  // a record gone. A failure leaves nothing the call registered.
  // tested: the caller's access test of the same read, with nothing in
  // between that could change the answer; it is not made again.
  int GetBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                NxLockDesc* lock, NxWatchDesc* watch, u16 clientRead, u16 filled,
                NxObjDesc* desc, NxPCBufCollection* collection, u16 flags, NxBucket*& bucket,
                u32 depth, u32* counter, NxRef* origin, NxUniqueRefs* visited,
                NxMetaPersClass* target, const nx_read::TestedAccess* tested = nullptr);
  // ---- Seal verification ---------------------------------------------------
  // One result per entry of list, appended to results in list order (see
  // RegisterAndVerify); the entries lock with first (flag 2) or second
  // (flag 1). 0 when every result is 0, else WRN_NX_APPLY.
  int VerifySeal(NxTransactionResource* resource, NxSealVerifyDataList* list,
                 const NxLockSpec* first, const NxLockSpec* second, NxIntList* results);
  // Reads one object under the lock its flags choose and compares its
  // stored seal with the expected one: 0 unchanged (or no comparison
  // asked, flag 8), ERR_NX_OBJECT_MODIFIED, ERR_NX_ALREADY_DELETED,
  // ERR_NX_OBJECT_MOVED, or the read's code. bucket is shared by the
  // calls of one verification.
  int RegisterAndVerify(NxTransactionResource* resource, const NxSealVerifyData* data,
                        NxLockDesc* first, NxLockDesc* second, NxBucket*& bucket);
  // The physical read at ref's block id; a block holding another object's
  // record (or none) is repaired once by looking the object up, the new
  // block id going into ref, the descriptor and the shared record. cls and
  // bucket become those of the stored class; header, on success, the
  // record's header as read by its check.
  int ReadRecord(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                 NxObjDesc* desc, NxMetaPersClass*& cls, NxLocalBucket*& bucket, NxTLS* tls,
                 NxRecordHeader& header);
  // The record just read against ref: ERR_NX_DIFFERENT_SURR for another
  // object, ERR_NX_DIFFERENT_CLID (mismatch 1) for a class that neither is
  // nor derives from ref's, ERR_NX_BUFFER_CORRUPTED for a class part whose
  // offsets run past the record. header: the record's header it read.
  int CheckBufferRef(NxPersClassBuffer* buffer, NxRef& ref, NxObjDesc* desc,
                     NxMetaPersClass*& cls, int& mismatch, NxLocalBucket*& bucket,
                     NxRecordHeader& header);
  // Completes a missing block id (0 or 1) from the descriptor, else by
  // looking the object up.
  int CheckBlockId(u32& block, NxObjDesc*& desc, NxBase* base, NxRef& ref);
  // Converts the record in from (of fromClass) into to (of toClass).
  int ConvertBuffer(NxMetaPersClass* fromClass, NxPersClassBuffer* from, NxMetaPersClass* toClass,
                    NxPersClassBuffer* to);
  // Converts the record read into buffer (of cls, ref's version) in place
  // to target (the newest version of cls when null): ref, the descriptor
  // and cls then name target. 0 when already there; the conversion's
  // error leaves the record as read.
  int ConvertToTarget(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                      NxObjDesc* desc, NxMetaPersClass*& cls, NxMetaPersClass* target);
  // Fills the descriptor's key image and sub-object queue from the record
  // as the read flags and the descriptor's state ask.
  int ExtractObjDesc(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                     u16& filled, NxObjDesc* desc, NxMetaPersClass* cls, u16 flags,
                     NxLocalBucket*& bucket);
  // ---- The object lock and watch path ------------------------------------
  // Grants the lock and the watch (either may be null; NxLK_NONE and mode
  // 0 count as absent) on the object of ref for the transaction that owns
  // them, made the base's current one for the call; with a depth also on
  // the objects it references. parent is the descriptor of the depth walk
  // that reached the object (null at the top), buffer one that holds the
  // object already. ERR_NX_NO_REFERENCE for an invalid reference,
  // ERR_NX_ILLEGAL_WATCHMODE for NxWATCH_INSERT, ERR_NX_FOREIGN_REFERENCE
  // when a depth reaches another database, the registry's refusal
  // otherwise; a refused tree at the top leaves none of it granted.
  virtual int Lock_Watch(NxTransactionResource* resource, NxRef& ref, NxLockDesc* lock,
                         NxWatchDesc* watch, NxPersClassBuffer* buffer, u16 filled,
                         NxObjDesc* parent, NxCheckOutSpec* checkOut, NxBucket*& bucket);
  // Answers an object-state request from a descriptor (refreshed from its
  // record first when it is out of date): 0, or WRN_NX_ALREADY_DELETED for
  // an object no longer stored, whose state is filled all the same.
  int FillObjectInfo(NxObjectState* state, NxObjDesc* desc, const NxClientId* client);

  // ---- Lock and watch administration -------------------------------------
  // In the base's current transaction resource. A list (kind 3: NxRef, 1:
  // NxObject*, else NxOnDemand elements) is locked all or nothing.
  // Releasing refuses the implicit transaction locks (NxLK_TRANSACT_MODE)
  // with ERR_NX_ILLEGAL_LOCKMODE; a list release goes on past failures
  // except ERR_NX_OBJECT_MOVED.
  int LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int LockWatch(NxVArray* list, unsigned int kind, const NxLockSpec* lock,
                const NxWatchSpec* watch) override;
  int UnlockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                  NxCollectList* list) override;
  int UnlockWatch(NxVArray* list, unsigned int kind, const NxLockSpec* lock,
                  const NxWatchSpec* watch, NxCollectList* collect) override;
  // Drops the resource's lock and watch on the object (when given) and its
  // registration: the release's result.
  int ReallyForget(NxTransactionResource* resource, NxRef& ref, const NxLockSpec* lock,
                   const NxWatchSpec* watch, NxCollectList* list) override;
  // The object's state from its descriptor (ERR_NX_NO_OBJDESC when no
  // transaction uses it), and the list form over the registry
  // (ERR_NX_RANGE past its end, ERR_NX_ILLEGAL_PARAMETER for a record that
  // is not an object-information state).
  int GetObjectInfo(const NxRef& ref, NxObjectState& state) override;
  int GetObjectInfo(NxObjectState* state, int position, const NxClientId* client) override;
  // Writes or deletes an object's record: given an update operation, at
  // once (the operation's commit); without one inside a transaction, the
  // change is queued. ERR_NX_NOT_IMPL until the object paths are built.
  virtual int StoreBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                          const NxLockSpec* lock, const NxWatchSpec* watch, NxStoreDeleteOp* op,
                          u32 kind, NxBucket*& bucket);
  virtual int DeleteBuffer(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth,
                           const NxLockSpec* lock, const NxWatchSpec* watch, NxStoreDeleteOp* op,
                           u16 flags, NxBucket*& bucket);
  // The current transaction resource's store and delete through the
  // replicator switch, with no operation and flags 0.
  int Delete(NxRef& ref, NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
             unsigned short flags, NxBucket* bucket) override;
  int Store(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
            const NxWatchSpec* watch, NxBucket* bucket) override;
  // Stores the object again (its current record read at level when no
  // buffer is given), keeping the descriptor's property word in the new
  // record header: the lock path's store of a persistent-lock change.
  virtual int UpdateBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                           int level, NxObjDesc* desc, NxBucket*& bucket);
  // The process-wide marker of a running reorganisation: the extent then
  // accepts an object id it holds already.
  static void SetReorganisationRunning(bool running);
  static bool IsReorganisationRunning();

  // ---- Recovery control, login and client rights ------------------------
  // Each recovery operation works on the file transaction manager of the
  // base's storage transactions (ERR_NX_INTERNAL_ERROR without one), maps
  // its result through the base and reports what happened as an event.
  // The eight settings of the recovery file, appended to out when given
  // ("initSize", "maxSize", "actSize", "path", "logicalPath",
  // "transactionThreshold", "memoryThreshold", "includeUserTransactions").
  // No event.
  int RecoveryState(NxParameterSet* out);
  // The current settings, overridden by those in `in` ("logicalPath"
  // before "path"); a configuration that changes nothing answers 0 without
  // an event, any other outcome is reported as a text.
  int ConfigureRecovery(const NxParameterSet* in);
  // Enables recovery with the configured sizes, path and thresholds
  // (recovery* keys of the database, its dictionary, or global) and the
  // administration's database version. ERR_NX_RECOVERY_ALREADY_ENABLED
  // when it runs already, without an event.
  int EnableRecovery();
  int DisableRecovery();
  int ForceNoRecovery() override;

  // Logs the user of that login name in: the password is checked against
  // the user's verifier, the user's rights are handed to the buckets and
  // derived over the class tree, and the user becomes the current user
  // (of the client's record for a client of the server). A failure leaves
  // no rights behind and the user as it was; the administration counts as
  // authorization-enabled afterwards either way.
  int LogIn(NxString& loginName, NxString& password, NxClient* client) override;
  // Only the user of this administration's last successful login, with
  // its number or -4 (workspaces): else ERR_NX_NO_PERMISSION and nothing
  // changes. ERR_NX_AUTHORIZATION_NOT_ENABLED without authorization.
  int SetCurrentUser(NxString& name, short number) override;
  // Hands the user's rights to the buckets of their classes (taking them
  // out of the entry) and derives the rights of every class from class 0
  // down. The first error stops it; rights handed out before stay.
  int PrepareAccess4Client(NxUserEntry& user, NxClient* client);
  // Gives cls the client's right of its own bucket, else a copy of
  // inherited, and passes it on to the derived persistent classes.
  int DeriveAccess4Client(NxClientClassRight* inherited, NxMetaPersClass* cls, NxClient* client);
  // Gives cls the right of its nearest base class that has one.
  virtual int InheritAccess4Client(NxMetaPersClass* cls, NxClient* client);
  // Removes the client's right from every open bucket: 0, or the first
  // error after all buckets were visited.
  int CleanAccess4Client(NxClient* client);
  // Lends the rights administration another way to the buckets' rights
  // (tests); null: the buckets through the object manager. Borrowed.
  void SetBucketRights(NxBucketRights* rights) { lentBucketRights_ = rights; }
  // The inlet through which another database feeds its changes into this
  // one: ERR_NX_NOT_IMPL until the switch makes inlet buffers.
  int GetReplicationInlet(NxInlet*& inlet, u16 mode);
  // ---- Opening and closing the database ---------------------------------
  // Brings the database (or dictionary) into use: encryption, data file
  // and root block through the switch (replaying an interrupted run),
  // Init, the duplicate-tree setting, the dictionary link, the agents, the
  // scheduler and the index descriptor list, the set-up of a reindex or a
  // reorganisation, the auto values. create is non-zero while the data
  // file is being made. On success the state is 2 (open); a failure leaves
  // state 0, adds NxRM_FAILED to the base's running mode and has run Close
  // (except for ERR_NXLF_DATABASE_LOCKED, where nothing was opened).
  int Open(NxClassDict* dict, u16 create, NxBaseLocation location) override;
  // Takes the database properties, disk parameters and database version
  // of the open data file and empties the current object-id block: 0, or
  // the status read's error.
  virtual int Init();
  // Releases everything Open took, in a fixed order, running every step
  // whatever failed before: the first error.
  int Close() override;
  // Flushes the data file and then every open index session: the first
  // error of both.
  int Flush();
  // 0 closed, 2 open.
  u16 GetState() const { return state_; }
  // The scheduler Open made for the database; null: none. Owned.
  NxScheduler* GetScheduler() const override { return scheduler_.get(); }
  // Replaces the scheduler (stopped first; tests record what it is
  // given). Takes ownership.
  void SetScheduler(NxScheduler* scheduler);

  // ---- Dictionary versions and stamps -----------------------------------
  // The type-manager version of the data file (the switch's); 0 without a
  // root block.
  u16 GetTypeMgrVersion() override;
  // The cached dictionary version record, read through the switch while
  // the cache is still the empty record.
  int GetDictVersInfo(NxDictVersInfo& info) override;
  // Caches the record and stores it through the switch (replicated).
  int SetDictVersInfo(const NxDictVersInfo& info) override;
  // The switch's record's index version, layout version and revision: 0.
  int GetVersions(u16& indexVersion, u16& layoutVersion, u16& revision) override;
  // Merges the logs into the stored ones and sets the numbers, all through
  // the switch.
  int SetVersions(u16 indexVersion, u16 layoutVersion, u16 revision, NxRevisionLogs* revisions,
                  NxUpdateLogs* updates) override;
  // The version record's modification time; the root block's creation time.
  int GetModifyTime(NxDateTime& stamp) override;
  int GetCreationTime(NxDateTime& stamp) override;
  // Appends the stored revision and update logs from revision `from` on
  // and gives both lists the stored headers (format version, count).
  // ERR_NX_DATABASE_NEWER_VERSION for a log of a newer format and
  // ERR_NX_BUFFER_CORRUPTED for a damaged one, with nothing appended.
  int GetRevision(u16 from, NxRevisionLogs& revisions, NxUpdateLogs& updates) override;
  // On a dictionary: checks a database's version record against this
  // dictionary's revision log. 0 (also on a database), WRN_NX_DICTIONARY_OLD
  // for a database of a later revision, ERR_NX_DICTIONARY_MISMATCH for
  // another dictionary, ERR_NX_DATABASE_MISMATCH, ERR_NX_DICTIONARY_BRANCH
  // for a revision the log does not know, or with check set and
  // checkDictNewerFactory on ERR_NX_DICTIONARY_NEWER_THAN_FACTORY. Unknown
  // versions take revision 0 and this dictionary's other versions.
  int ExamineRevLog(NxDictVersInfo& info, u16 check) override;
  // Forwarded to the switch (ERR_NX_NOT_OPENED without one).
  int GetParentBase(NxString& name, NxDateTime& stamp) override;
  int SetParentBase(const NxString& name, const NxDateTime& stamp) override;
  int GetDictId(NxString& first, NxString& second) override;
  int SetDictId(const NxString& first, const NxString& second) override;
  int GetDBDictionary(NxString& logical, NxString& physical, NxDateTime& stamp) override;
  int SetDBDictionary(const NxString& logical, const NxString& physical,
                      const NxDateTime& stamp) override;

  // ---- References, repair records and the error scan ---------------------
  // Completes the reference from the stored object (its B part): from the
  // descriptor's cached reference when it has one, else through the bucket
  // of class 0, whose result updates the descriptor. 0 for a null id; an
  // object already deleted is WRN_NX_UNLINKED_SURROGATE.
  int RefreshObjRef(NxTransactionResource* resource, NxRef& ref, NxObjDesc* desc, int uncached);
  // Enters the reference in the extents of the class and its bases; the
  // first non-zero result of an extent ends the walk.
  int StoreObjRef(NxTransactionResource* resource, NxMetaClass* cls, NxRef& ref, int flag,
                  NxClidList* visited);
  // Removes the reference from the extents of the class and its bases: an
  // extent that no longer holds it gives WRN_NX_ALREADY_DELETED after the
  // others; classes without a bucket are passed.
  int DeleteObjRef(NxTransactionResource* resource, NxMetaClass* cls, NxRef& ref,
                   NxClidList* visited);
  // The same for the class of the referenced object.
  int DeleteFromAllsets(NxTransactionResource* resource, NxRef& ref);
  // Removes every index entry and every extent entry of the objects the
  // container lists: a stream index loses an object's entries at once,
  // the other indexes of the classes walked lose them in bulk at the end
  // (one key container, one DeleteKeys per index). Objects of a class
  // without a bucket are passed; the first error ends the removal.
  int DeleteAllIndexEntries(NxTransactionResource* resource, NxIndexDataStreamContainer* objects);
  // The key container of the surrogate index of class 0's bucket, made by
  // its index service (the caller deletes it); null and the error when the
  // bucket is not open or has no service.
  int MakeDataContainer(NxIndexDataStreamContainer*& out);
  // Lets the index service that made the container fill its entries (for
  // the surrogate index: the full references of the block ids it holds).
  // 0 for no container; ERR_NX_INTERNAL_ERROR when the container names no
  // index or its index no service; else the service's answer.
  int FindKeys(NxIndexDataStreamContainer* container);
  // One class's part of DeleteAllIndexEntries: the reference's entries
  // leave each stream index of the bucket now; every other index joins
  // `done` (most recent first), the key container made on the first.
  int _DeleteAllIndexEntriesForOneClass(NxLocalBucket* bucket, std::vector<NxIndexSpec*>& done,
                                        NxIndexDataStreamContainer*& container, const NxRef& ref);
  // The raw record calls of repair, through the switch.
  int RepairDelete(NxTransactionResource* resource, u32 recordId, const NxRef& ref,
                   BlkAppChecker* checker);
  int RepairUpdate(NxTransactionResource* resource, u32 recordId, const NxRef& ref, u32 length,
                   MemFile* record, BlkAppChecker* checker);
  int RecordRead(NxTransactionResource* resource, u32 recordId, u32& length, MemFile* record,
                 BlkAppChecker* checker);
  // Reads every record of the data file and lists each one whose checksum
  // fails in bad, as a reference whose B part is the record id. Nothing
  // when the file carries no checksums. "reorgMaxRecordSize" (parameter,
  // else the global key) bounds what is read. 0 at the end of the file,
  // ERR_NX_BREAK when the event receiver stops it, or the first read error
  // the scan does not know.
  int ScanForErrors(NxIndexDataStreamContainer* bad, const NxParameterSet* params);
  // ---- Re-encryption ----------------------------------------------------
  // Rewrites every record of the data file (and of a separate index file
  // on the same encryption) from the old to the new encryption of the
  // re-encryption Open installed, in storage transactions bounded by
  // "adminCacheSize" (KB); "adminDeleteOnError" deletes unreadable
  // records, "adminLogFile" names a log to append to. Resumes after the
  // last record a file remembers. On success the new encryption is the
  // database's. ERR_NX_REPLICATION_ENABLED while replication is active,
  // ERR_NX_ILLEGAL_USE when the database is not open for a re-encryption,
  // ERR_NX_BREAK when the event receiver stops it (what was done stays).
  int DatabaseRecoding(const NxParameterSet* params);
  // The in-process shell of this database, made on first use (null when
  // memory is short); it lives as long as the administration.
  NxDatabaseShell* GetDatabaseShell() override;
  // The consistency check of the open database, in up to four phases: the
  // block analysis of the data file, the object pass, the block analysis
  // of a separate index file and the check of every index ("recordLevel",
  // "objectLevel", "indexRecordLevel", "indexLevel"; all four with their
  // defaults without parameters). Changes nothing. 0 for a sound database;
  // a warning that names the run that mends it (WRN_NX_DATABASE_NEEDS_*);
  // WRN_NX_NO_PERMISSION when objects could not be read for want of a
  // right and nothing else was found; or the error that stopped it. A set
  // holding "convert2DupTree" runs Convert2DupTree instead.
  int DatabaseCheck(const NxParameterSet* params);
  // Prints the findings of one block pass (legend, header, one line each)
  // and its conflict and leak counts to the trace and to log (a FILE*, may
  // be null); text events for record conflicts and free-store defects. 0.
  int PrintCheckSummary(BlkAnalyseObj* analysis, void* log);
  // Asks every positional index service to convert each of its indexes to
  // duplicate trees, then marks the root block converted. Needs an
  // exclusive open (ERR_NX_NO_EXCLUSIVE_ACCESS) and holds the base's writer
  // side throughout. A failing index does not stop the others; its error is
  // the answer unless listing the indexes failed. ERR_NX_BREAK when the
  // event receiver or a service stop ends it; the mark is set only when
  // every index was converted. 0 at once for a dictionary.
  int Convert2DupTree();
  // The root block's property word, through the switch (0 without one),
  // and whether any bit of mask is set in it.
  u16 GetRootBlockDBProperties() const;
  bool IsRootBlockDBPropertySet(u16 mask) const;
  // Sets or clears the recovery-suppressed property, raw (not replicated);
  // ERR_NX_NOT_OPENED without a switch.
  int SetDBPropertyRecoverySuppressed();
  int ClrDBPropertyRecoverySuppressed();
  // Traces text with code and dispatches it as a text message.
  void TraceAndDispatch(const char* text, int code);
  // The same for head followed by the current date and time and a blank.
  void TraceStamped(const char* head, int code);
  // head followed by the current date and time and a blank.
  static std::string StampedText(const char* head);
  // Gives the free clusters at the end of the data file and of a separate
  // index file back to the file system: the logical ends in one storage
  // transaction, then the physical files. ERR_NX_TRUNCATE_NOT_ALLOWED
  // inside a transaction or during an external backup. The parameter set
  // is not used.
  int DatabaseTruncate(const NxParameterSet* params);
  // Tidies the free-store management of the data file and of a separate
  // index file in the phases the NxDFRG_ flags ask for, and converts the
  // storage file headers for NxDFRG_TB_CONVERT; the result of the last
  // step.
  int Defragment(u32 flags);
  // Whether Open found the files already re-encrypted to the target (a run
  // that ended with its final commit before its caller took the new
  // encryption as current): the re-encryption then has nothing to do.
  bool RecodingAlreadyDone() const { return recodingDone_; }
  // The walk of one file: top is 1 for the data file (which then owns the
  // storage transaction and goes on to indexFile), 0 for a separate index
  // file. stopOnCorrupt ends the walk at an unreadable record,
  // deleteCorrupted deletes such records. The counters are the records
  // handled, deleted and unreadable.
  int ZIRORecoding(ZIRO* file, ZIRO* indexFile, u16 top, int cacheBytes, int stopOnCorrupt,
                   int deleteCorrupted, u32& records, u32& deleted, u32& corrupt);
  // Tells interested listeners of a record the re-encryption cannot read.
  void ReportUnreadableRecord(u32 id, bool indexRecord, MemFile* bytes);
  // The transaction resource of a repair session for base and space (the
  // caller's): at once without authorization and for "NIXOADM", else only
  // for a member of the group "NIXOADMGROUP" (same number and name);
  // ERR_NX_NO_PERMISSION for anyone else, with no resource made.
  int MakeRepairResource(NxTransactionResource*& resource, NxBase* base,
                         NxObjectSpace* space) override;

 protected:
  // A root block for the new data file of a reorganisation; null when it
  // cannot be made.
  virtual NxRootBlock* MakeReorgRootBlock();
  // The unkeyed encryption a description names, made by the encryption
  // factory from the description's module; null with the code in rc.
  virtual NxEncryption* MakeEncryption(const NxEncryptionDesc& description, int& rc);

 private:
  // Steps of InitializeDBIdxDescList: the entries of the dictionary's
  // classes, and the configured states applied to every entry.
  int BuildDBIdxDescList(u16 pass, bool maintenance, bool checkServices, u16& autoValuesNeeded);
  int ApplyConfiguredIndexStates(bool deferredMode, const std::string& database);
  // Reports a failure of the event log to the listeners that want it: the
  // code.
  int ReportLogFailure(int code, const char* text);
  // The index file when it is a file of its own (null when the index
  // services keep their indexes in the data file or have no file): 0, or
  // the services' error.
  int SeparateIndexFile(ZIRO*& file);
  // The bucket of class 0 (the persistent root class), opened when needed.
  int RootClassBucket(NxLocalBucket*& bucket);
  // The read path's steps: the bucket of ref's class (the slot's when it
  // is that class's), the switch to a stored class derived from ref's, the
  // corrupted-record event and the conversion to the wanted version.
  int FindBucket(NxRef& ref, NxBucket*& bucket);
  int SwitchToStoredClass(NxRef& ref, NxObjDesc* desc, const NxClassId& stored,
                          NxMetaPersClass*& cls, NxLocalBucket*& local, NxBucket*& bucket);
  void ReportCorruptedRecord(const NxRef& ref, NxPersClassBuffer* buffer);
  // After a client's read with a collection: collects the record (add),
  // then walks its sub-objects (entries; null walks none) and reads the
  // referenced records, preloading along the transaction's access pattern
  // within the directory's limits (remaining counts the objects left).
  // The visited set keeps each object to one walk. 0, or the first
  // sub-read failure other than ERR_NX_ALREADY_DELETED and
  // ERR_NX_BUCKET_NOT_FOUND.
  int CollectAndPreload(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                        const NxRef& ref, const NxSubObjQueue* entries,
                        NxPCBufCollection* collection, u16 flags, bool add, u16 clientRead,
                        u32 depth, u32* remaining, NxRef* origin, NxUniqueRefs* visited,
                        NxMetaPersClass* cls);
  // The depth step of Lock_Watch over the descriptor's sub-objects.
  // A sub-object whose record is a persistent footprint: target becomes
  // where the object moved (0), ERR_NX_FOREIGN_REFERENCE when that lies in
  // another database, or the load's error.
  int FollowFootPrint(NxTransactionResource* resource, const NxRef& sub, NxRef& target);
  int LockWatchSubObjects(NxTransactionResource* resource, NxObjDesc* desc, NxLockDesc* lock,
                          NxWatchDesc* watch, NxCheckOutSpec* checkOut);
  // GetObjectInfo's steps: the state of the descriptor that choose picks
  // under the registry's section (retried on section time-outs), and the
  // descriptor the list form asks for (-502 past the end). REQUIRES (for
  // ChooseDescriptor): the registry's section held.
  int FillChosenObjectInfo(NxObjectState* state, const NxClientId* client,
                           const std::function<int(NxObjDesc*&)>& choose);
  int ChooseDescriptor(NxObjMgr* registry, const NxRef& after, int position,
                       const NxClientId* client, NxObjDesc*& desc);

  NxReplicatorSwitch* switch_ = nullptr;     // owned through ownSwitch_, or borrowed
  NxSurrogateFactory* factory_ = nullptr;    // borrowed
  std::unique_ptr<NxReplicatorSwitch> ownSwitch_;
  u32 clusterSize_ = 0;
  u16 recordHeaderSize_ = 0;
  u16 localFlags_ = 0;
  // The storage transactions of the reorganisation's new data file, its
  // own: the database's recovery file covers only the database's files.
  // Declared before the root block, whose file it closes.
  std::unique_ptr<TransactionManager> reorgTransactions_;
  std::unique_ptr<NxRootBlock> reorgRootBlock_;
  // The roles of the two root blocks of a copy from a second root block
  // are taken: the switch holds the new file's, reorgRootBlock_ the old
  // file's. ExchangeReorgRootBlocks takes and gives them back.
  bool copyFromSecond_ = false;
  void ExchangeReorgRootBlocks();
  NxIndexServiceList indexServices_;
  std::unique_ptr<NxIORouter> router_;
  NxLogDestination* eventLog_ = nullptr;  // from the file-log manager
  // Writes into eventLog_; kept alive by the dispatcher's registrations.
  NxCorruptedRecordListener* logListener_ = nullptr;
  NxEncryption* encryption_ = nullptr;    // owned, released by CallDestructor
  std::unique_ptr<NxDBIdxDescList> idxDescList_;
  std::unique_ptr<NxAutoValues> autoValues_;
  std::unique_ptr<NxObjMgr> objMgr_;
  // The rights administration's way to the buckets: the lent one, else
  // the plain one over the object manager.
  NxBucketRights* BucketRights();
  NxBucketRights* lentBucketRights_ = nullptr;
  // The user of the last successful login (SetCurrentUser accepts only
  // it).
  bool loggedIn_ = false;
  NxString loggedInName_;
  short loggedInNumber_ = 0;
  // The steps of Open after the dictionary link, and its failure tail.
  int OpenReorganisation(NxClassDict* dict, NxBaseLocation& location);
  int OpenAutoValues(NxClassDict* dict, u16 create, u16 autoValuesNeeded);
  int OpenFailed(int rc, u16 mode);
  // Close's steps for the replication runtime record and for the
  // reorganisation's root block.
  int FlushRuntimeForClose(u16 mode);
  int CloseReorgRootBlock(bool commit);
  void ReleaseEventLog(int& rc);
  // The stored revision log (internal record 2): format 1 and no entries
  // without the record.
  int ReadRevisionLog(u32& version, std::vector<nx_shell::RevisionLogImage>& entries);
  u16 state_ = 0;
  std::unique_ptr<NxScheduler> scheduler_;
  std::unique_ptr<NxLocalDatabaseShell> shell_;
  bool recodingDone_ = false;
};

// The progress, problems and traces of the database's block files, passed
// to the base's event receiver and the administration. Thread-safe: every
// call builds its own information record.
class NX_EXPORT NxIORouter : public NxIOCallback {
 public:
  // receiver and admin are borrowed and outlive the router; a null
  // receiver answers 0.
  NxIORouter(NxExcept* receiver, NxLocalAdmin* admin) : receiver_(receiver), admin_(admin) {}
  void ActionStarting() override;
  void ActionTerminated() override;
  int ActionPending(int percent) override;
  int Error(int code) override;
  int Information(int code, const char* text, const char* detail) override;
  int GetTraceMode(u32 mask) override;
  void Trace(const char* text) override;
  void Dispatch(NxEvent* event) override;

 private:
  NxExcept* receiver_;
  NxLocalAdmin* admin_;
};

// Hands out the ids of a local database: its administration's
// FetchLocalSurrs.
class NX_EXPORT NxSurrogateFactoryImplLocal : public NxSurrogateFactory {
 public:
  // base is borrowed and outlives the factory.
  explicit NxSurrogateFactoryImplLocal(NxBase* base) : base_(base) {}
  // first null; ERR_NX_ILLEGAL_USE for a count below 1 or a base without
  // administration.
  int FetchSurrogates(NxObjId& first, short count) override;

 private:
  NxBase* base_;
};

// The section of a critical-section manager that the three helpers below
// take: a manager made for one maintenance run uses no other section, so
// the one reserved section serves as "the manager's own lock" at every
// concurrency level (at level 4 every section is the single one anyway).
#define NxCS_MANAGER_OWN NxCS_RESERVED

// Writes length bytes of data to stream, sixteen a line: the bytes in
// hexadecimal, then the printable ones as themselves and the others (and
// the missing ones of a last short line) as dots. Always 1.
NX_EXPORT int _NxFHexDump(std::FILE* stream, char* data, unsigned length);

// Takes the base's synchronisation for a maintenance run: with a
// critical-section manager its own section, marking the base's
// reader/writer mutex as held for writing; without one the base's writer
// side when the base is open exclusively, else its reader side. The name is
// the caller's, for diagnostics.
NX_EXPORT void _BeginCS(NxThreadMgr* sections, NxBase* base, const char* name);
// Gives back exactly what the matching _BeginCS of this thread took.
NX_EXPORT void _ExitCS(NxThreadMgr* sections, NxBase* base, const char* name);
// Lets waiting threads have a turn inside a long loop: the section (or the
// base's reader side for the resource) is left, the processor yielded and
// the same taken again. REQUIRES: the caller holds what is given back.
NX_EXPORT int _ReleaseControlTemporary(NxThreadMgr* baseManager, NxThreadMgr* sections,
                                       NxTransactionResource* resource, const char* name);

#endif  // NX_NXCORE_INC_NXLOCALADMIN_H_

// The in-process administration of an open database. So far only what the
// root block and the replicator switch call is declared; the administration
// core fills in the rest. Operations that are not built yet answer
// ERR_NX_NOT_IMPL, so that tests derive fakes.
//
// Not thread-safe: callers hold the base's and the switch's locks.
#ifndef NX_NXCORE_INC_NXLOCALADMIN_H_
#define NX_NXCORE_INC_NXLOCALADMIN_H_

#include "inc/internal/nxblk.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxadmin.h"
#include "sys/nxplatform.h"

class NxBucket;
class NxDBIdxDescList;
class NxEncryption;
class NxExcept;
class NxIOCallback;
class NxIndexDataStream;
class NxLocalBucket;
class NxLockSpec;
class NxParameterSet;
class NxObjDesc;
class NxPersClassBuffer;
class NxRef;
class NxReplicatorSwitch;
class NxRootBlock;
class NxStoreDeleteOp;
class NxTransactionResource;
class NxUniqueRefs;
class NxWatchSpec;

class NX_EXPORT NxLocalAdmin : public NxAdmin {
 public:
  NxLocalAdmin() = default;
  // The administration of base (borrowed, outlives it).
  NxLocalAdmin(NxBase* base, u16 openMode) : NxAdmin(base, openMode) {}
  ~NxLocalAdmin() override;

  // Saves the internal records of the slots whose bits are set in `mask`
  // (bit n for slot n) before a storage commit. ERR_NX_NOT_IMPL until the
  // administration core is built.
  virtual int SaveInternalRecords(u32 mask);
  // The directory of the database's files; empty until built.
  virtual NxString GetDatabasePath();

  // Sets up the database's event log while the data file opens: 0, or a
  // negative code. Without the administration core no event log is
  // configured, which is the answer for a database that wants none (0).
  virtual int ConfigureFileLog();
  // The number of objects of the database; error is negative when they
  // could not be counted (ERR_NX_NOT_IMPL so far).
  virtual u32 GetNumberOfNxObjects(NxTransactionResource* resource, int& error);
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
  virtual int DeleteSessionTransaction(NxTransactionResource* resource);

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
  virtual int GetCurrentObjectIdSettings(NxObjId& first, NxObjId& last);
  // Shrinks the free window to first .. last and flushes the root block:
  // first must lie above where the upward region goes on and last not above
  // the last fetchable id (ERR_NX_ILLEGAL_PARAMETER); ERR_NX_REPLICATION_ENABLED
  // while replication runs.
  virtual int InitializeObjectIdSettings(const NxObjId& first, const NxObjId& last);
  // A client reconnecting after the server changed brings its next id:
  // ids at or above the mark this server opened with move the first user
  // id past the client's block, unless this server handed out ids itself
  // meanwhile (ERR_NX_FAILOVER_SURROGATE_MISMATCH, and the current
  // resource loses write access). 0 for a client id of running number 0.
  virtual int CompareSurrOfClientWithServer(NxObjId& clientNext);
  // The same; the caller holds critical section 13.
  int SetFirstUserSurrForReConnect(NxObjId& clientNext);
  // Non-zero keeps the switch's transaction and sequence numbers; zero
  // forces a new change. ERR_NX_INTERNAL_ERROR without a switch.
  int PreventTidSidModChange(u16 prevent) override;

  // The stored ids checked against the limits after an open: a highest
  // stored id at or above the first user id moves the first user id past
  // it; stored ids between the first user id and the last fetchable id make
  // the limits move to a free gap. ERR_NX_NOT_IMPL until buckets are built.
  int CheckAndRepairHighestSurrogate();
  // One search on the surrogate index of class 0: the highest stored id
  // <= from (mode NxCMP_LTE) or the lowest >= from (NxCMP_GTE) into found;
  // ERR_NX_KEY_NOT_FOUND when there is none.
  virtual int _FindSurrogate(const NxObjId& from, int mode, NxObjId& found, NxLocalBucket* bucket,
                             void* cursor);
  // Finds a gap of at least two free ids between found and last and makes
  // it the new limits of both regions; ERR_NX_OUT_OF_OBJECT_IDENTIFIERS
  // when there is none. Always ends.
  int _RepairUserSurrs(NxLocalBucket* bucket, void* cursor, const NxObjId& next,
                       const NxObjId& found, const NxObjId& last);
  // Reports a first user id not above the highest stored id: 0 to go on.
  int _TraceFirstUserSurrMismatch(const NxObjId& first, const NxObjId& highest);

  // Hands text and code to the base's event receiver as an information
  // record; the receiver's answer, 0 without one.
  virtual int Trace(const NxString& text, int code);

  // Creates a database of this dictionary: ERR_NX_ILLEGAL_USAGE on the
  // administration of a database (a client may send the request there);
  // ERR_NX_NOT_IMPL until the dictionary creates databases.
  virtual int CreateDatabase(const NxString& logical, const NxString& physical,
                             const NxString& server, NxParameterSet* parameters);

  // The class number of a class file name: optional "_", decimal digits up
  // to the first "." (or the end); 0 for a name starting with ".".
  static int GenClassId(const NxString& name, u32& classNumber);
  // "%05d_%s" of number and base name, "_%05d_%s" for a dictionary; the
  // whole name whatever its length.
  static int GenIndexSpecName(u16 number, const char* base, int dictionary, NxString& out);

 private:
  NxReplicatorSwitch* switch_ = nullptr;     // borrowed
  NxSurrogateFactory* factory_ = nullptr;    // borrowed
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

#endif  // NX_NXCORE_INC_NXLOCALADMIN_H_

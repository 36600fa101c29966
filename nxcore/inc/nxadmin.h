// The administration object of an open database: the door through which
// the object manager and the handle of a database reach its storage, and
// the base of the in-process administration (NxLocalAdmin). The base holds
// the object-id blocks, the stamp data of the database, the current user,
// the dictionary version checks with their error mapping and the event
// dispatch. Operations of the storage side that are not built yet answer
// ERR_NX_NOT_IMPL.
//
// Object-id and unique-id operations are thread-safe (critical section 13
// of the base's thread manager); everything else is not: callers hold the
// base's locks.
#ifndef NX_NXCORE_INC_NXADMIN_H_
#define NX_NXCORE_INC_NXADMIN_H_

#include <memory>
#include <mutex>

#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxexport.h"
#include "inc/nxint64.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxBaseLocation;
class NxClient;
class NxClientId;
class NxLockFileInfo;
class NxScheduler;
class NxBucket;
class NxClassDict;
class NxDatabaseShell;
class NxCollectList;
class NxEvent;
class NxEventMessageDispatcher;
class NxFileInfo;
class NxIndexService;
class NxObjectSpace;
class NxObjectState;
class NxParameterSet;
class NxReplicatorDesc;
class NxRestoreDesc;
class NxRevisionLogs;
class NxUpdateLogs;
class NxLockSpec;
class NxPCBufCollection;
class NxPersClassBuffer;
class NxRef;
class NxTransactionResource;
class NxUniqueRefs;
class NxVArray;
class NxWatchSpec;
class NxMetaPersClass;
class MemFile;

// The stamp data of one database: its dictionary version record, the next
// object id as the data file has it, the creation stamp, the modification
// stamp and transaction id taken at open, and the current pair, which the
// replicator switch keeps up to date.
struct NX_EXPORT NxAdminStampData {
  void CopyFrom(const NxAdminStampData& other) { *this = other; }

  NxDictVersInfo dictVersInfo;
  NxObjId diskSurrogate;
  NxDateTime creationStamp{0, 0, 0, 0, 0, 0};
  NxDateTime openModifyStamp{0, 0, 0, 0, 0, 0};
  u32 openTid = 0;
  NxDateTime currentModifyStamp{0, 0, 0, 0, 0, 0};
  u32 currentTid = 0;
};

// Hands out blocks of object ids. The administration asks its factory for
// a block whenever its current block is used up.
class NX_EXPORT NxSurrogateFactory {
 public:
  virtual ~NxSurrogateFactory();
  // Sets first to the first id of a block of count ids.
  virtual int FetchSurrogates(NxObjId& first, short count) = 0;
};

// A factory for administrations that must not hand out ids: every request
// fails with ERR_NX_OUT_OF_OBJECT_IDENTIFIERS and a null id.
class NX_EXPORT NxSurrogateFactoryImplDisallow : public NxSurrogateFactory {
 public:
  int FetchSurrogates(NxObjId& first, short count) override;
};

// The event MapOpenDictionaryErrorCodes sends when it maps a code.
#define NxDICT_ERROR_EVENT_CATEGORY 8u
#define NxDICT_ERROR_EVENT_TYPE 0x10008u

// The flag bits of an administration.
#define NxADMIN_AUTHORIZATION_ENABLED 0x0002u
// The dictionary was accepted although it does not match the database.
#define NxADMIN_DICT_MISMATCH_ACCEPTED 0x0020u

// The block size of object-id fetches.
#define NxADMIN_SURR_BLOCK_SIZE 100

class NX_EXPORT NxAdmin {
 public:
  // An administration without a base (tests and proxies).
  NxAdmin();
  // The administration of base, opened with openMode. base is borrowed and
  // outlives the administration.
  NxAdmin(NxBase* base, u16 openMode);
  virtual ~NxAdmin();
  NxAdmin(const NxAdmin&) = delete;
  NxAdmin& operator=(const NxAdmin&) = delete;

  virtual int GetName1(NxString& name);

  // Opens (or with create makes) the bucket of a persistent class in this
  // database. ERR_NX_NOT_IMPL until the buckets are built.
  virtual int OpenBucket(NxMetaPersClass* cls, u16 create);

  // Fetches a block of count object ids starting at first. The local
  // administration asks its surrogate factory; ERR_NX_NOT_IMPL here.
  virtual int FetchSurrs(NxObjId& first, short count);

  // Sends the collected requests to the server: 0 for an in-process
  // database, which has nothing to send.
  virtual int Sync(NxCollectList* list);

  // The internal record of a slot, record header first, whole: an absent
  // record leaves the file empty. ERR_NX_NOT_IMPL until the storage side
  // is built.
  virtual int StoreInternalRecord(MemFile* record, u16 slot);
  virtual int LoadInternalRecord(MemFile* record, u16 slot);
  // The database directory's record (internal record 1) and its stored
  // write lock: Store writes the record and then locks or unlocks by the
  // mode (NxLK_WRITEvWRITE or NxLK_NONE), Load locks or unlocks and then
  // reads it (empty when there is none), Lock only locks. ERR_NX_NOT_IMPL
  // here.
  virtual int StoreBaseDirectory(MemFile* record, u16 mode);
  virtual int LoadBaseDirectory(MemFile* record, u16 mode);
  virtual int LockBaseDirectory(u16 mode);

  // Gives the dictionary back to the root (unless it is the base itself)
  // and forgets it: 0 or the root's error.
  virtual int CloseDictionary();
  // Opens the database's dictionary by its name, or checks and links the
  // open dictionary given; keeps it on success. A failure of getting it is
  // reported with a dictionary code (MapOpenDictionaryErrorCodes); only a
  // base forced to run without recovery keeps a dictionary that failed its
  // checks.
  virtual int OpenDictionary(NxClassDict*& dictionary);
  // Opens the named sub-schema of this master dictionary into dictionary
  // (which must be null).
  virtual int OpenSubSchema(NxClassDict*& dictionary, const NxString& name);
  // Gives the base back to the root.
  virtual int CloseBase();
  // Brings the open database into use (options NxOM_CREATE while it is
  // made, NxOM_DICTIONARY for a dictionary), and gives it up again.
  // ERR_NX_NOT_IMPL here.
  virtual int Open(NxClassDict* dict, u16 options, NxBaseLocation location);
  virtual int Close();
  // Logs the user in (client null in process). ERR_NX_NOT_IMPL here.
  virtual int LogIn(NxString& loginName, NxString& password, NxClient* client);
  // Switches the user the database works for without a password: only
  // the logged-in user, under its own number or a workspace's (-4).
  // ERR_NX_NOT_IMPL here.
  virtual int SetCurrentUser(NxString& name, short number);
  // The scheduler of the database's background tasks; null: none.
  virtual NxScheduler* GetScheduler() const;
  // Information and maintenance the handle passes on. ERR_NX_NOT_IMPL
  // here.
  virtual int GetCreationTime(NxDateTime& time);
  // The database a workspace was made from: its logical name and creation
  // time, as recorded in the workspace. ERR_NX_NOT_IMPL here.
  virtual int GetParentBase(NxString& name, NxDateTime& time);
  virtual int SetParentBase(const NxString& name, const NxDateTime& time);
  virtual int GetModifyTime(NxDateTime& time);
  virtual int GetVersions(u16& a, u16& b, u16& c);
  virtual int GetCurrentObjectIdSettings(NxObjId& first, NxObjId& last);
  virtual int InitializeObjectIdSettings(const NxObjId& first, const NxObjId& last);
  // A reconnected client's last fetched id against the ids the server
  // hands out (see NxLocalAdmin). ERR_NX_NOT_IMPL here.
  virtual int CompareSurrOfClientWithServer(NxObjId& clientNext);
  virtual int SetFileSizeLimit(int dataLimit, int indexLimit);
  virtual int LockAll(NxLockSpec* lock);
  virtual int UnlockAll(NxLockSpec* lock);
  // The size information of the data file and of the index file, each
  // record only when given. ERR_NX_NOT_IMPL here.
  virtual int DatabaseFileInfo(NxFileInfo* data, NxFileInfo* index);
  // The names and the time stamp of the database's dictionary (the storage
  // manager's; ERR_NX_NOT_IMPL here).
  virtual int GetDBDictionary(NxString& name, NxString& second, NxDateTime& stamp);
  // What a database records of its dictionary when it is created: the
  // dictionary's names and creation time, and its version numbers and
  // logs. ERR_NX_NOT_IMPL here.
  virtual int SetDBDictionary(const NxString& name, const NxString& second,
                              const NxDateTime& stamp);
  virtual int SetVersions(u16 a, u16 b, u16 c, NxRevisionLogs* revisions, NxUpdateLogs* updates);
  // The dictionary's administration creates a database of the dictionary
  // on its server. ERR_NX_NOT_IMPL here.
  virtual int CreateDatabase(const NxString& physical, const NxString& dictName,
                             const NxString& server, NxParameterSet* params);
  // 1 when the extent of all objects holds the object of ref; 0 when it
  // does not (never stored, or deleted), for a null reference or without a
  // base; negative when the look-up itself fails (an extent that cannot be
  // opened). A null resource means the base's current one.
  virtual int IsStored(NxTransactionResource* resource, const NxRef& ref);
  // Who uses the object of ref right now (its locks, watches and clients),
  // from its object descriptor: ERR_NX_NOT_IMPL until the storage manager
  // answers it.
  virtual int GetObjectInfo(const NxRef& ref, NxObjectState& state);
  // The state of the position-th object in use (an object-information
  // record, type 64; a negative position: the one after the record's
  // object, or the first), with a client only among the objects it uses.
  // ERR_NX_NOT_IMPL here.
  virtual int GetObjectInfo(NxObjectState* state, int position, const NxClientId* client);
  // The server of the database's dictionary: the base's server, followed
  // by the part of its qualified physical server name from a ':' on.
  virtual int GetDictionaryServer(NxString& name);

  // The index service of that name: none here (null, 0).
  virtual int GetIndexService(const NxString& name, NxIndexService*& service);
  // Session transactions of a client connection: an in-process database
  // has none, so each answers 0.
  virtual int PrepareSessionTransaction(NxTransactionResource* resource);
  virtual int BeginSessionTransaction(NxTransactionResource* resource);
  virtual int CommitSessionTransaction(NxTransactionResource* resource);
  virtual int AbortSessionTransaction(NxTransactionResource* resource);
  virtual int DeleteSessionTransaction(NxTransactionResource* resource);

  // The dictionary administration's check of a database's version record
  // against its revision log. ERR_NX_NOT_IMPL until the schema side builds it.
  virtual int ExamineRevLog(NxDictVersInfo& info, u16 mode);
  // Copies the stamp data's version record: 0.
  virtual int GetDictVersInfo(NxDictVersInfo& info);
  // The type-manager version of the database's data; 0 until known.
  virtual u16 GetTypeMgrVersion();

  // The current user: 0, or ERR_NX_NOT_LOGGED_IN while nobody is logged in.
  virtual int GetCurrentUser(NxString& name, short& id);
  virtual int GetCurrentUser(short& id);
  // Starts the next object ids at id (its locator cleared) and makes the
  // next request fetch a block: 0, or ERR_NX_OUT_OF_OBJECT_IDENTIFIERS when
  // id is not below the user-id limit (nothing changes then).
  virtual int SetFirstUserSurr(NxObjId& id);

  virtual int SetDictVersInfo(const NxDictVersInfo& info);
  // The database's stored revision and update logs from revision `from`
  // on (the storage manager's; ERR_NX_NOT_IMPL here).
  virtual int GetRevision(u16 from, NxRevisionLogs& revisions, NxUpdateLogs& updates);

  // Delivers an event to the administration's own listeners and to the
  // process-wide ones; the event stays the caller's.
  virtual int Dispatch(const NxEvent* event);
  // 1 when a listener of the administration or of the process wants events
  // of the category (1 error, 2 warning, 4 information, 8 debug) and type.
  virtual int InterestedListener(int category, unsigned int type);
  // As above with the category of a severity: negative an error, 0
  // information, positive a warning.
  int InterestedListenerBySeverity(int severity, unsigned int type);

  // Repairs and replication: the local administration answers them; the
  // base refuses each with ERR_NX_NOT_IMPL, and knows of no replication
  // (IsReplicationEnabled 0).
  virtual int MakeRepairResource(NxTransactionResource*& resource, NxBase* base,
                                 NxObjectSpace* space);
  virtual int ForceNoRecovery();
  virtual u16 IsReplicationEnabled();
  virtual int EnableReplication();
  virtual int DisableReplication();
  virtual int AddReplicationAgent(NxReplicatorDesc& desc, u32 mode);
  virtual int ModReplicationAgent(NxReplicatorDesc& desc, u32 mode);
  virtual int DelReplicationAgent(u32 agentId, u32 mode);
  virtual int GetReplicationAgent(u32& index, NxReplicatorDesc& desc);
  virtual int RestoreBackup(NxRestoreDesc& desc);
  virtual int SwitchBackup(NxString& first, NxString& second, u16 mode);

  virtual int SetReconnectServer(const NxString& server, int unused);
  // The dictionary's schema-registry identity (registry id, registry
  // address), kept in the root block: the local administration's;
  // ERR_NX_NOT_IMPL here.
  virtual int GetDictId(NxString& id, NxString& address);
  virtual int SetDictId(const NxString& id, const NxString& address);

  // ERR_NX_ILLEGAL_USE: only the local administration takes a factory.
  virtual int AllocateSurrogatesVia(NxSurrogateFactory* factory);
  virtual int FetchLocalSurrs(NxObjId& first, short count);
  virtual int PreventTidSidModChange(u16 prevent);

  // What transaction resources ask of their database. Each answers
  // ERR_NX_NOT_IMPL here until the storage side is built.
  // Reads the record of ref into buffer, taking lock and watch; the
  // preload arguments let a server send the records of further references
  // along (with their results in preloadResults).
  virtual int Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
                  const NxWatchSpec* watch, unsigned short notRefresh, unsigned short lockMode,
                  NxPCBufCollection* collection, short preloadCount, NxRef* preloadRefs,
                  int* preloadResults, const NxLockSpec* preloadLock,
                  const NxWatchSpec* preloadWatch, unsigned preloadFlags, NxBucket* bucket);
  // Brings the record of ref in the caller's cache up to date: refused
  // here and in process (ERR_NX_NOT_IMPL).
  virtual int Refresh(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch);
  // Deletes the record of ref and, by the depth, its dependants;
  // workspaceFlag marks a delete in a workspace that reaches its parent.
  // Writes the record of the buffer for ref, new or as an update, in the
  // current transaction resource; on success ref carries the stored id
  // (its locator too).
  virtual int Delete(NxRef& ref, NxDepthMode depth, const NxLockSpec* lock,
                     const NxWatchSpec* watch, unsigned short workspaceFlag, NxBucket* bucket);
  virtual int Store(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
                    const NxWatchSpec* watch, NxBucket* bucket);
  // Releases the object's registrations (locks, watches) at the database.
  virtual int ReallyForget(NxTransactionResource* resource, NxRef& ref, const NxLockSpec* lock,
                           const NxWatchSpec* watch, NxCollectList* list);
  // Hands the objects whose read consistency the resource's commit is to
  // check to whoever checks them: 0 here and in process, where the commit
  // checks them itself.
  virtual int MakeReadConsistent(NxTransactionResource* resource, const NxUniqueRefs* objects);
  // Sets the resource's access pattern by name; 0 for an empty name.
  virtual int ActivateAccessPattern(NxTransactionResource* resource, const NxString& name);
  // The shell that runs this database's shell operations; null for an
  // administration that has none.
  virtual NxDatabaseShell* GetDatabaseShell();
  // The collection of index changes around a storage commit: each index
  // service that collects starts, commits or drops what it gathered.
  // ERR_NX_SEQUENCE when already collecting (begin) or not collecting (end,
  // cancel); EndSessionCollect answers the error of the collected work.
  // Applies a lock and a watch to the referenced objects (and releases
  // them). ERR_NX_NOT_IMPL until the object-level registry is reached.
  virtual int LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch);
  virtual int LockWatch(NxVArray* refs, unsigned int count, const NxLockSpec* lock,
                        const NxWatchSpec* watch);
  virtual int UnlockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                          NxCollectList* list);
  virtual int UnlockWatch(NxVArray* refs, unsigned int count, const NxLockSpec* lock,
                          const NxWatchSpec* watch, NxCollectList* list);
  virtual int BeginSessionCollect();
  virtual int EndSessionCollect();
  virtual int CancelSessionCollect();

  // Object ids and stamps.
  int GetNextSurr(NxObjId& id);
  NxObjId GetLastFetchedObjId();
  int GenerateUniqueId(NxInt64& out);
  // The next object id as a 64-bit value, or -1.
  NxInt64 GetTransactionStartStamp();
  // Milliseconds since the epoch, or -1 when the clock fails.
  NxInt64 GetTransactionTimeStamp();

  void GetDBVersion(u32& formatVersion, u32& second) const {
    formatVersion = dbVersion_;
    second = dbVersion2_;
  }
  void SetDBVersion(u32 formatVersion, u32 second) {
    dbVersion_ = formatVersion;
    dbVersion2_ = second;
  }
  // The lock file of the base's database as it lies here (its
  // dictionary's for a dictionary base): the entries read into a new
  // description, or the file deleted. ERR_NX_NO_DATABASE (ERR_NX_NO_DICTIONARY_FOUND
  // for a dictionary) without data file, ERR_NXLF_NO_FILE when there is no
  // lock file to read.
  static int GetLockFileInfo(NxBase* base, NxLockFileInfo*& info);
  static int RemoveDatabaseLockFile(NxBase* base);
  // 1 when the file is a data file of this system, else 0.
  static int IsNIXOFile(const NxString& physicalName);
  // The stamp data. Its current pair is written by each commit and read
  // by any thread (a server's replies to other clients' requests), so it
  // is reached through the calls below, which take the stamp lock; the
  // whole record's copies take it too.
  NxAdminStampData* GetAdminStampDataPtr() { return stampData_.get(); }
  void GetAdminStampData(NxAdminStampData& out) const {
    std::lock_guard<std::mutex> hold(stampLock_);
    out.CopyFrom(*stampData_);
  }
  void SetNxAdminStampData(const NxAdminStampData& data) {
    std::lock_guard<std::mutex> hold(stampLock_);
    stampData_->CopyFrom(data);
  }
  void GetCurrentStamps(NxDateTime& modifyStamp, u32& tid) const {
    std::lock_guard<std::mutex> hold(stampLock_);
    modifyStamp = stampData_->currentModifyStamp;
    tid = stampData_->currentTid;
  }
  void SetCurrentStamps(const NxDateTime& modifyStamp, u32 tid) {
    std::lock_guard<std::mutex> hold(stampLock_);
    stampData_->currentModifyStamp = modifyStamp;
    stampData_->currentTid = tid;
  }
  void SetCurrentModifyStamp(const NxDateTime& modifyStamp) {
    std::lock_guard<std::mutex> hold(stampLock_);
    stampData_->currentModifyStamp = modifyStamp;
  }
  void SetCurrentTid(u32 tid) {
    std::lock_guard<std::mutex> hold(stampLock_);
    stampData_->currentTid = tid;
  }

  // Compatibility of this database with dictionary (0, a warning, or the
  // first failure; failures of the versions add NxRM_FAILED to the base's
  // running mode). CheckVersionsEx accepts null and may waive a failure by
  // configuration.
  int CheckVersions(NxClassDict* dictionary);
  int CheckVersionsEx(NxClassDict* dictionary);
  // The code a failure of getting a dictionary is reported with.
  int MapOpenDictionaryErrorCodes(int code);

  // The index file name of a class: "01234.idx", "_01234.idx" for a
  // dictionary.
  int GenIXFileName(const NxClassId& classId, NxString& name);
  // The class number as index and spec names begin: five digits ("%05d"
  // of a 16-bit number), led by '_' for a dictionary. Writes at most six
  // characters and no terminator into out; answers the end of the text.
  static char* ClassNumberText(u16 number, bool dictionary, char* out);
  static int HasLockFile(const NxString& dataFileName);
  const NxString& GetReconnectServer() const { return reconnectServer_; }
  // The reconnect server; for a client base without one, its server name
  // (which is kept from then on).
  const NxString& GetReconnectServer();

  NxBase* GetBase() const { return base_; }
  NxClassDict* GetDictionaryPtr() const { return dictionary_; }
  void SetDictionaryPtr(NxClassDict* dictionary) { dictionary_ = dictionary; }
  u16 GetFlags() const { return flags_; }
  u16 AuthorizationEnabled() const { return (flags_ & NxADMIN_AUTHORIZATION_ENABLED) != 0; }
  // Sets the user the base works for (id 0: nobody logged in).
  void SetCurrentUserData(const NxString& name, short id) {
    currentUserName_ = name;
    currentUserId_ = id;
  }
  NxEventMessageDispatcher* GetOwnDispatcher() const { return dispatcher_.get(); }
  // Where the payload of every internal record starts; the storage manager
  // sets it when it opens the database.
  u32 GetInternalRecordPayloadOffset() const { return internalRecordPayloadOffset_; }
  void SetInternalRecordPayloadOffset(u32 offset) { internalRecordPayloadOffset_ = offset; }
  // The database's property bits (NxADM_DBPROPS_*), set when it opens.
  u16 GetDBProperties() const { return dbProperties_; }
  void SetDBProperties(u16 bits) { dbProperties_ = bits; }

 protected:
  NxBase* base_ = nullptr;             // borrowed
  u16 dbProperties_ = 0;
  NxClassDict* dictionary_ = nullptr;  // one link held while open
  u32 dbVersion_ = 0;
  u32 dbVersion2_ = 0;
  // The object-id block; guarded by critical section 13.
  NxObjId nextSurr_;
  NxObjId userSurrLimit_;
  // Ids left in the block: -1 counts up without blocks, 0 fetches a block.
  short surrsLeft_ = -1;
  short blockSize_ = NxADMIN_SURR_BLOCK_SIZE;
  u16 flags_ = 0;
  NxString currentUserName_;
  short currentUserId_ = -3;
  std::unique_ptr<NxEventMessageDispatcher> dispatcher_;
  std::unique_ptr<NxAdminStampData> stampData_;
  mutable std::mutex stampLock_;  // guards stampData_'s current pair
  NxString reconnectServer_;
  u32 internalRecordPayloadOffset_ = 0;
  u16 collecting_ = 0;  // a session collect runs
};

// The replication scenario's name ("StrictDataSafety", ...); "Unknown" for
// any other value.
NX_EXPORT const char* scenario2string(u32 scenario);

// The default name of the event log; the command-line tools replace it from
// their options.
NX_EXPORT NxString& NxAdminLogName();

// Whether the service holds indexes: it positions or streams (the stub that
// stands in for a missing module does neither). False for null.
NX_EXPORT bool NxHoldsIndexes(const NxIndexService* service);

// What a client does when the server's object ids run ahead of its own.
inline int GetHighSurrMismatchBehaviour() { return 4; }

#endif  // NX_NXCORE_INC_NXADMIN_H_

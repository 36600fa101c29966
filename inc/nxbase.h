// The database handle as the kernel's root sees it: the operations through
// which the root connects, opens, counts and closes the bases it lists.
// Database, dictionary, master dictionary and workspace handles derive from
// NxBase; their work is built with the database handle itself, and until
// then every operation answers ERR_NX_NOT_IMPL or an empty value.
//
// Not thread-safe: the root guards its bases with its section.
#ifndef NX_INC_NXBASE_H_
#define NX_INC_NXBASE_H_

#include <atomic>
#include <vector>

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxAdmin;
class NxCRMgr;
class NxExcept;
class NxMgr;
class NxObjMgr;
class NxClassId;
class NxClassIdentifier;
class NxMember;
class NxMetaClass;
class NxMetaPersClass;
class NxMetaType;
class NxMetaTypeHandle;
class NxClassNameAliasAllSet;
class NxMetaTypeAllSet;
struct NxAccessPathItem;
class NxBaseImpl;
class NxBaseConnection;
class NxBaseDirectory;
class NxEncryptionDesc;
class NxInt64;
class NxShellOperation;
class NxDictVersInfo;
class NxDate;
class NxDatabaseRepair;
class NxLockFileInfo;
class NxObjStateObjectInfo;
class NxIdSortedBaseList;
class NxBaseList;
class NxBaseReConnectContext;
class NxClientId;
class NxConnectionFactory;
class NxParameterSet;
class NxFileInfo;
class NxBaseLocation;
class NxTransaction;
class NxTypeMgr;
struct NxTransProps;
class NxLockSpec;
class NxTransactionResource;
class NxTransactionResourceList;
class NxWatchSpec;
class NxCheckOutSpec;
class NxFootPrintList;
class NxObject;
class TransactionManager;
class NxExcMgr;
class NxThreadMgr;
class NxTypeMgr;
class NxClassDict;
class NxIndexDataStreamContainer;
class _NxAccessPatternDir;
class NxMasterDict;
class NxClassMapping;
class NxClassMappingEntry;
class NxDirectoryEntry;
class NxHashTable;
class NxMTObj;
class NxOutStreamStub;
class NxFactoryTab;
class NxLinkErrorMgr;
class NxMetaTypeFactory;
class NxRoot;
class NxWorkspace;
class NxMetaClasses;
class NxMetaNonPersClass;
class NxMetaNonPersClassSet;
class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClassSet;
class NxMetaTypeSet;
class NxMetaPersContainer;
class NxMetaClass;
class NxConfig;
class NxIndexDesc;
class NxRevisionLogs;
class NxUpdateLogs;
class NxMetaTypeRefList;
struct NxUpdateLogEntry;
struct NxStaticSystemClass;
class NxIdServerSessionInterface;
class NxMetaPersClass;
enum NxSeekMode : i32;
enum NxDepthMode : i32;

// States of a base, kept in the root's list as well.
enum NxBaseState : i32 {
  NxINITIALIZED = 0,
  NxCONNECTED = 1,
  NxOPENED = 2,
  NxDELETED = 3,
  NxOPENED_HIDDEN = 4,
};

// How a base reaches its storage.
enum NxCommMode : i32 {
  NxCM_NONE = 0,
  NxCM_LOCAL = 1,
  NxCM_SERVER = 2,
  NxCM_CLIENT = 3,
};

using NxOpenMode = unsigned short;
constexpr NxOpenMode NxOPEN_READ = 0x0001;
constexpr NxOpenMode NxOPEN_RW = 0x0002;
constexpr NxOpenMode NxOPEN_EXCLUSIVE = 0x0004;
constexpr NxOpenMode NxOPEN_SHARED_READ = 0x0011;
constexpr NxOpenMode NxOPEN_SHARED_RW = 0x0014;
constexpr NxOpenMode NxOPEN_EXCLUSIVE_WRITER = 0x0204;
constexpr NxOpenMode NxOPEN_IMPLICIT_DICTIONARY = 0x0400;
constexpr NxOpenMode NxOPEN_EXCLUSIVE_SEQUENTIAL = 0x0804;
constexpr NxOpenMode NxOPEN_WRITER_MASK = 0x0006;
constexpr NxOpenMode NxOPEN_SHARED_MASK = 0x0010;

// Where a clone or workspace database is made: a local database (server
// "LOCAL"), on this base's server, or on its dictionary's server.
enum NxCreateLocation : i32 {
  NxLOCAL = 0,
  NxSAME = 1,
  NxDICT = 2,
};

// Running modes of an opened base (bits of a u16).
constexpr unsigned short NxRM_ADM = 0x0001;
constexpr unsigned short NxRM_REORG = 0x0002;
constexpr unsigned short NxRM_CONVERT = 0x0004;
constexpr unsigned short NxRM_CONVERT_TYPEMGR = 0x0008;
constexpr unsigned short NxRM_REORGDICT = 0x0010;
constexpr unsigned short NxRM_UPDATE = 0x0020;
constexpr unsigned short NxRM_REINDEX = 0x0040;
constexpr unsigned short NxRM_VERSIONING = 0x0080;
constexpr unsigned short NxRM_CONVERT_TO_60 = 0x0100;
constexpr unsigned short NxRM_UPD_INDEX = 0x0200;
constexpr unsigned short NxRM_UPD_INDEX_ERR = 0x0400;
constexpr unsigned short NxRM_CONVERT_ROOTBLOCK = 0x0800;
constexpr unsigned short NxRM_REPAIR = 0x1000;
constexpr unsigned short NxRM_RESTORE = 0x2000;
constexpr unsigned short NxRM_DICT_LINKING = 0x4000;
constexpr unsigned short NxRM_FAILED = 0x8000;
// The running mode of a base opened with recovery forced off.
constexpr unsigned short NxRM_FORCE_NO_RECOVERY = 0x5000;
// The running mode of a full conversion run (administration,
// reorganisation, type-manager, root-block and 6.0 conversion).
constexpr unsigned short kRunningModeConvertAll = 0x090B;

// Options of an open, sent to the server too.
constexpr u16 NxOM_CREATE = 0x01;      // the database is being created
constexpr u16 NxOM_DICTIONARY = 0x02;  // the base is a dictionary

// The storage transaction manager's recovery mode an open of a local
// database chooses for the running mode; 0 keeps the manager's default
// (replay an interrupted run when the data file uses recovery).
NX_EXPORT u32 NxBaseRecoveryMode(u16 runningMode, u16 ignoreCorruptedRootBlock);

// The handle through which an application, a tool or the server reaches one
// database, dictionary or workspace: its states (NxINITIALIZED, connected,
// opened), its connection (in-process or through a client factory), the
// bases it opened itself for references into other databases, its
// transactions and its names. The root makes bases and counts their links.
//
// Owns its implementation record, type manager, thread manager, default
// transaction, event receiver (when it made it), connection and factory.
// Operations that change the base hold its writer guard, queries its
// reader guard; the accessors take no lock.
class NX_EXPORT NxBase {
 public:
  NxBase();
  NxBase(const NxBase&) = delete;
  NxBase& operator=(const NxBase&) = delete;

  // Virtual operations, in their slot order.
  // Disconnects a connected or open base first.
  virtual ~NxBase();
  // In-process for "LOCAL" (or an empty name), else through the client
  // factory of the server's storage type. ERR_NX_NOT_INITIALIZED before
  // start-up, ERR_NX_IS_CONNECTED when connected, ERR_NX_IS_OPENED when
  // open; a failed client connection leaves the base as it was.
  virtual int Connect(const NxString& server);
  // Moves an open client base to server (its reconnect server when empty)
  // without closing it for the application: the target must hold the same
  // database in a state not older than the base's; the base's buckets,
  // transaction resources and objects in memory live on there. A reopen
  // that fails after a passing check keeps what was saved for the next
  // try. ERR_NX_NOT_OPENED for a closed base with nothing kept,
  // ERR_NX_ILLEGAL_USAGE for a base that is not a client's.
  int Reconnect() { return Reconnect(NxString()); }
  virtual int Reconnect(const NxString& server);
  int baseReConnect(const NxString& server, NxBaseReConnectContext* context);
  // The base's own part of a reconnect, and its reopen on server.
  int ReConnectBase(const NxString& server, NxBaseReConnectContext* context);
  int _ReConnectBase(const NxString& server, NxBaseReConnectContext* context);
  int CloseOpenBase(const NxString& server, NxClassDict* dict, NxBaseReConnectContext* context);
  // The reconnect server: the administration's on an open base, else the
  // kept context's.
  void SetReconnectServer(const NxString& server);
  const NxString& GetReconnectServer() const;
  void SetMgrReConnectState(u16 on);
  virtual int Open(const NxString& name, unsigned short mode, NxClassDict* dict,
                   unsigned short useFactory);
  virtual int Close();
  virtual int BeginTransaction(NxTransProps* props);
  virtual int CommitTransaction();
  virtual int AbortTransaction();
  virtual int TransactionLevel();
  virtual unsigned short IsWorkspace() const;
  virtual unsigned short IsDictionary() const;
  virtual unsigned short IsMasterDict() const;
  virtual NxWorkspace* cast2NxWorkspace();
  virtual NxClassDict* cast2NxClassDict();
  virtual NxMasterDict* cast2NxMasterDict();
  virtual int Create(const NxString& name, u16 mode, u16 options, const NxParameterSet* params);
  virtual int Update(const NxString& name, u16 mode, const NxParameterSet* params);
  virtual NxClassDict* GetDictionary() const;
  virtual int CloseAllChildren();
  virtual NxTransaction* CurrentTransaction();
  virtual NxTransaction* SetCurrentTransaction(NxTransaction* t);
  virtual int OpenDescs(NxFactoryTab* tab, u16 create);
  virtual int GetBaseSearch(const NxString& server, const NxString& name, NxBase*& base);
  virtual int GetBaseFromAdmin(const NxString& server, const NxString& name, NxBase*& base);
  virtual int _Open(const NxString& name, u16 mode, NxClassDict* dict, u16 openDictWithFactory,
                    NxBaseReConnectContext* context, const NxParameterSet* params);

  // Operations that test doubles of the kernel's other subsystems replace.
  // 0, or ERR_NX_NOT_CONNECTED when the base was not connected; an open
  // base is closed first.
  virtual int Disconnect();
  virtual NxBaseState GetState() const;
  virtual int GetLinkCount() const;
  // The new count.
  virtual int IncrementLinkCount();
  virtual int DecrementLinkCount();
  virtual const NxString& GetLogicalName() const;
  virtual const NxString& GetPhysicalName() const;
  virtual const NxString& GetDbName() const;
  // The logical server: the server name before its first ":".
  virtual const NxString& GetServer() const;
  virtual NxCommMode GetCommMode() const;
  virtual int DeleteUnusedChildren(short& count);
  // The base's implementation record.
  virtual NxBaseImpl* GetBaseImpl() const;
  virtual const NxString& GetPhysicalServer() const;
  virtual const NxString& GetPhysicalDictName() const;
  virtual const NxString& GetLogicalDictName() const;
  virtual const NxString& GetDictName() const;
  virtual NxDateTime GetDictTimestamp() const;
  virtual const NxString& GetClientName() const;
  // The database's number in the server's or the root's table; -1 as
  // 0xFFFFFFFF when none.
  virtual u32 GetDBid() const;

  // Inline conveniences.
  int Connect(const char* server) { return Connect(NxString(server)); }
  int DisConnect() { return Disconnect(); }

  // The address of the process's root pointer.
  static NxRoot** NIXO();

  // The administration object of the open database; null unless open.
  NxAdmin* GetAdmin() const { return admin_; }
  void SetAdmin(NxAdmin* admin) { admin_ = admin; }
  // The object manager of the open base; null until the handle makes it.
  // Not owned here.
  NxMgr* GetNxMgr() const { return nxMgr_; }
  void SetNxMgr(NxMgr* manager) { nxMgr_ = manager; }
  // The object-level lock and watch registry and the event receiver of
  // the open base. The receiver that Connect makes is owned; one set here
  // is not.
  NxObjMgr* GetObjMgr() const { return objMgr_; }
  void SetObjMgr(NxObjMgr* manager) { objMgr_ = manager; }
  NxExcept* GetExcept() const { return except_; }
  void SetExcept(NxExcept* receiver);
  // The registration manager of a served database; null elsewhere. Not
  // owned here.
  NxCRMgr* GetNxCRMgr() const { return crMgr_; }
  void SetNxCRMgr(NxCRMgr* manager) { crMgr_ = manager; }
  // Switches a base that is neither connected nor open into server mode,
  // under its writer guard: the server name, a server connection factory
  // (unless the base has a factory already), a registry of server objects
  // and the connection the factory makes for it, all owned by the base;
  // communication mode server, state connected. 0, ERR_NX_IS_CONNECTED,
  // ERR_NX_IS_OPENED, or ERR_NX_NOT_IMPL while no server library installed
  // its makers (NxSetServeMaker).
  int PrepareServe(NxString& serverName);
  // Ends server mode: an open base is closed first; the registry, the
  // connection and the factory go. 0 or ERR_NX_NOT_CONNECTED.
  int TerminateServe();
  // Whether record conversions clear references to objects of a class the
  // member cannot point to ("clearWrongTypeRefsDuringVersioning", read
  // when the base opens).
  u16 ClearWrongTypeRefsDuringVersioning() const { return clearWrongTypeRefs_; }
  void SetClearWrongTypeRefsDuringVersioning(u16 on) { clearWrongTypeRefs_ = on; }
  u16 BeTypeSafe() const { return beTypeSafe_; }
  void SetBeTypeSafe(u16 on) { beTypeSafe_ = on; }
  // The thread manager whose locks guard the base: its own unless one was
  // set here (not owned then).
  NxThreadMgr* GetThreadMgr() const { return threadMgr_; }
  NxThreadMgr* ThreadMgr() const { return threadMgr_; }
  void SetThreadMgr(NxThreadMgr* manager) { threadMgr_ = manager; }
  // The base's own exception manager: its implementation record.
  NxExcMgr* GetThisExcMgr() const;
  // The base's connection to its server and the factory that made it;
  // null unless connected in client mode.
  NxBaseConnection* GetBaseConnection() const { return connection_; }
  NxConnectionFactory* GetConnectionFactory() const { return connectionFactory_; }
  // The qualified server the base connected to ("LOCAL" in-process).
  const NxString& GetQualifiedPhysicalServer() const;
  // The factory's storage type, "NIXO" without a factory.
  void GetStorageType(NxString& type) const;
  u16 OpenDictWithFactory() const { return openDictWithFactory_; }
  void SetCommMode(NxCommMode mode) { commMode_ = mode; }
  void SetDBid(short id) { dbId_ = id; }
  void SetPhysicalName(const NxString& name) { physicalName_ = name; }
  void SetClientName(const NxString& name) { clientName_ = name; }
  const NxClientId& GetClientId() const;
  NxClientId& GetNonConstClientId();
  void SetDictTimeStamp(const NxDateTime& stamp) { dictTimestamp_ = stamp; }
  void SetDictNameAll(const NxString& dictName, const NxString& logicalDictName,
                      const NxString& physicalDictName);
  // ERR_NX_DISCONTINUED.
  int MapName(const NxString& server, const NxString& name, NxString& result);

  // Child bases: the bases this base opened to resolve references into
  // other databases. GetBase answers the base named `name` on `server`,
  // opened on first use and kept as a child, or null with `answer` the
  // repair-link function's last answer (6 by default for a missing
  // database). A base that was open elsewhere comes back without becoming
  // a child and without holding a link.
  NxBase* GetBase(NxString server, NxString name, int& answer);
  // The same by the id of the database in this base's directory. Virtual,
  // so that the references' tests can stand in for the directory.
  virtual NxBase* GetBase(short id, int& rc);
  // Gives the child this base's default lock and watch and lists it;
  // ERR_NX_DUPLICATE_ENTRY when listed already.
  int AddChild(NxBase* child);
  const NxBaseList* GetChildren() const { return children_; }
  // Pass-throughs of the base directory.
  int MoveBase(const NxString& oldName, const NxString& oldServer, const NxString& newName,
               const NxString& newServer);
  int MoveServer(const NxString& oldServer, const NxString& newServer);
  // The names of a directory id, under the reader guard; -502 when absent.
  int GetNames(short id, NxString& server, NxString& name);
  // The directory's in-memory owner lock for the current transaction.
  int LockBaseDirectory(const u16& mode);
  // The directory's id list for direct changes (null when it could not be
  // reloaded under the stored lock); SaveIdTable writes the changes back,
  // RestoreIdTable drops them, each releasing the lock.
  NxIdSortedBaseList* GetIdTable();
  int SaveIdTable();
  int RestoreIdTable();
  // The base's directory of other databases; owned.
  NxBaseDirectory* GetBaseDirectory() const { return baseDirectory_; }

  // The calling thread's current transaction's resource for this base,
  // null when the thread has none (or for a class dictionary).
  NxTransactionResource* GetCurrentTransactionResourceNoDefault() const;
  // The default transaction, made on first use with this base registered.
  NxTransaction* DefaultTransaction();
  NxTransaction* GetDefaultTransaction() const {
    return defaultTransaction_.load(std::memory_order_acquire);
  }
  // Takes the transaction; answers the previous one, now the caller's.
  NxTransaction* SetDefaultTransaction(NxTransaction* t);
  // Hands the three settings (defaults for null) to the current
  // transaction.
  void SetTransProps(NxTransProps* props);
  int ActivateAccessPattern(const NxString& name);
  int GetNumTransactionResources();
  // Null and ERR_NX_RANGE past the end.
  int GetTransactionResource(NxTransactionResource*& resource, int index);
  void SetDefaultLock(NxLockSpec* lock);
  void SetDefaultWatch(NxWatchSpec* watch);
  // The specification to use: null for the all-ones marker, the default
  // for null, null when the chosen one asks for nothing.
  const NxLockSpec* EvalLock(const NxLockSpec* lock);
  const NxWatchSpec* EvalWatch(const NxWatchSpec* watch);
  // Stored in the current resource (no default) when there is one, else in
  // the base.
  void SetLastBaseError(int code);
  // The resource's value when set, else the base's when it is an error of
  // the handle (below -1999), else 0; the base's value for a null resource.
  int GetLastBaseError(NxTransactionResource* resource);
  int GetLastBaseError(u16 useTransaction);
  // Drops the locks and watches that txn left on this base's objects (the
  // object manager's clean-up over the class tree of NxObject); 0.
  int CleanLockWatch(NxTransaction* txn);
  // 1 when the exception manager of the current transaction (else the
  // base's) wants action-pending calls: a pending method or an action
  // callback is installed. Else 0.
  int GetPendingRate() const;

  // The last error of the base's operations. A stored error is replaced
  // only by 0, so the first error of an operation stays until a 0 resets
  // it; with a current transaction resource of this base it is kept there.
  int GetLastBaseError() const { return lastBaseError_.load(std::memory_order_relaxed); }
  void RecordLastError(int code);
  // Records the code and maps a storage-layer code to the kernel's.
  int MapOperationalErrorCodes(int code);
  // As MapOperationalErrorCodes for the codes of the open and start phase:
  // -320 stays, -332 is ERR_NX_DATABASE_DIRTY, -305 ERR_NX_NO_ACCESS.
  int MapInitialErrorCodes(int code);

  // The open mode the base was opened with (0 before).
  virtual unsigned short GetOpenMode() const;
  // Stores the mode. A server-side base that gives up the exclusive writer
  // mode first tells its local administration, which numbers changes
  // again.
  virtual void SetOpenMode(unsigned short mode);
  // Changes the open mode of an open client base at its server;
  // ERR_NX_NO_ACCESS for any other base. On success the open mode is the
  // new one without bit 0x0400.
  int ChangeOpenMode(u16 mode);
  // Running-mode bits (NxRM_*): Set adds bits, Reset clears them.
  virtual unsigned short GetRunningMode() const;
  virtual void SetRunningMode(unsigned short bits);
  virtual void ResetRunningMode(unsigned short bits);
  // The machine's host name as the lock file records it.
  virtual NxString GetHostName() const;
  // Tells the base's type manager the factory number of its data file
  // (the root block's type-manager version; 1 to 3 select the old type
  // table); 0, which tells nothing, keeps the manager as it is. 0.
  virtual int UpdateTypeMgrVersion(u32 version);
  // CurrentTransaction()'s resource for this base (null when it has none).
  virtual NxTransactionResource* CurrentTransactionResource() const;
  // The base's transaction resources in the order of their registration;
  // null past the end.
  virtual NxTransactionResource* GetTransactionResource(u32 index) const;
  // The manager of the database's own storage transactions (its data
  // file's internal transactions), null until the base has one. Not owned.
  virtual TransactionManager* InternalTransaction() const;
  // The number under which this base's directory knows the other base (0
  // for none, this base or the same database); with create an entry is
  // made. ERR_NX_NOT_IMPL until the base directory is built.
  virtual int GetDatabaseId(NxBase* other, short& id, u16 create);
  // The database's dictionary version pair, read at open;
  // ERR_NX_NOT_OPENED without administration.
  virtual int GetDBVersion(u32& first, u32& second) const;
  // The same with the version's date, zero while the database records
  // none.
  int GetDBVersion(u32& first, u32& second, NxDate& date) const;
  // The base's own list of the resources its transactions registered, in
  // the order of registration, under section 24: Add answers the list's
  // result, Remove 0.
  virtual int AddTransactionResource(NxTransactionResource* resource);
  virtual int RemoveTransactionResource(NxTransactionResource* resource);
  // The current resource's default lock and watch; null without one.
  virtual const NxLockSpec* GetDefaultLock() const;
  virtual const NxWatchSpec* GetDefaultWatch() const;
  // A nested level of the base's current transaction around one write of
  // the object manager, committed or aborted after it: the level, or an
  // error. ERR_NX_NOT_IMPL until the handle runs its transactions.
  virtual int _BeginTransaction();
  virtual int _CommitTransaction();
  virtual int _AbortTransaction();
  // The exception manager that decides for this base: with useTransaction
  // that of the current resource when it has one, else the base's own.
  NxExcMgr* GetExcMgr(u16 useTransaction) const;
  // The base's own type manager.
  virtual NxTypeMgr* GetTypeMgr() const;

  // Workspaces and clones, under the writer guard. Clone makes `name` as a
  // copy of this database that shares its dictionary and users and
  // releases it; beginClone and endClone are its two halves (the clone
  // comes back open, endClone releases it). A clone that failed half-way
  // is deleted again before the error is returned.
  int Clone(const NxString& name, NxCreateLocation where, const NxParameterSet* params);
  int beginClone(const NxString& name, NxCreateLocation where, NxBase*& clone,
                 const NxParameterSet* params);
  int endClone(NxBase*& clone);
  // ERR_NX_NOT_OPENED without administration.
  int CreateWorkspace(const NxString& name, NxCreateLocation where, const NxParameterSet* params);
  int DiscardWorkspace(const NxString& name);
  u16 IsCheckedOut(const NxRef& ref);
  // The first object id of a workspace made while this database hands out
  // `next`: B kept, L 0, H moved to the next block of 0x0100 with the top
  // bit set.
  static NxObjId WorkspaceFirstUserId(const NxObjId& next);
  // Deletes a closed database's files (on the server this base is
  // connected to): the data and index files, the recovery file, the logs
  // and the database directory, then the same for its dictionary files.
  // ERR_NX_NO_ACCESS while the database is open in this process or in use
  // (its lock file); WRN_NX_DATABASE_DELETE_INCOMPLETE when the database
  // is gone but something around it stayed. The second and third
  // arguments are not used.
  virtual int Delete(const NxString& name, u16 unused = 0, const NxParameterSet* params = nullptr);
  // Copies the files of the database `from` (closed, open for reading
  // only, or under an external backup) to the new database `to`: the data
  // and index files and, when `from` is not open here, its recovery file.
  // ERR_NX_DEST_OPEN when `to` is open in this process, ERR_NX_IS_OPENED
  // when `from` is open for writing, ERR_NX_DEST_FILE_EXISTS when one of
  // the files is there already, ERR_NX_STATUS_FILE_EXISTS while an
  // unfinished copy's status file blocks the destination. A failed copy
  // leaves none of its files behind. The parameters are only passed on to
  // a server.
  int Copy(const NxString& from, const NxString& to, const NxParameterSet* params = nullptr);
  // The in-process copy.
  int baseCopy(const NxString& from, const NxString& to);
  // One pass of the in-process delete: the database's files (dictionary
  // 0) or its dictionary's (1).
  int _Delete(const NxString& name, u16 dictionary);
  // Deletes the file log `logName` of the database whose file or
  // directory is `directory`; for a one-file database also the log's own
  // directory.
  int DeleteLog(const NxString& logName, const NxString& directory, u16 dictionary, u16 oneFile);
  // The physical name and data file of the database `name` as it lies on
  // disk (the dictionary's files for `dictionary`); `location` tells a
  // one-file database. ERR_NX_NO_DATABASE when there is none.
  // `locationFlags` are added to the location before the names are built
  // (NxBaseLocation::NxCREATEBASE for a database still to be made).
  int LocateDatabaseFiles(const NxString& name, u16 dictionary, NxString& physical,
                          NxString& dataFile, NxBaseLocation& location, u16 locationFlags = 0);
  // Whether the database `name` (its dictionary files for `dictionary`)
  // has no data file yet: the files a creation makes are then its own to
  // delete when it fails.
  bool HasNoDataFile(const NxString& name, u16 dictionary);

  // Secure communication with the server (maintenance calls).
  virtual int StartSecureCommunication(const NxString& securityName, const NxString& keyName,
                                       const NxParameterSet* params);

  // ---- Opening, creating, closing ---------------------------------------
  // The common core of _Open and Create: names, keys, the storage
  // transaction manager of a local database, the administration object and
  // its Open, the root's lists. A failure before the administration exists
  // leaves the base as it was; a later one takes it back to NxCONNECTED.
  int baseOpen(const NxString& name, u16 mode, u16 openOptions, NxClassDict* dict,
               const NxParameterSet* params);
  // The close's core: the administration's Close (ERR_NXC_DISCONNECT counts
  // as 0 when forced), the resources, the root's list.
  int baseClose(u16 forced);
  // Copy the file-creation parameters into the database's section of the
  // configuration, or take them out again: 0.
  int useParamSettings(const NxParameterSet* params, const NxString& name);
  int cleanParamSettings(const NxParameterSet* params, const NxString& name);
  // "createAllIndexes" of the database, default 1.
  u16 GetCfgCreateAllIndexes(const NxString& name);
  // Whether a login is needed: 1 when the user extent holds an
  // individual, 0 when not (and for master dictionaries, reorganisation,
  // reindex and repair runs); ERR_NX_NOT_OPENED unless open. A dictionary
  // whose user extent has no index answers 0 when its extent of all
  // objects can be positioned, else ERR_NX_NO_INDEX.
  int AuthorizationEnabled();
  // Switches user authorization on: stores the administrator "NIXOADM"
  // (-1) with the password, in the administrator group "NIXOADMGROUP"
  // (-2) with full class rights on users and rights, logs it in and makes
  // the default group (CreateApplicationDefaultRights with read, write
  // and del). ERR_NX_NOT_OPENED, ERR_NX_AUTHORIZATION_ALREADY_ENABLED,
  // ERR_NX_PASSWORD_EMPTY, ERR_NX_BATCH_TRANS_NOT_ALLOWED in a batch
  // transaction; else the first error.
  int EnableAuthorization(const NxString& password, u16 read, u16 write, u16 del);
  // Stores the default group "NxDefault" (1) with a class right on class
  // 0 of the three flags.
  int CreateApplicationDefaultRights(u16 read, u16 write, u16 del);
  // The security descriptions the configuration names for the base: the
  // channel to the server first, then the encryption of the database.
  int HandleEncryptionDescsInConfig(const NxString& name);
  virtual int EndSecureCommunication();
  // The description of the configuration's description manager for the
  // database: kind bit 0 the encryption, else the recoding; 0 when the
  // configuration names none.
  int AddEncryptionDescFromConfig(const NxString& name, u16 kind);
  // The base's encryption (recoding) description, copied:
  // ERR_NX_ENCRYPTION_IS_DICTIONARY for a dictionary,
  // ERR_NX_ENCRYPTION_DESC_IS_ALREADY_SET when it has one,
  // ERR_NX_ENCRYPTION_PARAMSET_HAS_DUPLICATE_ENTRY for repeated names.
  int AddEncryptionDesc(const NxString& name, const NxString& algorithm, const void* keyData,
                        u32 keyLength, const NxParameterSet* params);
  int AddRecodingDesc(const NxString& name, const NxString& algorithm, const void* keyData,
                      u32 keyLength, const NxParameterSet* params);
  void ClearEncryptionDesc();
  void ClearRecodingDesc();

  // ---- Maintenance and information calls --------------------------------
  // Each checks the handle's state (ERR_NX_NOT_OPENED unless open or
  // without administration, ERR_NX_NOT_CONNECTED unless connected), takes
  // the guard the call needs and hands the work to the administration,
  // the connection or the storage transaction manager.
  int GetCurrentUser(NxString& name, short& id);
  int GetCurrentUser(short& id);
  int GetCreationTime(NxDateTime& time);
  int GetDictModificationTime(NxDateTime& time);
  // All three 0 on error or without administration.
  int GetSchemaVersion(u16& a, u16& b, u16& c);
  int GetDictVersInfo(NxDictVersInfo& info);
  int GetNumClients();
  int GetClientName(NxString& name, NxClientId& id, short index);
  int GetHostName(NxString& name);
  // The next free object id, fetched once while it is null.
  int GetNextSurr(NxObjId& id);
  u16 IsValidSurr(const NxObjId& id);
  // The state of the next registered object after info's object (the first
  // for a null one) that the client, or the transaction's client for this
  // base (a zero id without transaction), has in use.
  int GetNextObjectInfo(NxObjStateObjectInfo& info, const NxClientId& client);
  int GetNextObjectInfo(NxObjStateObjectInfo& info, const NxTransaction* txn);
  int ChangeClientName(const NxString& name);
  int AdjustServerThreads(short n);
  void CheckForEvent();
  int GenerateUniqueId(NxInt64& id);
  // Only on a connected handle that is not open: it opens the database for
  // the call and closes it again.
  int GetCurrentObjectIdSettings(const NxString& name, NxObjId& first, NxObjId& last);
  int InitializeObjectIdSettings(const NxString& name, const NxObjId& first, const NxObjId& last);
  int SetNextSurr(NxObjId* id);
  int SetFileSizeLimit(int dataLimit, int indexLimit);
  int SwitchBackup(NxString& oldName, NxString& newName);
  // The lock file of the database: read here, or through the server when
  // the database is not found on this host.
  int GetLockFileInfo(NxLockFileInfo*& info);
  int RemoveDatabaseLockFile();
  // rc ERR_NX_ILLEGAL_PARAMETER (answer 0) for a name that maps to nothing;
  // else rc 0 and 1 when the mapped file is a data file of this system.
  int IsNIXOFile(const NxString& name, int& rc);
  int ForceDisableReplication(const NxString& name);
  int ForceNoRecovery(const NxString& name);
  int BeginIncrementalBackup(const NxString& location);
  // location emptied; ERR_NX_NO_BACKUP_RUNNING without a running backup.
  int GetIncrementalBackupLocation(NxString& location);
  int IsIncrementalBackupRunning();
  int EndIncrementalBackup();
  int BeginExternalBackup(NxString& dataFile, NxString& indexFile);
  int BeginExternalBackup();
  int EndExternalBackup();
  int IsExternalBackupRunning();
  // The recovery file's settings and their change (see the local
  // administration's RecoveryState and ConfigureRecovery):
  // ERR_NX_NOT_OPENED unless open; ConfigureRecovery and DisableRecovery
  // ERR_NX_RECOVERY_READ_ONLY when opened for reading. Through a server
  // ERR_NX_NOT_IMPL until the shell operations exist.
  int RecoveryState(NxParameterSet& out);
  int ConfigureRecovery(const NxParameterSet& params);
  int DisableRecovery();
  // The size information of the database's data file and index file
  // (either record may be null; see the local administration's
  // DatabaseFileInfo): ERR_NX_NOT_OPENED without an administration,
  // ERR_NX_ILLEGAL_PARAMETER for an index record of the root-block kind.
  int DatabaseFileInfo(NxFileInfo* data, NxFileInfo* index);
  // What the server (or, connected in process, this process) knows of the
  // named closed database: its path, stamps, dictionary version record,
  // schema and how often it is open. ERR_NX_NOT_CONNECTED unless the handle
  // is connected and not open. The outputs are filled from the answer also
  // when it is an error (a missing database still names its path).
  int DatabaseInformation(const NxString& name, NxString& path, NxDateTime& created, unsigned& tid,
                          unsigned& sid, NxDateTime& modified, NxDictVersInfo& versionInfo,
                          NxString& schema, unsigned& openCount);
  // The server's configuration, read or replaced through the connection:
  // ERR_NX_NOT_CONNECTED unless connected to a server.
  int GetServerConfiguration(NxConfig* config) const;
  int SetServerConfiguration(const NxConfig* config) const;
  // Online user versioning of the named database on its server: the check,
  // then begin, the three steps and end, each after the previous succeeded
  // (end after every successful begin). With autoFix a check that asks for
  // a reindex, an update or a conversion runs it and checks again.
  // ERR_NX_NOT_CONNECTED unless connected and not open,
  // ERR_NX_ILLEGAL_PARAMETER on a dictionary; else the first failing
  // step's result.
  int UserVersioning(const NxString& name, const NxString& module, unsigned short autoFix);
  // Scans the event log from the date-time of "startDate" (or its
  // beginning): ERR_NX_NOT_OPENED unless open; the scan is a shell
  // operation and answers ERR_NX_NOT_IMPL until those exist.
  int ScanEventLog(const NxParameterSet& params);
  // Runs op on the database's shell when open, else through the
  // connection, else (connected in process) on a local server shell;
  // ERR_NX_ILLEGAL_USE for a null operation or a handle not connected.
  int Execute(NxShellOperation* op);
  // The consistency check of the open database (ERR_NX_NOT_OPENED
  // otherwise), or of the named database opened read-only for the call on
  // a connected handle (ERR_NX_NOT_CONNECTED).
  int DatabaseCheck(const NxParameterSet* params);
  int DatabaseCheck(const NxString& name, unsigned short options, const NxParameterSet* params);
  // Gives the free space at the end of the open database's files back.
  int Truncate(const NxParameterSet* params);
  // Re-encrypts the named database: from its current description (none for
  // a plain one) to the recoding description (none decrypts). The database
  // is opened exclusively for the run; on success the recoding
  // description becomes the current one. ERR_NX_NOT_CONNECTED unless
  // connected and not open, ERR_NX_ENCRYPTION_IS_DICTIONARY for a
  // dictionary; a failure keeps both descriptions.
  int DatabaseRecoding(const NxString& name, unsigned short options, const NxParameterSet* params);
  // Tidies the named database's files in the phases the NxDFRG_ flags ask
  // for, on a connected handle (ERR_NX_NOT_CONNECTED) that has not opened
  // a database (ERR_NX_IS_OPENED): in process the database is opened
  // exclusively for the run, through a server the server runs it. The
  // free-store conversions (NxDFRG_DATA_CONVERT, NxDFRG_IDX_CONVERT) are
  // dropped from the flags: they belong to a conversion of the database.
  int Defragment(const NxString& name, unsigned int flags);
  // A repair session over a repair transaction of this base:
  // ERR_NX_REPLICATION_ENABLED while the database replicates,
  // ERR_NX_NOT_OPENED without administration; repair stays null and the
  // answer is ERR_NX_NOT_IMPL until repair sessions are built.
  int BeginRepairSession(NxDatabaseRepair*& repair);
  int CheckIndexServiceAvailability(const NxString& service);
  int CheckIndexAvailability(const NxString& className, const NxString& indexName);
  int Lock(NxLockSpec* lock);
  int Unlock(NxLockSpec* lock);
  // Starts the recovery file of the open database (the administration's
  // EnableRecovery): ERR_NX_NOT_OPENED unless open, ERR_NX_RECOVERY_READ_ONLY
  // when opened for reading; ERR_NX_NOT_IMPL through a server until the
  // shell operations exist. Virtual so that tests can fail it.
  virtual int EnableRecovery();
  // Converts the database `name` to the file format and schema of the
  // dictionary (null: the one it records): in process the database is
  // opened exclusively, its indexes rebuilt and its files converted, or,
  // with "convertUseReorg" (or when it cannot be reindexed), reorganised
  // into a new file; through a server the server does. No maintenance bit
  // stays set in the running mode.
  virtual int Convert(const NxString& name, NxClassDict* dict, unsigned short flags,
                      const NxParameterSet* params);
  // Converts every object of the named database to its class's newest
  // version, after the exception manager's decision; the database then
  // takes its dictionary's versions. Through a server the server does,
  // logging in with what the root's log-in function gives while it asks.
  int VersAll(const NxString& name, unsigned short options, const NxParameterSet* params);
  // Makes the named database record another dictionary (an empty name is
  // "./") on dictServer: the versions of a dictionary that opens must
  // match the database's; the handle then names the new dictionary.
  int MoveDictionary(const NxString& name, const NxString& dictName, const NxString& dictServer);
  // Rebuilds the named database's indexes in place (a database of one file
  // is reorganised instead); through a server, the server does.
  virtual int ReIndex(const NxString& name, unsigned short options, const NxParameterSet* params);
  // Rebuilds the named database's data file into a new file that takes the
  // old one's place, then its indexes; through a server, the server does.
  virtual int Reorg(const NxString& name, unsigned short options, const NxParameterSet* params);
  // Opens the named database exclusively and closes it again, which
  // replays its recovery file; ERR_NX_NOT_IMPL for a dictionary.
  int Recover(const NxString& name, unsigned short options);
  // Writes what the open database holds in memory to its files.
  int Flush();

  // Base-level transactions for the system classes: the handle's own
  // transaction calls with base-level transactions, else the current
  // transaction's.
  int _TransactionLevel();

 protected:
  // Makes the administration of a local database (tests derive and make
  // another); null when none could be made.
  virtual NxAdmin* MakeLocalAdmin(u16 bufferCacheCount);
  // Defragment's run in process: opens the database exclusively, runs the
  // local administration's defragmentation with flags as given and closes
  // it; the run's error, else the close's. Virtual so that tests see the
  // flags a run gets.
  virtual int _Defragment(const NxString& name, u32 flags);
  // The maintenance frame of Reorg and ReIndex: AdminOpen opens for
  // administration (disk space, recovery state, the scan for damaged
  // records into container, recovery suppressed), closes and opens again in
  // runMode; AdminClose closes, puts a reorganisation's new file in the old
  // one's place or erases it after a failure, and switches recovery on
  // again. MaintenanceRun is the whole frame around the run.
  int AdminOpen(const NxString& name, unsigned short options, const char* operation, u16 runMode,
                const NxParameterSet* params, u16& suppressed, NxIndexDataStreamContainer*& container);
  int AdminClose(const NxString& name, u16 runMode, const NxParameterSet* params, u16 suppressed,
                 NxIndexDataStreamContainer*& container);
  int MaintenanceRun(const NxString& name, unsigned short options, const char* operation, u16 runMode,
                     const NxParameterSet* params);
  // AdminOpen's work on the database opened for administration.
  int FirstPass(const char* operation, u16 runMode, const NxParameterSet* params, u16& suppressed,
                NxIndexDataStreamContainer*& container);
  // The scan of the open database for records with checksum errors, their
  // references looked up.
  int baseScanEx(NxIndexDataStreamContainer*& container, const NxParameterSet* params);
  // The server's name of a database, the configured encryption prepared.
  int ClientPhysicalName(const NxString& name, NxString& physical);
  // Convert's run in process, and its reorganisation's adoption of the
  // copy: the new file in the old one's place, then every object stored
  // again into it.
  int LocalConvert(const NxString& name, NxClassDict* dict, unsigned short options,
                   const NxParameterSet* params);
  // Closes a database a reorganisation ran on: a run that did not fail
  // puts its copy in the old file's place, a failed one erases the copy.
  int CloseReorganised(bool failed);
  int RestoreAdoptedCopy(const NxString& name, unsigned short options, const char* operation,
                         const NxParameterSet* params);
  // VersAll's run in process: the conversion of NxObject's extent, mode 1
  // through the application's conversion handler.
  int LocalVersAll(const NxString& name, unsigned short mode);
  // The dictionary handle MoveDictionary opens, made unconnected and owned
  // by the caller. Virtual so that tests give another.
  virtual NxClassDict* MakeMoveDictionary();
  // Whether the user extent holds an individual: 1 yes, 0 no, ERR_NX_RANGE
  // for an empty extent, another code when it could not be read.
  virtual int UserExtentHasIndividuals();
  // Raises the database's modification stamp through the storage
  // transaction manager; ERR_NX_INTERNAL_ERROR without one.
  virtual int TouchModificationStamp();
  // Positions a cursor of the extent of all objects (class 0) on its
  // first element: 0, ERR_NX_RANGE for an empty extent, another code when
  // it could not be positioned. A dictionary without user index answers
  // the authorization question through it.
  int PositionClassExtent();
  // Asks the root's login function for a user until the administration's
  // login succeeds or the function gives up (the base is closed then).
  int LoginLoop();

 public:

 protected:
  NxAdmin* admin_ = nullptr;
  NxMgr* nxMgr_ = nullptr;
  u16 clearWrongTypeRefs_ = 0;
  u16 beTypeSafe_ = 0;
  NxObjMgr* objMgr_ = nullptr;
  NxExcept* except_ = nullptr;
  NxCRMgr* crMgr_ = nullptr;
  NxCRMgr* ownCrMgr_ = nullptr;    // owned: the registry PrepareServe made
  NxExcept* ownExcept_ = nullptr;  // owned: the receiver Connect made
  unsigned short openMode_ = 0;
  // Changed bit by bit from several threads at once (linking scopes of a
  // dictionary), so each change is one atomic step and loses no other bit.
  std::atomic<unsigned short> runningMode_{0};
  NxThreadMgr* threadMgr_ = nullptr;
  NxThreadMgr* ownThreadMgr_ = nullptr;  // owned
  // Written by every thread that works on the base (a client connection's
  // reader and writer threads too), hence atomic.
  std::atomic<i32> lastBaseError_{0};
  NxTransactionResourceList* transactionResources_ = nullptr;  // owned, made on first use
  // Written under the base's exclusive lock; read without it by the
  // threads of a client connection (the event watcher asks whether a
  // broken pipe still matters), hence atomic.
  std::atomic<NxBaseState> state_{NxINITIALIZED};
  NxCommMode commMode_ = NxCM_NONE;
  // Owned; published once by whichever thread first needs it.
  std::atomic<NxTransaction*> defaultTransaction_{nullptr};
  NxBaseConnection* connection_ = nullptr;            // owned
  NxConnectionFactory* connectionFactory_ = nullptr;  // owned
  NxBaseList* children_ = nullptr;  // owned
  NxTypeMgr* typeMgr_ = nullptr;    // owned
  NxBaseImpl* impl_ = nullptr;      // owned
  i16 dbId_ = -1;
  u16 openDictWithFactory_ = 1;
  u32 linkCount_ = 1;
  NxString server_, physicalServer_, dbName_, physicalName_, logicalName_, clientName_;
  NxString logicalDictName_, dictName_, physicalDictName_;
  NxDateTime dictTimestamp_{0, 0, 0, 0, 0, 0};
  NxClientId* clientId_ = nullptr;  // owned
  NxBaseDirectory* baseDirectory_ = nullptr;  // owned
  // The storage transaction manager of an open local database; owned.
  TransactionManager* internalTransaction_ = nullptr;
  NxMgr* ownNxMgr_ = nullptr;  // owned: the object manager the open made
  // This handle locked its name in the root while creating the database.
  bool lockedInRoot_ = false;
  // The next free object id as GetNextSurr fetched it; null before.
  NxObjId nextSurr_;

  // Bit of the implementation's flags: end secure communication once the
  // open is done.
  static constexpr u32 kEndSecureAfterOpen = 0x2;

  // Bit of the implementation's flags: start secure communication once
  // connected (set by the client connection when its transport asks).
  static constexpr u32 kSecureAtConnect = 0x1;

 private:
  // beginClone's copy of this database's directory into the clone: this
  // database's record saved, written into the clone and read there.
  int CopyDirectoryInto(NxBase* clone);
  // The client half of Connect: the factory, the connection settings, the
  // connection and its event receiver. A failure leaves no connection, no
  // factory and the mode NxCM_NONE.
  int ConnectClient(const NxString& storageType, const NxString& host, const NxString& service);
  // The key in the base's server section under "servers", then in the
  // physical server's, then globally; 0 when found.
  template <class T>
  int ConnectionSetting(const char* key, T& value) const;
  void DropClientObjects();
  // Replaces the owned event receiver.
  void SetOwnExcept(NxExcept* receiver);
  // Commit or abort of the current resource's innermost level.
  int EndTransaction(const char* guardName, int (NxTransactionResource::*end)());
  // Steps of _Open after baseOpen, and the step that raises the
  // modification stamp after a writing open.
  int OpenSteps(NxBaseReConnectContext* context, bool serverAsksLogin);
  int TouchAfterOpen();
  // The login decision, the login loop and the directory load.
  int LoginAndLoadDirectory(bool serverAsksLogin);
  // Close's steps once the guard is held and the base is open.
  int CloseOpenBase();
  // Destroys the registry PrepareServe made, if any.
  void DropOwnRegistry();
  // Undoes a baseOpen that failed once the administration existed.
  int OpenFailed(int rc, bool adminOpen);
  // Deletes the administration and the object manager the open made.
  void DeleteAdmin();
  // Opens the database in mode for one call of the administration and
  // closes it again: call's answer, else the close's error.
  template <class Call>
  int WithDatabaseOpen(const NxString& name, u16 mode, Call call);
  // Opens the database exclusively in runningMode for one run of the
  // administration (ForceDisableReplication, ForceNoRecovery).
  int ForceExclusiveRun(const NxString& name, u16 runningMode, int (NxAdmin::*run)());
  // A lock-file call here, then through the connection when a client
  // base's database is not found on this host.
  template <class Local, class Remote>
  int LockFileCall(Local local, Remote remote);
  // The state and mode checks of the recovery calls, then the operation
  // on the database's shell.
  int RecoveryShellRun(bool writes, NxShellOperation& op);
  void UnlockInRoot();
  void DeleteInternalTransaction();
  int AddDescription(NxEncryptionDesc*& slot, const NxString& name, const NxString& algorithm,
                     const void* keyData, u32 keyLength, const NxParameterSet* params);
};

// A class dictionary: a database whose objects are the descriptions of
// the classes of its application databases, with the two description
// tables, the application's factory table, schema modification with
// revisions, and the creation of databases against it.
//
// Owns both tables, its link error list, the kernel's copy of the
// application's factory tables and, while a modification runs, its
// class-id server session (in the implementation record). Opening,
// creating, closing and modifying hold the base's writer guard; the
// reader/writer mutex is used without a transaction.
class NX_EXPORT NxClassDict : public NxBase {
 public:
  NxClassDict();
  ~NxClassDict() override;
  unsigned short IsDictionary() const override;
  NxClassDict* cast2NxClassDict() override;
  // Re-establishes a client/server dictionary; in process the local
  // refusals only (ERR_NX_NOT_INITIALIZED, ERR_NX_NOT_OPENED,
  // ERR_NX_UNAVAILABLE_AT_MASTERDICT), else ERR_NX_NOT_IMPL.
  int Reconnect(const NxString& server) override;
  int Close() override;
  // Commits the current resource when its level is above 0, else 0.
  int CommitTransaction() override;
  // Creates a new dictionary database with the tool classes registered.
  int Create(const NxString& name, u16 mode, u16 useFactory, const NxParameterSet* params) override;
  // ERR_NX_NOT_IMPL: a dictionary is changed only by modifications.
  int Update(const NxString& name, u16 mode, const NxParameterSet* params) override;
  // The parent dictionary when there is one, else this dictionary.
  NxClassDict* GetDictionary() const override;
  // Always the default transaction.
  NxTransaction* CurrentTransaction() override;
  // Replaces the current-transaction pointer; answers the previous one.
  NxTransaction* SetCurrentTransaction(NxTransaction* t) override;
  // Builds the system table (and with create registers the tool classes);
  // both tables are dropped again on failure.
  int OpenDescs(NxFactoryTab* tab, u16 create) override;
  int _Open(const NxString& name, u16 mode, NxClassDict* dict, u16 useFactory,
            NxBaseReConnectContext* context, const NxParameterSet* params) override;
  // A level of the dictionary's own resource around one write of the
  // object manager: the dictionary's transaction is never a thread's.
  int _BeginTransaction() override;
  int _CommitTransaction() override;
  int _AbortTransaction() override;

  // Opens the dictionary, under its master dictionary when one is given.
  virtual int Open(const NxString& name, unsigned short mode, NxMasterDict* master,
                   unsigned short useFactory);
  using NxBase::Open;
  // Fills the application table: from the stub with descriptions loaded
  // on first use (deferred open), or every description at once. 0 without
  // touching the table when the application classes are open already.
  virtual int OpenApplicationClasses(NxBase* base, NxFactoryTab* tab, u16 loadAll);
  virtual unsigned short UsesFactory() const;
  virtual NxMasterDict* GetMasterDict() const;

  // Look-ups of descriptions. Forms that give a description fetch it
  // loaded and prepared through the handle found; a handle form that finds
  // no handle (the name "__NxNoLink") makes them answer
  // ERR_NX_NO_CLASSDESC. Both tables are searched, the application table
  // first, unless said otherwise.
  //
  // The typed seeks walk the application table's descriptions of one kind.
  virtual int Get(NxMetaNonPersClass** desc, NxSeekMode mode, short count);
  virtual int Get(NxMetaNonPersClassSet** desc, NxSeekMode mode, short count);
  virtual int Get(NxMetaOnDemand** desc, NxSeekMode mode, short count);
  virtual int Get(NxMetaOnDemandSet** desc, NxSeekMode mode, short count);
  virtual int Get(NxMetaPersClass** desc, NxSeekMode mode, short count);
  virtual int Get(NxMetaPersClassSet** desc, NxSeekMode mode, short count);
  virtual int Get(NxMetaType** desc, const NxString& name);
  virtual int Get(NxMetaTypeSet** desc, NxSeekMode mode, short count);
  virtual int Get(NxMetaPersContainer** desc, NxSeekMode mode, short count);
  virtual int GetNewestVersion(NxMetaTypeHandle*& handle, unsigned int classNumber);
  virtual int GetClassDesc(NxMetaTypeHandle*& handle, unsigned int classNumber);
  // The name "__NxNoLink" answers 0 and no handle.
  virtual int GetClassDesc(NxMetaTypeHandle*& handle, const NxString& name);
  virtual NxClassId GetUnique(const NxClassIdentifier& id);
  // The application table's entry at a position: its newest handle, or
  // the one `back` versions older; ERR_NX_RANGE past either end.
  virtual int Get(NxMetaTypeHandle*& handle, unsigned int index, unsigned short back);
  virtual int Get(NxMetaType** desc, unsigned int classNumber);
  // The class's current description; the id's version is not used.
  virtual int Get(NxMetaType** desc, const NxClassId& id);
  // The handle of exactly that id. An id neither table knows gets a new
  // handle registered, except a user class id while the application
  // classes are open (ERR_NX_NO_CLASSDESC then).
  virtual int Get(NxMetaTypeHandle*& handle, const NxClassId& id);
  virtual int Get(NxMetaType** desc, const NxClassId& metaClass, NxSeekMode mode, short count);
  virtual int Get(NxMetaTypeHandle*& handle, const NxClassIdentifier& id);
  virtual int GetWithVersion(NxMetaType** desc, const NxClassId& id);
  virtual int GetWithVersion(NxMetaTypeHandle*& handle, const NxClassId& id);
  virtual int GetNewestVersion(NxMetaType** desc, unsigned int classNumber);
  // By class id, or by a plain or qualified ("class@dictionary") name.
  virtual int GetCD(NxMetaType** desc, NxClassId& id, const NxString& name,
                    unsigned short withVersion);
  virtual NxClassId GetUnique(const NxMetaTypeHandle* handle);
  // The master dictionary this dictionary belongs to; null alone.
  virtual NxMasterDict* GetParentDict() const;
  virtual u32 NumTotalClasses() const;
  virtual void SetNumTotalClasses(u32 n);
  // The number of type descriptions of the application table.
  virtual u32 NumTypeDescs();
  // Creates a database of this dictionary (a clone or workspace of one of
  // its databases); ERR_NX_DATABASE_EXISTS when the name is taken.
  virtual int CreateDatabase(const NxString& name, NxCreateLocation where,
                             const NxParameterSet* params);
  // Adds the descriptions the null-ended factory list makes.
  virtual int MakeTypeDescs(NxMetaTypeFactory** factories);
  // Opens (with create: creates) the buckets of every application class
  // in base. ERR_NX_NOT_IMPL until the dictionary opens databases.
  virtual int OpenApplicationBuckets(NxBase* base, int create);
  // With "createAllIndexes" set for the dictionary: the indexes of its
  // system and tool classes are opened, and created where missing (after
  // a reorganisation of the dictionary's own database).
  int CreateIndices();
  // Records the object id a loaded handle learnt in the dictionary's entry.
  virtual int UpdateEntry(NxMetaTypeHandle* handle);
  // The application's factory table; null when the dictionary is used
  // without compiled factories.
  virtual const NxFactoryTab* FactoryTab() const;
  // The extent of every stored description sorted by description id
  // (index "MetaTypeDescidIdx"), made on first use and owned by the
  // dictionary; the total class count becomes its size.
  virtual int GetAllCD_Id(NxMetaTypeAllSet*& set);
  // The extent of the descriptions by name; null unless one was made.
  virtual NxMetaTypeAllSet* GetAllCD_Name();
  // Whether descriptions without a compiled class make generic instances.
  virtual unsigned short AllowsGenericAccess() const;
  // The path items of the dictionary's access patterns for a class's
  // member (its access-pattern directory); 0 and none without directory.
  virtual int GetAccessPathItems(NxMetaPersClass* cls, unsigned short patternId, NxMember* member,
                                 std::vector<NxAccessPathItem>& items);
  // The dictionary's access-pattern directory, or null; owned.
  _NxAccessPatternDir* GetAccessPatternDir() const {
    return accessPatternDir_.load(std::memory_order_acquire);
  }
  // Installs the directory when there is none yet, else destroys it: the
  // directory installed before, or null when this one was installed.
  _NxAccessPatternDir* SetAccessPatternDir(_NxAccessPatternDir* dir);

  // The newest description that is stored and prepared.
  int GetNewestStoredVersion(NxMetaType** desc, unsigned int classNumber);
  // Splits "class@dictionary" at the first at sign: ERR_NX_UNSPECIFIED_SUBSCHEMA
  // without one, ERR_NX_ILLEGAL_PARAMETER for an empty part.
  static int SplitClassName(const NxString& name, NxString& className, NxString& dictName);
  // Handles registered by look-ups, and the classes left to register.
  u32 NumLoadedClasses() const { return loadedClasses_.load(std::memory_order_relaxed); }
  u32 NumLeftClasses() const { return NumTotalClasses() - NumLoadedClasses(); }
  // The description tables; owned.
  NxMetaClasses* GetSystemTable() const { return systemTable_; }
  NxMetaClasses* GetApplicationTable() const { return appTable_; }

  // 1 for dictionary classes (numbers up to that of NxParameterSet).
  static unsigned short IsMetaClassId(unsigned short classNumber);

  // The dictionary's link error list; owned by the dictionary.
  NxLinkErrorMgr* GetLinkErrorMgr() const { return linkErrors_; }

  // The name of the schema association the dictionary uses, or null;
  // not owned. Null until the dictionary reads its association.
  const NxString* GetAssocName() const { return assocName_; }
  // 1 for the class numbers of user classes (NxMINUSERCLASSID to
  // NxMAX_USER_CLASSID), which are unique only within their schema.
  static unsigned short IsUserClassId(u16 classNumber);

  // ---- Open, create, close ------------------------------------------------
  // _Close(1) keeps what a reconnect needs; _Close(0) is Close.
  int _Close(u16 keep);
  // Makes the dictionary's new default transaction and registers this base
  // with it (or, with a reconnect context, the saved resources), its
  // resource holding record buffers: 0 or the error.
  int StartDefaultTransaction(NxBaseReConnectContext* context);
  // Drops both tables and tells the object manager the base goes: 0.
  virtual int CloseDescs();
  // Takes a new factory table (ERR_NX_ILLEGAL_PARAMETER for null) and binds
  // the loaded descriptions to it, as an open with factories would have:
  // a dictionary that was created or opened without factories then makes
  // the application's compiled objects. The buckets of an application base
  // given are not updated yet: ERR_NX_NOT_IMPL after the binding.
  virtual int UpdateApplicationClasses(NxBase* base, NxFactoryTab* tab);
  // Loads every description of the dictionary into the application table.
  int OldLoadApplicationClasses();
  // Purges what is marked deleted, links and prepares the application
  // table and, on a writer outside a transaction, stores what changed.
  virtual int Link();
  // Refreshes the loaded classes and appends the descriptions that other
  // handles stored since.
  virtual int LinkDictionary();
  // 1 when the dictionary must move to server before a base of it
  // reconnects (a try of its own is kept, its server is gone, or server is
  // another one), 0 for one that stays (an in-process dictionary among
  // them); ERR_NX_ILLEGAL_USAGE for a closed dictionary or "LOCAL".
  int ReconnectRequired(const NxString& server);
  // A reconnect's move: closes the dictionary keeping its loaded
  // descriptions, connects to server and opens it there again with the
  // context's saved resources.
  int _ReConnect(const NxString& server, NxBaseReConnectContext* context);
  // The association name from the dictionary's logical (else physical)
  // name: its file name and extension.
  void InternalSetAssocName();
  // Finds the factory tables registered under the association name and
  // gives the kernel's copy of them, in list order, as tab.
  int FindAndCheckAssoc(const NxFactoryTab*& tab);
  // 1 when the factory table is null or the kernel's own table.
  unsigned short IsGeneric() const;
  void AllowGenericAccess() { SetDictFlags(kGenericAccess); }
  void SetParentDict(NxMasterDict* parent) { parentDict_ = parent; }
  void SetUsesFactory(u16 use) { usesFactory_ = use; }
  u16 GetUsesFactory() const { return usesFactory_; }

  // ---- Schema modification ------------------------------------------------
  // One modification at a time: ERR_NX_INTERNAL_ERROR while one runs (it
  // goes on untouched).
  virtual int BeginModify();
  // Checks, stores and records the modification in one storage
  // transaction; any failure after the checks rolls it back whole.
  virtual int EndModify();
  virtual int AbortModify();
  // Compares the description with the stored versions and adds it as a new
  // class, a new version, or takes an existing version: 0,
  // WRN_NX_DIFFERENT_DESCS, WRN_NX_SAME_DESCS_NEW_VERSION or
  // WRN_NX_SAME_DESCS_OLD_VERSION, with the change flags found.
  // WRN_NX_SAME_DESCS_INTERNAL_CLASS for a transient class (nothing added).
  virtual int AddDesc(NxMetaType* desc, u16& changes, int temporary, NxConfig* config);
  // ERR_NX_DISCONTINUED.
  virtual int DeleteDesc(NxClassId& id);
  // Mark every version of the class (DeleteDesc) or every version older
  // than the current one (PurgeDesc) for deletion at EndModify.
  virtual int DeleteDesc(const NxString& name);
  virtual int PurgeDesc(const NxString& name);
  // Appends an update log entry to the branch being compared.
  virtual int AddUpdEntry(NxUpdateLogEntry& entry);

  int InternalBeginModify();
  int InternalEndModify(NxRevisionLogs* importedRevisions, NxUpdateLogs* importedUpdates,
                        u16 suppressClassAddRevision);
  int InternalAbortModify();
  int InternalAddDesc(NxMetaType* desc, u16& changes, int temporary, NxConfig* config);
  // Registers the system's tool classes in a new dictionary, in one
  // modification that makes no revision; a failure aborts it.
  int RegisterToolClasses();
  int RegisterToolClass(const NxStaticSystemClass* staticDesc, NxIndexDesc** indexes);
  // Outside a modification: raises the numbers that the revision log of
  // the dictionary's own branch asks for and stores them with its logs.
  int StoreBranchZeroVersions();
  // Copies the index descriptions of an added class to the class's other
  // versions.
  int PropagateIndexes(NxMetaPersClass* added, NxMetaPersClass* resulting, bool existingVersion);
  // The new numbers and revision logs of an ending modification.
  int RecordRevision(NxIdServerSessionInterface* session, u16 flags, int branches,
                     NxRevisionLogs* importedRevisions, NxUpdateLogs* importedUpdates);
  int AddDescToBaseClasses(NxMetaClass* cls);
  static unsigned short UserClass(NxMetaType* desc);
  // The six classes no dictionary stores ("NxCallback", ...).
  static unsigned short IsTransientClass(const NxString& name);

  // Class-number ranges.
  static unsigned short IsODMGClassId(u16 classNumber);
  static unsigned short IsJavaClassId(u16 classNumber);
  static unsigned short IsInternalClassId(u16 classNumber);
  static unsigned short IsToolClassId(u16 classNumber);

  // Dictionary flags.
  static constexpr u32 kGenericAccess = 0x0001;
  static constexpr u32 kApplicationClassesOpen = 0x0002;
  static constexpr u32 kModifying = 0x0004;
  // Look-ups read the flags while a schema change on another thread sets
  // and clears kModifying: every access to them is atomic.
  u32 GetDictFlags() const {
    return std::atomic_ref<u32>(const_cast<u32&>(dictFlags_)).load(std::memory_order_relaxed);
  }

  // Class ids, registry identity, aliases
  //
  // The class id a modification gives: a new user class id for class
  // number 0 (class number 0 when the numbers are used up), else the same
  // class number with the version after the newest one the application
  // table holds (after the given one when the table lacks the class).
  NxClassId CreateNewClassId(const NxClassId& id);
  // The dictionary's schema-registry identity through its administration:
  // both empty while it is not registered. ERR_NX_NOT_OPENED without an
  // administration.
  int GetDictId(NxString& registryId, NxString& registryAddress);
  int SetDictId(const NxString& registryId, const NxString& registryAddress);
  // Registers the dictionary, its classes and its revisions at the
  // registry of the address and stores the identity the registry gives:
  // ERR_NXSR_DICT_ALREADY_REGISTERED when it has a registry id already.
  int RegisterToSchemaRegistry(const NxString& address);
  // Registers the dictionary again under its stored id and address;
  // ERR_NXSR_DICT_NO_ID when it is not registered. The identity stays.
  int ReRegisterToSchemaRegistry();
  // One registration at the registry of address: the registry's address
  // and id come back in addressOut and registryId (an id given in
  // registryId registers again under it). Failing class or revision
  // registrations cancel the registration; nothing is stored here.
  int _RegisterToSchemaRegistry(const NxString& address, NxString& addressOut,
                                NxString& registryId);
  // Forgets the registration: both strings empty.
  int RemoveRegistry();
  // Moves the registration to another registry address, in the form the
  // registry's module gives it; ERR_NXSR_DICT_NO_ID when not registered.
  int RenameRegistry(const NxString& address);

  // Importing another branch of the schema: the description versions,
  // revision log entries and update log entries of the other dictionary
  // that this one lacks come over in one modification that records the
  // import as a revision (none when nothing was new). Both must be
  // registered under one registry identity: ERR_NXSR_DICT_NOT_REGISTERED,
  // ERR_NXSR_DICT_ID_MISMATCH. A failure leaves this dictionary as it was;
  // the other one is only read.
  int ImportSchema(NxClassDict* other);
  // The stored versions of the other dictionary's application table that
  // this one lacks, in table order.
  int GetAdditionalDescs(NxClassDict* other, NxMetaTypeRefList& out);
  // Copies, registers, links and adds to their base classes the versions
  // named; inside a modification (ERR_NX_NO_TRANSACTION_RUNNING without).
  int ImportDescs(NxClassDict* other, const NxMetaTypeRefList& refs);
  // Copies the description objects into this dictionary's database; copied
  // gets the reference of each copy.
  int CopyDescs(NxClassDict* other, const NxMetaTypeRefList& refs, NxMetaTypeRefList& copied);
  // Registers a handle per copy in the application table as a new handle
  // of the modification.
  int SetupClassesList(const NxMetaTypeRefList& copied);
  // Adds each copied class to its base classes, from the last to the first.
  int AddDescsToBaseClasses(NxMetaTypeRefList& copied);
  // The other dictionary's revision and update log entries whose revision
  // this one's stored logs lack.
  int ComputeLogs(NxClassDict* other, NxRevisionLogs& revisionLogs, NxUpdateLogs& updateLogs);

  // Creating databases, branches
  // Creates the database `name` of this dictionary, which records the
  // dictionary as `dictName` on `serverName` together with its creation
  // time and version numbers. NxLOCAL, or a dictionary in process, creates
  // it here (baseCreateDatabase); otherwise the dictionary's server, or a
  // gateway backend named by the server, does. ERR_NX_NOT_OPENED unless
  // the dictionary is open.
  virtual int CreateDatabase(const NxString& name, const NxString& dictName,
                             const NxString& serverName, NxCreateLocation where,
                             const NxParameterSet* params);
  // Converts the database to this dictionary's current schema through a
  // temporary base that reports to the dictionary's error and action
  // handlers: the conversion's result.
  virtual int ConvertDatabase(const NxString& name, const NxParameterSet* params);
  // The local creation: a temporary base creates the files, builds the
  // buckets, records the dictionary and its versions, enables recovery and
  // replication unless configured off, and is closed, disconnected,
  // unlocked in the root and deleted again on every path; the root's
  // current transaction is what it was before. The first failure; else a
  // warning of cleaning the parameters, else the close's result, else the
  // disconnect's.
  int baseCreateDatabase(const NxString& name, const NxString& dictName,
                         const NxString& serverName, const NxParameterSet* params);
  // Alias names of classes under a key (a language binding's name space,
  // say). Each alias is an NxClassNameAlias stored in the dictionary and
  // found through two extents sorted by the class's two indexes, each with
  // a cache of answers, negative ones too. ERR_NX_KEY_NOT_FOUND when there
  // is no such alias, ERR_NX_DUPLICATE_KEY when registering would give the
  // class a second alias for the key or the alias a second class, else
  // the extents' or the store's error. A dictionary without the alias
  // indexes finds no alias (and still stores registrations).
  virtual int GetAliasClassName(const NxString& className, const NxString& key, NxString& alias);
  virtual int GetNIXOClassName(const NxString& alias, const NxString& key, NxString& className);
  virtual int RegisterAliasClassName(const NxString& className, const NxString& key,
                                     const NxString& alias);
  virtual int RemoveAliasClassName(const NxString& alias, const NxString& key);
  // Deletes every alias of the class, whatever its key, walking the whole
  // alias extent, and drops the cached answers of both directions: 0, or
  // the extent's or the delete's error.
  int DeleteClassAliases(const NxString& className);
  // Makes the missing alias extents and sorts them by their indexes (the
  // sort's result); DeleteAliasAllSets drops both (also at close).
  int CreateAliasAllSets();
  int DeleteAliasAllSets();
  // Alias states: the extents are to be made, are ready, or the dictionary
  // has no alias indexes.
  static constexpr u16 kAliasSetsMissing = 1;
  static constexpr u16 kAliasSetsReady = 0;
  static constexpr u16 kAliasSetsNoIndex = 2;
  u16 GetAliasState() const { return aliasState_; }

 protected:
  // A dictionary keeps descriptions, no users: no login is asked for.
  int UserExtentHasIndividuals() override;

  void SetDictFlags(u32 flags) {
    std::atomic_ref<u32>(dictFlags_).fetch_or(flags, std::memory_order_relaxed);
  }
  void ClearDictFlags(u32 flags) {
    std::atomic_ref<u32>(dictFlags_).fetch_and(~flags, std::memory_order_relaxed);
  }

  NxLinkErrorMgr* linkErrors_;  // owned
  u32 dictFlags_ = 0;  // through GetDictFlags, SetDictFlags, ClearDictFlags
  NxMetaClasses* systemTable_ = nullptr;  // owned
  NxMetaClasses* appTable_ = nullptr;     // owned
  const NxFactoryTab* factoryTab_ = nullptr;
  u32 totalClasses_ = 0;
  std::atomic<u32> loadedClasses_{0};
  NxMasterDict* parentDict_ = nullptr;
  const NxString* assocName_ = nullptr;
  // The kernel's copy of the matching factory tables, ended by an entry
  // without class identifier; never chained into the applications' tables.
  std::vector<NxFactoryTab> factoryCopy_;
  u16 usesFactory_ = 1;
  NxString assocNameValue_;
  // Class ids, registry identity, aliases: the extent sorted by class
  // name and the one sorted by alias name (owned), and their state.
  NxClassNameAliasAllSet* nameAliases_ = nullptr;
  NxClassNameAliasAllSet* aliasNames_ = nullptr;
  u16 aliasState_ = kAliasSetsMissing;
  // The description extents by id and by name (owned).
  NxMetaTypeAllSet* allById_ = nullptr;
  NxMetaTypeAllSet* allByName_ = nullptr;
  std::atomic<_NxAccessPatternDir*> accessPatternDir_{nullptr};  // owned

 private:
  // Deletes the description extents (at close).
  void DeleteDescExtents();
  // Makes the alias extents when they are still to be made: 0 when the
  // extents can be searched, ERR_NX_KEY_NOT_FOUND for a dictionary without
  // alias indexes, else the error of making them.
  int ReadyAliasAllSets();
};

class NX_EXPORT NxMasterDict : public NxClassDict {
 public:
  // The mapping, the two sub-dictionary caches and, above the
  // single-section concurrency level, their lock; the second form answers
  // the set-up's result (ERR_NX_MEMORY, with nothing of it left).
  NxMasterDict();
  explicit NxMasterDict(int& rc);
  ~NxMasterDict() override;
  unsigned short IsMasterDict() const override;
  NxMasterDict* cast2NxMasterDict() override;
  // Aliases live in the sub-dictionaries: a lookup by class name goes to
  // the sub-dictionary the name is qualified with ("class@dictionary"), or
  // for a plain name to the one of its class-mapping entry
  // (ERR_NX_UNSPECIFIED_SUBSCHEMA without an entry); a lookup by alias asks each sub-dictionary in directory order and
  // qualifies the class name it finds. Changes are made in the
  // sub-dictionaries (ERR_NX_UNAVAILABLE_AT_MASTERDICT here).
  int GetAliasClassName(const NxString& className, const NxString& key, NxString& alias) override;
  int GetNIXOClassName(const NxString& alias, const NxString& key, NxString& className) override;
  int RegisterAliasClassName(const NxString& className, const NxString& key,
                             const NxString& alias) override;
  int RemoveAliasClassName(const NxString& alias, const NxString& key) override;
  // ERR_NX_UNAVAILABLE_AT_MASTERDICT: the master holds no descriptions.
  int GetAllCD_Id(NxMetaTypeAllSet*& set) override;

  // Links every sub-dictionary by position, each with its link errors
  // cleared first; a failing one's errors move to the master's list and
  // its code is the answer.
  int Link() override;
  // ERR_NX_NO_SUBSCHEMA without sub-dictionaries, else the dictionary's.
  using NxClassDict::CreateDatabase;
  int CreateDatabase(const NxString& name, const NxString& dictName, const NxString& serverName,
                     NxCreateLocation where, const NxParameterSet* params) override;
  // With loadAll and a base, the sub-dictionary at position 0 opens the
  // base's classes (ERR_NX_NO_SUBSCHEMA without one); else nothing.
  int OpenApplicationClasses(NxBase* base, NxFactoryTab* tab, u16 loadAll) override;
  // Every sub-dictionary by position; the first error stops.
  int UpdateApplicationClasses(NxBase* base, NxFactoryTab* tab) override;
  // An open sub-dictionary of that name among the children, on the
  // master's own server (the server argument is not used).
  int GetBaseSearch(const NxString& server, const NxString& name, NxBase*& base) override;
  // Unloads every version of every description of the sub-dictionary's
  // application table.
  int internalUnloadAllClassDescs(NxClassDict* sub);
  // Each child in turn: no longer under this master, its descriptions
  // unloaded, its database closed, out of the child list; the first error
  // stops.
  int CloseAllChildren() override;
  // Clears the mapping, closes the children, then the dictionary.
  int Close() override;
  // The master has no tables of its own: 0, nothing done.
  int OpenDescs(NxFactoryTab* tab, u16 create) override;
  int CloseDescs() override;
  const NxFactoryTab* FactoryTab() const override;
  // Descriptions are read and changed in the sub-dictionaries:
  // ERR_NX_UNAVAILABLE_AT_MASTERDICT (no extent; nothing counted or set).
  int ConvertDatabase(const NxString& name, const NxParameterSet* params) override;
  int DeleteDesc(NxClassId& id) override;
  int DeleteDesc(const NxString& name) override;
  int PurgeDesc(const NxString& name) override;
  int BeginModify() override;
  int EndModify() override;
  int AbortModify() override;
  int MakeTypeDescs(NxMetaTypeFactory** factories) override;
  int UpdateEntry(NxMetaTypeHandle* handle) override;
  NxMetaTypeAllSet* GetAllCD_Name() override;
  int LinkDictionary() override;
  int AddUpdEntry(NxUpdateLogEntry& entry) override;
  int GetCD(NxMetaType** desc, NxClassId& id, const NxString& name,
            unsigned short withVersion) override;
  void SetNumTotalClasses(u32 n) override;
  u32 NumTypeDescs() override;

  // ---- Open, create and the sub-dictionaries (dict_master_open.cc) ------
  // Opens the master's database, its directory of sub-dictionaries and
  // its mapping and, unless "deferredSubSchemaOpen" says so, every
  // sub-dictionary. On failure the master is closed again; a sub-dictionary
  // that could not be opened is reported by the open's own error.
  int Open(const NxString& name, unsigned short mode, NxClassDict* parent,
           unsigned short useFactory) override;
  int Open(const NxString& name, unsigned short mode, NxMasterDict* master,
           unsigned short useFactory) override;
  // In process only (ERR_NX_REMOTE_NOT_ALLOWED). With the parameter
  // "Import" the named dictionary becomes the first sub-dictionary, its
  // local class ids the unique ones, its versions and logs the master's.
  int Create(const NxString& name, u16 mode, u16 useFactory, const NxParameterSet* params) override;
  // Brings the opened-for-writing master up to date with its
  // sub-dictionaries in one internal transaction (in process only).
  int Update(const NxString& name, u16 mode, const NxParameterSet* params) override;
  // Lists or unlists a sub-dictionary and updates the master, in one
  // internal transaction: ERR_NX_DUPLICATE_ENTRY for a listed name,
  // ERR_NX_KEY_NOT_FOUND for an unlisted one, ERR_NX_NO_EXCLUSIVE_ACCESS
  // unless open for writing, ERR_NX_REMOTE_NOT_ALLOWED in client work.
  // A failure leaves the master as it was.
  int AddDictionary(const NxString& name);
  int internalAddDictionary(const NxString& name, u16 keepLocalIds);
  int RemoveDictionary(const NxString& name);
  // Adds the description to the sub-dictionary of its type name's mapping
  // entry (else the one at position 0) and maps its new class id to itself.
  int AddDesc(NxMetaType* desc, u16& changes, int temporary, NxConfig* config) override;
  // Opens a sub-schema through the administration: the link count, or the
  // error, which also becomes the master's last base error.
  int GetBaseFromAdmin(const NxString& server, const NxString& name, NxBase*& base) override;
  // The master's own count and every reachable sub-dictionary's.
  u32 NumTotalClasses() const override;

  // ---- The update (dict_master_update.cc); REQUIRES: the writer side ----
  // Rebuilds the mapping and the derived classes across sub-dictionaries,
  // links, stores the mapping and records the new revision. keepLocalIds
  // maps local ids to themselves; noLogs reads no sub-dictionary logs and
  // records a revision of added classes.
  int internalUpdate(u16 keepLocalIds, u16 noLogs);
  int internalUpdateMappingTable(u16 keepLocalIds);
  int internalUpdateDerivedInfo();
  int internalUpdateFinalize(u16 keepLocalIds, u16 noLogs);

  // ---- Look-ups by unique id (dict_master_lookup.cc) --------------------
  // A unique class id, class number or class identifier translated into
  // the sub-dictionary and its local id: ERR_NX_UNKNOWN_UNIQUE_ID for a
  // user class the mapping lacks. Non-user classes are those of the
  // sub-dictionary at position 0. REQUIRES: the reader side.
  int internalGetLocal(const NxClassId& unique, NxClassId& local, NxClassDict*& dict);
  int internalGetLocalNoVers(unsigned short unique, unsigned short& local, NxClassDict*& dict);
  int internalGetLocal(const NxClassIdentifier& id, NxClassId& local, NxClassDict*& dict);
  // Every look-up below holds the reader side while it asks the
  // sub-dictionary, so no answer comes from a sub-dictionary being removed.
  int Get(NxMetaTypeHandle*& handle, const NxClassId& id) override;
  int Get(NxMetaType** desc, const NxClassId& id) override;
  int GetWithVersion(NxMetaTypeHandle*& handle, const NxClassId& id) override;
  int GetWithVersion(NxMetaType** desc, const NxClassId& id) override;
  int Get(NxMetaTypeHandle*& handle, const NxClassIdentifier& id) override;
  int GetClassDesc(NxMetaTypeHandle*& handle, unsigned int classNumber) override;
  int Get(NxMetaType** desc, unsigned int classNumber) override;
  int GetNewestVersion(NxMetaTypeHandle*& handle, unsigned int classNumber) override;
  int GetNewestVersion(NxMetaType** desc, unsigned int classNumber) override;
  // "class@dictionary" asks that sub-dictionary (ERR_NX_UNKNOWN_SUBSCHEMA
  // when unlisted); a plain name the one of its mapping entry, else the
  // one at position 0 (ERR_NX_NO_SUBSCHEMA without).
  int GetClassDesc(NxMetaTypeHandle*& handle, const NxString& name) override;
  int Get(NxMetaType** desc, const NxString& name) override;
  // A position counted across the sub-dictionaries in directory order.
  int Get(NxMetaTypeHandle*& handle, unsigned int index, unsigned short back) override;
  // The seek over one kind of description, across the sub-dictionaries;
  // the current sub-dictionary is the master's, shared by its users.
  int Get(NxMetaType** desc, const NxClassId& metaClass, NxSeekMode mode, short count) override;
  using NxClassDict::Get;
  using NxClassDict::GetClassDesc;
  using NxClassDict::GetNewestVersion;
  using NxClassDict::GetWithVersion;
  // The unique id of a sub-dictionary's local id; the invalid id when the
  // directory or the mapping lacks it.
  NxClassId GetUnique(const NxClassIdentifier& id) override;
  NxClassId GetUnique(const NxMetaTypeHandle* handle) override;
  // The number of sub-dictionaries.
  short GetNumDictionaries();

  // The open sub-dictionary of a directory id (0: the first by position),
  // ERR_NX_SUBSCHEMA_OPEN when it cannot be had.
  virtual int GetDictionaryById(short id, NxClassDict*& dict);
  // Whether the sub-dictionary is as the master last recorded it:
  // ERR_NX_SCHEMA_MODIFIED when it changed since (accepted during an
  // update for a later revision of the same dictionary),
  // ERR_NX_UNKNOWN_SUBSCHEMA when unlisted, ERR_NX_NOT_OPENED when closed.
  virtual int CheckVersions(NxClassDict*& dict);
  // Every mapping entry by position, then a line end.
  virtual int PrintPersMapping(NxOutStreamStub& out);
  // Appends to the class's derived list the classes of other
  // sub-dictionaries that the mapping records as derived from it.
  virtual int ExtendTransDerivedList(NxMetaClass* cls);
  // The open sub-dictionary of a logical name: ERR_NX_UNKNOWN_SUBSCHEMA
  // when the directory does not list it, ERR_NX_SUBSCHEMA_OPEN when it
  // cannot be had.
  virtual int GetDictionaryByName(const NxString& name, NxClassDict*& dict);
  // The open sub-dictionary at a directory position: ERR_NX_RANGE past
  // the last, ERR_NX_SUBSCHEMA_OPEN when it cannot be had. Found through
  // the position cache while the cached one is still the open child listed
  // there.
  int GetDictionaryByOffset(short pos, NxClassDict*& dict);
  // GetDictionaryByName through the name cache, under the same rule.
  int GetCachedDictionaryByName(const NxString& name, NxClassDict*& dict);
  // The open sub-dictionary of a mapping entry: the one the entry keeps
  // while it is still the open child listed under the entry's dictionary
  // id, else GetDictionaryById, which the entry then keeps.
  int GetDictionaryOfEntry(NxClassMappingEntry* entry, NxClassDict*& dict);
  // Forgets every cached sub-dictionary: both caches and the entries'.
  void ClearDictionaryCaches();
  // The class mapping; owned, null only when the set-up failed.
  NxClassMapping* GetClassMapping() const { return mapping_; }
  // The cache lock; null at or below the single-section level.
  const NxMTObj* GetCacheLock() const { return cacheLock_; }

 private:
  struct CachedDict;
  int SetUp();
  // The cached child when it is still the open child listed as `listed`.
  NxClassDict* ValidChild(const CachedDict& cached, const NxDirectoryEntry& listed) const;
  int CacheLookup(NxHashTable* cache, const char* key, const NxDirectoryEntry& listed,
                  NxClassDict*& dict);
  void CacheEnter(NxHashTable* cache, const char* key, NxClassDict* dict,
                  const NxDirectoryEntry& listed);
  static void ClearCache(NxHashTable* cache, const NxMTObj* lock);
  void DestroySetUp();
  // Runs the change in the base's internal transaction, committed on
  // success; on failure it is aborted and the directory and mapping are
  // read back as stored.
  template <class Change>
  int InInternalTransaction(Change change);
  int ReloadStoredState();
  // The directory id under which a sub-dictionary is listed.
  int DirectoryIdOf(const NxClassDict* sub, short& id) const;

  NxClassMapping* mapping_ = nullptr;  // owned
  short seekPos_ = 0;
  NxHashTable* nameCache_ = nullptr;      // owned; values owned CachedDict
  NxHashTable* positionCache_ = nullptr;  // owned; values owned CachedDict
  NxMTObj* cacheLock_ = nullptr;          // owned
};

// A database of its own that belongs to a parent database: objects are
// checked out of the parent into it (locked in the parent for it), changed
// here, written back into the parent (UpdateSource) or checked in, which
// writes everything back, releases the parent's locks and discards the
// workspace. Every operation that changes both databases takes the
// workspace's writer side first, then the parent's.
class NX_EXPORT NxWorkspace : public NxBase {
 public:
  // Bits of the workspace's state.
  static constexpr u16 kCheckOutRunning = 0x01;
  static constexpr u16 kCheckInRunning = 0x02;
  static constexpr u16 kObjectUpdate = 0x04;
  static constexpr u16 kObjectCheckIn = 0x08;

  explicit NxWorkspace(NxBase* parent);
  ~NxWorkspace() override;
  NxWorkspace(const NxWorkspace&) = delete;
  NxWorkspace& operator=(const NxWorkspace&) = delete;
  unsigned short IsWorkspace() const override;
  NxWorkspace* cast2NxWorkspace() override;
  // ERR_NX_NO_PARENT without parent; ERR_NX_WRONG_PARENT (closed again)
  // when the parent does not recognise the opened database as its
  // workspace.
  int Open(const NxString& name, unsigned short mode, NxClassDict* dict,
           unsigned short useFactory) override;
  // ERR_NX_CHECKOUT_RUNNING while a check-out runs (the workspace stays
  // open).
  int Close() override;
  // 1 when the workspace belongs to parent (null: its own parent): the
  // parent is open, is the database the workspace recorded (name and
  // creation time) and stores this workspace's record.
  virtual unsigned short ParentIsValid(NxBase* parent) const;
  NxBase* GetParent() const { return parent_; }

  // The check-out bracket: storage transactions of both databases, in
  // which NxObject::CheckOut copies objects in. ERR_NX_NOT_ALLOWED_IN_TRANSACT
  // while either database runs a transaction, ERR_NX_CHECKOUT_RUNNING /
  // ERR_NX_CHECKOUT_NOT_RUNNING out of turn.
  int BeginCheckOut();
  int CommitCheckOut();
  // Releases the parent's check-outs of what this check-out copied.
  int AbortCheckOut();
  // The bracket of a write-back into the parent, under the workspace's
  // user in both databases.
  int BeginUpdate();
  int CommitUpdate();
  int AbortUpdate();

  // Writes the workspace's state into the parent: its deletes, its
  // changes and its new objects (which become checked-out copies).
  int UpdateSource(unsigned short lockMode);
  int UpdateSourceObject(NxObject* object, NxDepthMode depth, unsigned short lockMode);
  // UpdateSource's work inside its bracket.
  int RefreshBase(unsigned short lockMode);
  int CheckOutNewObjects(unsigned short lockMode, NxCheckOutSpec* spec, NxDepthMode depth);
  // Writes everything back, releases the parent's check-outs and discards
  // the workspace; ERR_NX_CHECKOUT_RUNNING while objects are still checked
  // out of the workspace itself.
  int CheckIn();
  // Works in both databases under their users as the workspace's user
  // (-4), and back.
  int SetUserId();
  int RestoreUserId();

  // The workspace's state bits; a delete reaches the parent's records
  // while 0x4 and 0x8 are both clear.
  u16 GetWorkspaceState() const { return workspaceState_; }
  void SetWorkspaceState(u16 bits) { workspaceState_ = bits; }
  // The footprints of what the current check-out or refresh copied, and
  // of the objects new to the parent.
  NxFootPrintList& Footprints() { return *footprints_; }
  NxFootPrintList& NewFootprints() { return *newFootprints_; }

 protected:
  NxBase* parent_;
  u16 workspaceState_ = 0;

 private:
  // The check-out description of this workspace for the parent's current
  // user, with the client name or without.
  NxCheckOutSpec MakeSpec(bool withClient);

  NxFootPrintList* footprints_;     // owned
  NxFootPrintList* newFootprints_;  // owned
  NxString parentUser_;
  short parentUserId_ = -3;
  NxString workspaceUser_;
  short workspaceUserId_ = -3;
};

// 1 when the base is of a kind in the mask: 1 plain database, 2 dictionary
// that is not a master dictionary, 4 workspace, 8 master dictionary.
NX_EXPORT int CheckKind(const NxBase* base, int mask);

// The dictionary name a database records for a dictionary's logical name:
// a name with a "/" loses a trailing "/" and keeps only its last path
// component (file name and extension); a plain name stays. Always 0.
NX_EXPORT int _NxClassDict_WashDictionaryName(NxString& name);

// Maps a server name to its communication mode and parts, reading the
// configuration's "servers" sections: the storage type ("NIXO" unless the
// server names one before "$" or "@"), the logical server (the name before
// its first ":"), the physical server it maps to ("LOCAL" for in-process
// work), the host, the service and the qualified server that the root's
// search compares ("LOCAL" for in-process work). Always 0.
NX_EXPORT int _NxBaseMapServerToPhysical(const NxString& server, NxCommMode& mode,
                                         NxString& storageType, NxString& logicalServer,
                                         NxString& physicalServer, NxString& host,
                                         NxString& service, NxString& qualifiedServer);
// Maps a logical database name to the name of its files, into both
// mapped and result: the key "name" of its section (under "schemata"
// first for a dictionary, flag 2) and, in process, the configured database
// directory before a relative name (not with flag 16). A client maps only
// when its storage type is not "NIXO" or "enableClientMapping" says so.
// Always 0.
// Puts a reorganisation's synced copy in place of the data file
// finalName by one rename, syncs the directory, and then erases current
// when it is another file.
NX_EXPORT int NxBaseReplaceDataFile(const NxString& copy, const NxString& current, const NxString& finalName);

NX_EXPORT int _NxBaseMapLogicalToPhysical(const NxString& logical, NxString& mapped,
                                          NxString& result, NxCommMode mode, int flags,
                                          const NxString& storageType);

// Where the root makes its new bases. The root's defaults make the handles
// declared above; a program or a test may install another maker. Null
// arguments restore the defaults. Not thread-safe: install before start-up.
struct NxBaseMaker {
  NxBase* (*makeBase)() = nullptr;
  NxClassDict* (*makeDictionary)() = nullptr;
  NxMasterDict* (*makeMasterDict)() = nullptr;
  NxWorkspace* (*makeWorkspace)(NxBase* parent) = nullptr;
};
NX_EXPORT NxBaseMaker NxSetBaseMaker(const NxBaseMaker& maker);

// What a base switched into server mode gets from the server's library,
// which installs the makers before it serves: its connection factory and
// its registry of server objects, both then owned by the base. Null
// members uninstall. Answers the previous makers. Not thread-safe: install
// before the first base is served.
struct NxServeMaker {
  NxConnectionFactory* (*makeFactory)() = nullptr;
  NxCRMgr* (*makeRegistry)(NxBase* base) = nullptr;
};
NX_EXPORT NxServeMaker NxSetServeMaker(const NxServeMaker& maker);

#endif  // NX_INC_NXBASE_H_

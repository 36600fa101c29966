// The command interfaces that shell operations run against: the
// per-database shell (locks, watches, deletes, buffers, index members,
// corrupted records, maintenance) and the server-wide administration
// shell, with their in-process forms.
//
// A shell is used by the thread that runs an operation; it owns neither
// the base nor the administration.
#ifndef NX_NXCORE_INC_NXDBSHELL_H_
#define NX_NXCORE_INC_NXDBSHELL_H_

#include "inc/nxexport.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxshellop.h"
#include "sys/nxplatform.h"

class MemFile;
class NxAdmin;
class NxBase;
class NxClassDict;
class NxClient;
class NxClientDBEntry;
class NxDatabaseEventList;
class NxDateTime;
class NxDateTimeN;
class NxDictVersInfo;
class NxEncryptionDesc;
class NxIndexDataStream;
class NxInlet;
class NxIntList;
class NxLockSpec;
class NxOVClient;
class NxParameterSet;
class NxPCBufCollection;
class NxProcessInfoList;
class NxRecordIdentifierList;
class NxRef;
class NxReplicaInterface;
class NxReplicaManager;
class NxSealVerifyDataList;
class NxShellGetOperation;
class NxString;
class NxTransaction;
class NxTransactionResource;
class NxWatchSpec;
class _NxExecutableCollection;
class _NxExecutableReference;
class _NxIndexedExecutableCollection;
struct NxODMG_ModellSpec;

// How a buffer read of a collection reads (0 to 5).
enum NxGetObjectBufferMode : int {
  NxGOB_LOCK = 0,
  NxGOB_PRELOAD = 1,
  NxGOB_LOCK_PRELOAD = 2,
  NxGOB_PLAIN = 3,
  NxGOB_PRELOAD_CHECK = 4,
  NxGOB_REFRESH = 5
};

class NX_EXPORT NxDatabaseShell {
 public:
  explicit NxDatabaseShell(NxBase* shellBase) : base(shellBase) {}
  virtual ~NxDatabaseShell() = 0;
  NxDatabaseShell(const NxDatabaseShell&) = delete;
  NxDatabaseShell& operator=(const NxDatabaseShell&) = delete;

  virtual int Test(NxString& text) = 0;
  virtual int Execute(NxShellOperation* op) = 0;
  // Takes (beginEnd NxBEGIN) or leaves the base's locks and critical
  // sections the mask selects; 0.
  virtual int Synchronize(u32 mask, NxBeginEnd beginEnd, const char* name,
                          const NxTransactionResource* resource);
  virtual int ManageCallback(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                             const NxWatchSpec* watch, int unregister) = 0;
  virtual int GetVersion() = 0;
  virtual int ReallyForget(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                           const NxLockSpec* lock, const NxWatchSpec* watch) = 0;
  virtual int EvalLockWatch(const NxLockSpec*& lock, const NxWatchSpec*& watch) = 0;
  virtual int LockWatch(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                        const NxLockSpec* lock, const NxWatchSpec* watch) = 0;
  virtual int UnlockWatch(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                          const NxLockSpec* lock, const NxWatchSpec* watch) = 0;
  virtual int PostDelete(int result, _NxExecutableCollection* collection,
                         NxErrorBehavior behaviour) = 0;
  virtual int Delete(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                     NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch) = 0;
  virtual int ConcurrentDelete(_NxExecutableCollection* collection, NxDepthMode depth,
                               const NxLockSpec* lock, const NxWatchSpec* watch,
                               const NxParameterSet* params) = 0;
  virtual int GetObjectBuffer(_NxIndexedExecutableCollection* collection, const NxLockSpec* lock,
                              const NxWatchSpec* watch, NxErrorBehavior behaviour,
                              NxPCBufCollection* buffers, NxGetObjectBufferMode mode) = 0;
  virtual int PreLoad(_NxIndexedExecutableCollection* collection, const NxLockSpec* lock,
                      const NxWatchSpec* watch, NxErrorBehavior behaviour,
                      NxPCBufCollection* buffers, const NxString* pattern, u16 force) = 0;
  virtual int IndexMember(_NxIndexedExecutableCollection* collection, NxErrorBehavior behaviour,
                          const NxString& memberName) = 0;
  virtual int UnIndexMember(_NxIndexedExecutableCollection* collection,
                            NxErrorBehavior behaviour, const NxString& memberName) = 0;
  virtual int BeginModify(NxTransactionResource* resource, u16 unused) = 0;
  virtual int CommitModify(NxTransactionResource* resource) = 0;
  virtual int AbortModify(NxTransactionResource* resource) = 0;
  virtual int GetCorruptedRecordIdentifiers(NxRecordIdentifierList& list) = 0;
  virtual int GetCorruptedRecord(u32 stamp, MemFile& out) = 0;
  virtual int GetCorruptedRecordFromLog(u32 stamp, MemFile& out) = 0;
  virtual int StoreRepairedRecord(u32 stamp, MemFile& data) = 0;
  virtual int DeleteCorruptedRecord(u32 stamp) = 0;
  virtual int SupressTruncateLogFile() = 0;
  virtual int DatabaseCheck(const NxParameterSet* params) = 0;
  virtual int GetOpPostBindingCall(_NxExecutableCollection* collection, int result,
                                   NxShellGetOperation* op);
  // Pure, with bodies answering 0 that a derived shell may call.
  virtual int ControlRecovery(int enable) = 0;
  virtual int ConfigureRecovery(int set, NxParameterSet* params) = 0;
  // Null and ERR_NX_ILLEGAL_USE.
  virtual int GetReplicationInlet(NxInlet*& inlet);
  virtual int ScanEventLog(u32 startStamp, const NxDateTime& startFilter,
                           const NxDateTime& stopFilter, u32 includeFilter, u32 excludeFilter,
                           NxEventLogFormat format, u32& highestStamp,
                           NxDatabaseEventList* list) = 0;
  virtual int SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid) = 0;
  virtual int DatabaseRecoding(const NxParameterSet* params) = 0;
  virtual int VerifySeal(NxSealVerifyDataList* list, const NxLockSpec* writeLock,
                         const NxLockSpec* readLock, NxIntList* results) = 0;
  virtual int DatabaseTruncate(const NxParameterSet* params) = 0;

  NxBase* base;
};

// The in-process database shell: operations run directly against the
// base's administration. The corrupted-record calls answer
// ERR_NX_NOT_IMPL.
class NX_EXPORT NxLocalDatabaseShell : public NxDatabaseShell {
 public:
  NxLocalDatabaseShell(NxBase* shellBase, NxAdmin* shellAdmin)
      : NxDatabaseShell(shellBase), admin(shellAdmin) {}
  ~NxLocalDatabaseShell() override;

  // Appends " local"; 0.
  int Test(NxString& text) override;
  // PreCall, Execute and PostCall in this thread: the operation's result.
  int Execute(NxShellOperation* op) override;
  int ManageCallback(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                     const NxWatchSpec* watch, int unregister) override;
  int GetVersion() override { return 1; }
  int ReallyForget(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                   const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int EvalLockWatch(const NxLockSpec*& lock, const NxWatchSpec*& watch) override;
  int LockWatch(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int UnlockWatch(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                  const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int PostDelete(int result, _NxExecutableCollection* collection,
                 NxErrorBehavior behaviour) override;
  int Delete(_NxExecutableCollection* collection, NxErrorBehavior behaviour, NxDepthMode depth,
             const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int ConcurrentDelete(_NxExecutableCollection* collection, NxDepthMode depth,
                       const NxLockSpec* lock, const NxWatchSpec* watch,
                       const NxParameterSet* params) override;
  int GetObjectBuffer(_NxIndexedExecutableCollection* collection, const NxLockSpec* lock,
                      const NxWatchSpec* watch, NxErrorBehavior behaviour,
                      NxPCBufCollection* buffers, NxGetObjectBufferMode mode) override;
  int PreLoad(_NxIndexedExecutableCollection* collection, const NxLockSpec* lock,
              const NxWatchSpec* watch, NxErrorBehavior behaviour, NxPCBufCollection* buffers,
              const NxString* pattern, u16 force) override;
  int IndexMember(_NxIndexedExecutableCollection* collection, NxErrorBehavior behaviour,
                  const NxString& memberName) override;
  int UnIndexMember(_NxIndexedExecutableCollection* collection, NxErrorBehavior behaviour,
                    const NxString& memberName) override;
  int BeginModify(NxTransactionResource* resource, u16 unused) override;
  int CommitModify(NxTransactionResource* resource) override;
  int AbortModify(NxTransactionResource* resource) override;
  int GetCorruptedRecordIdentifiers(NxRecordIdentifierList& list) override;
  int GetCorruptedRecord(u32 stamp, MemFile& out) override;
  int GetCorruptedRecordFromLog(u32 stamp, MemFile& out) override;
  int StoreRepairedRecord(u32 stamp, MemFile& data) override;
  int DeleteCorruptedRecord(u32 stamp) override;
  int SupressTruncateLogFile() override;

  // The maintenance calls: forwarded to the local administration
  // (ERR_NX_NOT_OPENED without one).
  int DatabaseCheck(const NxParameterSet* params) override;
  int ControlRecovery(int enable) override;
  int ConfigureRecovery(int set, NxParameterSet* params) override;
  int GetReplicationInlet(NxInlet*& inlet) override;
  int ScanEventLog(u32 startStamp, const NxDateTime& startFilter, const NxDateTime& stopFilter,
                   u32 includeFilter, u32 excludeFilter, NxEventLogFormat format,
                   u32& highestStamp, NxDatabaseEventList* list) override;
  int SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid) override;
  int DatabaseRecoding(const NxParameterSet* params) override;
  int VerifySeal(NxSealVerifyDataList* list, const NxLockSpec* writeLock,
                 const NxLockSpec* readLock, NxIntList* results) override;
  int DatabaseTruncate(const NxParameterSet* params) override;

  // The single-reference forms: ERR_NX_ILLEGAL_PARAMETER for a null
  // reference, else the administration's answer (ERR_NX_NOT_OPENED
  // without one).
  int LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch);
  int UnlockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch);
  // The administration's delete without specifications; in a workspace
  // that keeps no deletes of its own it reaches the parent.
  int Delete(NxRef& ref, NxDepthMode depth);
  // The member-path index entries of one object: the administration's
  // with the reference in its stored form as the secondary stream.
  int IndexMember(NxRef& ref, NxIndexDataStream* keys, const NxString& member);
  int UnIndexMember(NxRef& ref, const NxString& member);
  // Completes a watch whose origin id is invalid from the element: the
  // reference of an element without a loaded object, else the object's id
  // and, when the watch has no target yet, the object as its target. 0.
  int HandleWatchSpec(NxWatchSpec& watch, _NxExecutableReference* element);

  NxAdmin* admin;

 private:
  NxLocalAdmin* Local() const;
};

class NX_EXPORT NxServerAdminShell {
 public:
  NxServerAdminShell() = default;
  virtual ~NxServerAdminShell();
  NxServerAdminShell(const NxServerAdminShell&) = delete;
  NxServerAdminShell& operator=(const NxServerAdminShell&) = delete;

  virtual int GetVersion() = 0;
  virtual NxServCons* GetConsole();
  virtual int Shutdown(int how) = 0;
  virtual int SetVerboseMode(int mode) = 0;
  virtual int GetVerboseMode() = 0;
  virtual int GetClientName(NxString& name) = 0;
  virtual int ListProcesses(short what, NxProcessInfoList& list) = 0;
  virtual int KillProcess(u32 process) = 0;
  virtual int ChangeThreadCount(u32 count, int& now) = 0;
  virtual int Debug(const NxString& text) = 0;
  virtual int GetSystemTime(NxDateTime& time) = 0;
  virtual int GetSystemTime(NxDateTimeN& time) = 0;
  virtual int RegisterOperation(u32 opCode, NxShellOperationFactory factory) = 0;
  virtual NxShellOperationFactory GetOperation(u32 opCode) = 0;
  virtual int ExecuteOperationStream(NxDatabaseShell* shell, NxJobAdapter& in, NxJobAdapter& out,
                                     NxShellOperation*& op) = 0;
  // The rest answer ERR_NX_NOT_IMPL (replica manager) or ERR_NX_ILLEGAL_USE
  // with null out pointers.
  virtual int GetReplicaManager(NxReplicaManager*& manager);
  virtual int GetReplica(NxReplicaInterface*& replica);
  virtual int OpenReplicaDB(const NxString& name, NxEncryptionDesc* encryption,
                            NxClientDBEntry*& entry, u16 a, u16 b, NxString& text);
  virtual int CloseReplicaDB(NxClientDBEntry*& entry);
  virtual int GetDictionary(const NxString& name, NxClassDict*& dictionary);
  virtual int UngetDictionary(NxClassDict*& dictionary);
  // What is stored about a database. Here: empty strings, null
  // date-times, the numbers 0 and ERR_NX_ILLEGAL_USE; the version record
  // is left as it is.
  virtual int GetDatabaseInformation(const NxString& name, NxEncryptionDesc* encryption,
                                     NxString& path, NxDateTime& created, u32& tid, u32& sid,
                                     NxDateTime& modified, NxDictVersInfo& versionInfo,
                                     NxString& schema, u32& openCount);
  virtual int GetClient(NxClient*& client);
  virtual int RegisterReplicaTxn(NxTransaction*& txn, NxClientDBEntry* entry,
                                 NxODMG_ModellSpec& spec);
  virtual int BeginOnlineVersioning(NxReplicaInterface* replica, NxOVClient*& client);
  virtual int EndOnlineVersioning(const NxString& name);
  virtual int GetOVClient(NxOVClient*& client);
  virtual int UserVersioning(const NxString& name, NxEncryptionDesc* encryption,
                             NxString& module, u32 action, u16& convert);
  virtual int ControlFactoryModule(const NxString& module, const NxString& schema, int action);
  virtual NxServerAdminShell* CreateServerAdminShellWith(NxOVClient* client);
  virtual int Synchronize(u32 mask, NxBeginEnd beginEnd, const char* name);
  virtual int ControlTraceFile(NxString& name, u16 mode, int action);
  virtual int GetServerView(NxString& view);
  // Whether the caller may run what changes or holds the whole server
  // (its locks, its modules, its files): 0, else ERR_NX_NO_PERMISSION.
  // In process the caller is the process itself: 0.
  virtual int RequireSuperuser();
};

// The server shell of in-process work: it refuses the server-only calls.
class NX_EXPORT NxLocalServerAdminShell : public NxServerAdminShell {
 public:
  NxLocalServerAdminShell() = default;
  ~NxLocalServerAdminShell() override;

  int GetVersion() override { return 1; }
  int Shutdown(int how) override;
  int SetVerboseMode(int mode) override;
  int GetVerboseMode() override { return 0; }
  // "local client"; 0.
  int GetClientName(NxString& name) override;
  int ListProcesses(short what, NxProcessInfoList& list) override;
  int KillProcess(u32 process) override;
  int ChangeThreadCount(u32 count, int& now) override;
  int Debug(const NxString& text) override;
  int GetSystemTime(NxDateTime& time) override;
  int GetSystemTime(NxDateTimeN& time) override;
  int RegisterOperation(u32 opCode, NxShellOperationFactory factory) override;
  NxShellOperationFactory GetOperation(u32) override { return nullptr; }
  int ExecuteOperationStream(NxDatabaseShell* shell, NxJobAdapter& in, NxJobAdapter& out,
                             NxShellOperation*& op) override;
  // Opens the database in this process to read its stamps: read-only,
  // else for administration without replication and scheduler, else as
  // a dictionary of the root.
  int GetDatabaseInformation(const NxString& name, NxEncryptionDesc* encryption, NxString& path,
                             NxDateTime& created, u32& tid, u32& sid, NxDateTime& modified,
                             NxDictVersInfo& versionInfo, NxString& schema,
                             u32& openCount) override;

  // The operation's Execute with this shell and the database shell.
  int Execute(NxDatabaseShell* shell, NxShellOperation* op);
};

#endif  // NX_NXCORE_INC_NXDBSHELL_H_

// The two shells a shell operation sent by a client runs against on the
// server: the server-wide command interface of one client (or of an
// online-versioning client) and the per-database interface, which is the
// in-process database shell under the server's locking rules. Both live
// on the stack of the worker that serves one request and own nothing.
//
// Thread-safety: several workers of one client run shells at once; each
// call takes the server's or the base's locks it needs.
#ifndef NX_CLIENTSERVER_SERVER_SHELLS_H_
#define NX_CLIENTSERVER_SERVER_SHELLS_H_

#include <string>

#include "inc/nxexport.h"
#include "nxcore/inc/nxdbshell.h"
#include "sys/nxplatform.h"

class NxClient;
class NxDBBroadcast;
class NxMainServer;
class NxNixoComJob;
class NxOVClient;
class NxReplicaInterface;
class NxTransaction;
class NxVersionDatabaseInterface;

// The server's key (servers \ nxserver, then global) that lists the
// modules a client may have the server load, comma-separated.
NX_EXPORT extern const char kNxAllowedModulesKey[];

// Whether a client may have the server load `module`: a name without a
// path separator that the configured list of allowed modules holds.
NX_EXPORT bool NxIsAllowedModule(const std::string& module);

class NX_EXPORT NxRealServerAdminShell : public NxServerAdminShell {
 public:
  NxRealServerAdminShell(NxClient* client, NxMainServer* server);
  NxRealServerAdminShell(NxOVClient* client, NxMainServer* server);
  ~NxRealServerAdminShell() override;

  // 2.
  int GetVersion() override { return 2; }
  NxServCons* GetConsole() override;
  // Superuser only (ERR_NX_NO_PERMISSION): below 1 second at once, else
  // after a broadcast to every client and a countdown on this thread.
  int Shutdown(int seconds) override;
  // Superuser only. A negative value asks; bit 30 sets the console's low
  // mode bits; else the server's verbose level. The level (or the low
  // mode bits) in force.
  int SetVerboseMode(int value) override;
  int GetVerboseMode() override;
  int GetClientName(NxString& name) override;
  // Every process (database id -1), or those on that database.
  int ListProcesses(short dbId, NxProcessInfoList& list) override;
  // Superuser only; ERR_NX_CLIENT_NOT_FOUND for an unknown process.
  int KillProcess(u32 pid) override;
  // Superuser only; `count` is a signed change of the process's requested
  // thread count and receives the new count. ERR_NX_CLIENT_NOT_FOUND (and
  // `count` unchanged) for an unknown process.
  int ChangeThreadCount(u32 pid, int& count) override;
  // Superuser only: the text goes to the operator's command table.
  int Debug(const NxString& command) override;
  int GetSystemTime(NxDateTime& time) override;
  int GetSystemTime(NxDateTimeN& time) override;
  int RegisterOperation(u32 opCode, NxShellOperationFactory factory) override;
  // The factory of the code with bit 28 cleared, or null.
  NxShellOperationFactory GetOperation(u32 opCode) override;
  // Reads one operation from `in`, runs it and writes its reply to `out`:
  // 0; WRN_NXC_STOP_WORK_THREAD when a further worker was started;
  // WRN_NXC_ASYNC_OP_ERROR when an asynchronous operation failed; or a
  // stream error. `deferred` receives an operation to run after the reply.
  int ExecuteOperationStream(NxDatabaseShell* dbShell, NxJobAdapter& in, NxJobAdapter& out,
                             NxShellOperation*& deferred) override;
  // What the database holds, read from an open of its own through the
  // open-database table (for administration without replication and
  // scheduler when a plain open fails other than by a missing database).
  int GetDatabaseInformation(const NxString& name, NxEncryptionDesc* encryption, NxString& path,
                             NxDateTime& created, u32& tid, u32& sid, NxDateTime& modified,
                             NxDictVersInfo& versionInfo, NxString& schema,
                             u32& openCount) override;
  int GetClient(NxClient*& client) override;
  int GetOVClient(NxOVClient*& client) override;
  int OpenReplicaDB(const NxString& name, NxEncryptionDesc* encryption, NxClientDBEntry*& entry,
                    u16 withoutReplication, u16 mode, NxString& dictionary) override;
  int CloseReplicaDB(NxClientDBEntry*& entry) override;
  int RegisterReplicaTxn(NxTransaction*& txn, NxClientDBEntry* entry,
                         NxODMG_ModellSpec& model) override;
  int GetDictionary(const NxString& name, NxClassDict*& dictionary) override;
  int UngetDictionary(NxClassDict*& dictionary) override;
  int BeginOnlineVersioning(NxReplicaInterface* replica, NxOVClient*& client) override;
  int EndOnlineVersioning(const NxString& name) override;
  // Superuser only, and only modules on the allowed list. Steps: 0 finds
  // the module, 1 loads it, 3 runs its worker on the database opened as a
  // replica, 5 unloads it, 2 and 4 do nothing, above 5 ERR_NX_NOT_IMPL.
  int UserVersioning(const NxString& dbName, NxEncryptionDesc* encryption, NxString& module,
                     u32 step, u16& convertDatabase) override;
  // Superuser only, and only modules on the allowed list.
  int ControlFactoryModule(const NxString& module, const NxString& schema, int action) override;
  NxServerAdminShell* CreateServerAdminShellWith(NxOVClient* client) override;
  // Bit 0 of the mode: the open-database table's section. 0.
  int Synchronize(u32 mode, NxBeginEnd beginEnd, const char* name) override;
  // Superuser only.
  int ControlTraceFile(NxString& name, u16 append, int action) override;
  int GetServerView(NxString& view) override;
  int RequireSuperuser() override;

  // The deferred operation's Execute with this shell.
  int ExecuteAfterReply(NxDatabaseShell* dbShell, NxShellOperation* op);
  // The broadcast to every client process that has a database open. 0.
  int BroadcastAllClients(const NxDBBroadcast& broadcast);

 private:
  // Step 0 of a user versioning: the module the configuration names for
  // the database (section onlineVersioning of the database's section
  // under "databases", else of its dictionary's under "schemata") into an
  // empty `module`, and whether the database is converted. The database
  // information's answer.
  int FindVersioningModule(const NxString& dbName, NxEncryptionDesc* encryption,
                           NxString& module, u16& convertDatabase);
  // Step 3: the module's worker made and run on the database opened
  // exclusively as a replica, given back, and the module's object
  // released. The run's result, else the first failure of giving back.
  int RunVersioningModule(const NxString& dbName, NxEncryptionDesc* encryption,
                          const std::string& module);
  // The worker's run in a replica transaction of its own, under the base's
  // writer lock and in the base's versioning mode; the thread's current
  // transaction and the mode are as before afterwards.
  int RunVersioningWorker(const NxString& dbName, NxEncryptionDesc* encryption,
                          NxVersionDatabaseInterface& worker, u16 noImplicitLoading);

  NxClient* client_;         // not owned; null for an online-versioning shell
  NxMainServer* server_;     // not owned
  NxReplicaInterface* replica_ = nullptr;
  NxOVClient* ovClient_;     // not owned
};

class NX_EXPORT NxServerDatabaseShell : public NxLocalDatabaseShell {
 public:
  NxServerDatabaseShell(NxBase* shellBase, NxAdmin* shellAdmin)
      : NxLocalDatabaseShell(shellBase, shellAdmin) {}
  ~NxServerDatabaseShell() override;

  int Test(NxString&) override { return 0; }
  // Operations run through ExecuteOperationStream: ERR_NX_NOT_IMPL.
  int Execute(NxShellOperation*) override { return ERR_NX_NOT_IMPL; }
  // Never called on the server: ERR_NX_ILLEGAL_USE.
  int ManageCallback(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                     const NxWatchSpec* watch, int unregister) override;
  int GetVersion() override { return 0; }
  int ReallyForget(_NxExecutableCollection*, NxErrorBehavior, const NxLockSpec*,
                   const NxWatchSpec*) override {
    return ERR_NX_NOT_IMPL;
  }
  int EvalLockWatch(const NxLockSpec*&, const NxWatchSpec*&) override { return ERR_NX_ILLEGAL_USE; }
  int PostDelete(int, _NxExecutableCollection*, NxErrorBehavior) override {
    return ERR_NX_ILLEGAL_USE;
  }
  // Each of these runs the in-process call under the base's reader or
  // writer lock.
  int LockWatch(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int UnlockWatch(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                  const NxLockSpec* lock, const NxWatchSpec* watch) override;
  int Delete(_NxExecutableCollection* collection, NxErrorBehavior behaviour, NxDepthMode depth,
             const NxLockSpec* lock, const NxWatchSpec* watch) override;
  // Without a lock: it commits in portions of its own.
  int ConcurrentDelete(_NxExecutableCollection* collection, NxDepthMode depth,
                       const NxLockSpec* lock, const NxWatchSpec* watch,
                       const NxParameterSet* params) override;
  // On a dictionary also sections 11 and 1 around the call.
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
  int GetCorruptedRecordIdentifiers(NxRecordIdentifierList& list) override;
  int GetCorruptedRecord(u32 stamp, MemFile& out) override;
  int GetCorruptedRecordFromLog(u32 stamp, MemFile& out) override;
  int StoreRepairedRecord(u32 stamp, MemFile& data) override;
  int DeleteCorruptedRecord(u32 stamp) override;
  int ControlRecovery(int enable) override;
  int ConfigureRecovery(int set, NxParameterSet* params) override;
  int ScanEventLog(u32 startStamp, const NxDateTime& startFilter, const NxDateTime& stopFilter,
                   u32 includeFilter, u32 excludeFilter, NxEventLogFormat format,
                   u32& highestStamp, NxDatabaseEventList* list) override;
  int SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid) override;
  int DatabaseTruncate(const NxParameterSet* params) override;
};

// The base's reader and writer locks as the database shell's Synchronize
// names them.
constexpr u32 NxSHELL_READER_LOCK = 0x40000000u;
constexpr u32 NxSHELL_WRITER_LOCK = 0x80000000u;

#endif  // NX_CLIENTSERVER_SERVER_SHELLS_H_

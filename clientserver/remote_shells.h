// The shells of a client: the database shell that runs an operation's
// client half and sends the operation to the server, the server shell as
// a client sees it, and the server-administration client that sends the
// server's own operations.
//
// No locks of their own: a synchronous execution blocks the calling thread
// until the reply to its own job is read.
#ifndef NX_CLIENTSERVER_REMOTE_SHELLS_H_
#define NX_CLIENTSERVER_REMOTE_SHELLS_H_

#include "inc/nxexport.h"
#include "inc/nxservadmin.h"
#include "nxcore/inc/nxdbshell.h"

class NxBaseConnection;

class NX_EXPORT NxRemoteDatabaseShell : public NxLocalDatabaseShell {
 public:
  // Over the base's connection.
  NxRemoteDatabaseShell(NxBase* shellBase, NxAdmin* shellAdmin);
  // Over a connection alone: no base, no administration.
  explicit NxRemoteDatabaseShell(NxBaseConnection* connection);
  ~NxRemoteDatabaseShell() override;

  // Appends " Remote"; 0.
  int Test(NxString& text) override;
  // PreCall, the run on the server, PostCall: the operation's result. A
  // PostCall that answers neither the result nor WRN_NX_APPLY is an
  // internal error (ERR_NX_INTERNAL_ERROR with a detail); the client
  // goes on.
  int Execute(NxShellOperation* op) override;
  int GetVersion() override { return 0; }
  int ReallyForget(_NxExecutableCollection*, NxErrorBehavior, const NxLockSpec*,
                   const NxWatchSpec*) override {
    return ERR_NX_NOT_IMPL;
  }
  // The direct database calls exist on a client only as operations that
  // reach the server through Execute: ERR_NX_ILLEGAL_USE.
  int LockWatch(_NxExecutableCollection*, NxErrorBehavior, const NxLockSpec*,
                const NxWatchSpec*) override;
  int UnlockWatch(_NxExecutableCollection*, NxErrorBehavior, const NxLockSpec*,
                  const NxWatchSpec*) override;
  int Delete(_NxExecutableCollection*, NxErrorBehavior, NxDepthMode, const NxLockSpec*,
             const NxWatchSpec*) override;
  int ConcurrentDelete(_NxExecutableCollection*, NxDepthMode, const NxLockSpec*,
                       const NxWatchSpec*, const NxParameterSet*) override;
  int GetObjectBuffer(_NxIndexedExecutableCollection*, const NxLockSpec*, const NxWatchSpec*,
                      NxErrorBehavior, NxPCBufCollection*, NxGetObjectBufferMode) override;
  int PreLoad(_NxIndexedExecutableCollection*, const NxLockSpec*, const NxWatchSpec*,
              NxErrorBehavior, NxPCBufCollection*, const NxString*, u16) override;
  int IndexMember(_NxIndexedExecutableCollection*, NxErrorBehavior, const NxString&) override;
  int UnIndexMember(_NxIndexedExecutableCollection*, NxErrorBehavior, const NxString&) override;
  // The application transaction's level first when one is open, then the
  // resource's internal transaction.
  int BeginModify(NxTransactionResource* resource, u16 unused) override;
  int CommitModify(NxTransactionResource* resource) override;
  int AbortModify(NxTransactionResource* resource) override;
  int GetCorruptedRecordIdentifiers(NxRecordIdentifierList&) override;
  int GetCorruptedRecord(u32, MemFile&) override;
  int GetCorruptedRecordFromLog(u32, MemFile&) override;
  int StoreRepairedRecord(u32, MemFile&) override;
  int DeleteCorruptedRecord(u32) override;
  int SupressTruncateLogFile() override;
  int DatabaseCheck(const NxParameterSet*) override;
  int ControlRecovery(int) override;
  int ConfigureRecovery(int, NxParameterSet*) override;
  // Null.
  int GetReplicationInlet(NxInlet*& inlet) override;
  int ScanEventLog(u32, const NxDateTime&, const NxDateTime&, u32, u32, NxEventLogFormat, u32&,
                   NxDatabaseEventList*) override;
  int SetModificationStamps(const NxDateTime&, u32, u32) override;
  int DatabaseRecoding(const NxParameterSet*) override;
  int DatabaseTruncate(const NxParameterSet*) override;

  NxBaseConnection* Connection() const { return connection_; }

 private:
  NxBaseConnection* connection_;  // not owned
};

// The server shell as a client sees it: it names itself and refuses the
// rest.
class NX_EXPORT NxRemoteServerAdminShell : public NxServerAdminShell {
 public:
  NxRemoteServerAdminShell() = default;
  ~NxRemoteServerAdminShell() override;

  int GetVersion() override { return 42; }
  int Shutdown(int) override { return ERR_NX_ILLEGAL_USE; }
  int SetVerboseMode(int) override { return ERR_NX_NOT_IMPL; }
  int GetVerboseMode() override { return 0; }
  // "client"; 0.
  int GetClientName(NxString& name) override;
  int ListProcesses(short, NxProcessInfoList&) override { return ERR_NX_NOT_IMPL; }
  int KillProcess(u32) override { return ERR_NX_NOT_IMPL; }
  int ChangeThreadCount(u32, int&) override { return ERR_NX_NOT_IMPL; }
  int Debug(const NxString&) override { return ERR_NX_NOT_IMPL; }
  int GetSystemTime(NxDateTime&) override { return ERR_NX_NOT_IMPL; }
  int GetSystemTime(NxDateTimeN&) override { return ERR_NX_NOT_IMPL; }
  int RegisterOperation(u32, NxShellOperationFactory) override { return ERR_NX_NOT_IMPL; }
  NxShellOperationFactory GetOperation(u32) override { return nullptr; }
  int ExecuteOperationStream(NxDatabaseShell*, NxJobAdapter&, NxJobAdapter&,
                             NxShellOperation*&) override {
    return ERR_NX_NOT_IMPL;
  }
};

// The server-administration client of a handle connected to a server.
class NX_EXPORT _NxRemoteServerAdminClient : public _NxServerAdminClient {
 public:
  explicit _NxRemoteServerAdminClient(NxBase* base);
  // Over a connection alone (borrowed; outlives this object).
  explicit _NxRemoteServerAdminClient(NxBaseConnection* connection);
  ~_NxRemoteServerAdminClient() override;

  // The synchronous shutdown, else (a server that does not know it) the
  // asynchronous one after which the caller waits a second.
  int ShutDown(int seconds) override;
  int ListAllProcesses(NxProcessInfoList& list) override;
  int ListProcess(unsigned pid, NxProcessInfoItem& item) override;
  int KillProcess(unsigned pid) override;
  // A negative result, else the level the server sent back.
  int SetVerbose(int value) override;
  int ChangeThreadCount(unsigned pid, int count) override;
  int Debug(const NxString& command) override;
  void CallDestructor(void* object) override;
  int GetSystemTime(NxDateTime& time) override;
  // Through the older operation when the server lacks this one.
  int GetSystemTime(NxDateTimeN& time) override;
};

// Runs the operation on the connection through a shell made for the call.
NX_EXPORT int PureRemoteExecute(NxShellOperation* op, NxBaseConnection* connection);

#endif  // NX_CLIENTSERVER_REMOTE_SHELLS_H_

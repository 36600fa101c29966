// The database server's process for one client (or superuser) connection.
// Its worker threads read one job at a time from the connection and hand
// it to Serve, which answers the client-level requests itself and passes
// the others to the server object the job is addressed to.
//
// Owns its messaging object over the accepted pipe. Thread-safe: several
// workers serve at once, each its own job; the name and protocol version
// are written by Connect, which a client sends before anything else; the
// thread ids are guarded by their own lock.
#ifndef NX_CLIENTSERVER_SERVER_CLIENT_H_
#define NX_CLIENTSERVER_SERVER_CLIENT_H_

#include <atomic>
#include <mutex>
#include <string>

#include "clientserver/client_transactions.h"
#include "inc/internal/nxprocess.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxBaseOpenResult;
class NxClassDict;
class NxCommServer;
class NxEncryptionDesc;
class NxRestoreDesc;
class NxParameterSet;
struct NxOpenDatabaseReply;
struct NxDatabaseNames;
struct NxLockFileInfoReply;
struct NxMaintenanceRequest;
struct NxRegisterTransactionReply;
class NxComReg;
class NxString;
class NxSet;
class NxConfig;
class NxDBMgr;
class NxMainServer;
class NxODMG_ModellSpec;
class NxNixoComJob;
class NxObjId;
class NxTransaction;
class NxTypeMgr;

// One database a client process has open: the open-database table's id,
// the server-side handle (owned by the table), the dictionary the client
// named (or none) and the open mode without the implicit-dictionary bit.
// A plain record.
class NX_EXPORT NxClientDBEntry {
 public:
  NxClientDBEntry(short databaseId, NxBase* openBase, NxClassDict* dictionary, u16 mode)
      : id(databaseId), base(openBase), dict(dictionary), openMode(mode) {}
  short id = -1;
  NxBase* base = nullptr;
  NxClassDict* dict = nullptr;
  u16 openMode = 0;
};

// A worker thread without a thread id: the client has 65535 in use.
constexpr u32 NxNO_THREAD_ID = 0xFFFF;

class NX_EXPORT NxClient : public NxProcess {
 public:
  // Process type 1 (client) or 2 (superuser). Neither the table nor the
  // type manager is owned.
  NxClient(Communication* communication, NxDBMgr* dbManager, NxTypeMgr* typeManager,
           Server* server, unsigned slotId, NxProcessType type);
  ~NxClient() override;

  // No key: the client's name; "baseName": the open database's logical
  // name, "<none>" without one; any other key: "<N/A>".
  const char* GetProcessInfo(const char* key) override;
  // The current database, or none. Installed and taken out by one atomic
  // exchange each, so that one open and one close of it win.
  NxClientDBEntry* GetClientDBEntry() override { return currentEntry.load(std::memory_order_acquire); }
  // The current database's handle, or none (compared, not used: it may be
  // closed once this returns).
  NxBase* CurrentBase();

  // Opens a database through the open-database table as the client's
  // candidate: the table's result; `entry` the new entry, not yet the
  // current one, when not negative.
  int DBMgrOpen(const NxString& name, u8 flags, u16 mode, u16 runningMode, NxClassDict* dict,
                NxParameterSet* params, NxEncryptionDesc* encryption,
                NxEncryptionDesc* recoding, u16 withoutReplication, short& id,
                NxBaseOpenResult* result, NxClientDBEntry*& entry, u16 openOption,
                u16 managerLockHeld);
  // Opens a replica database for the server administration shell
  // ("isReplicaDb" set, no dictionary): the table's result; `entry` the
  // new entry (the caller's, not the current one) and `dictionary` the
  // open's logical dictionary name.
  int OpenReplicaDB(const NxString& name, NxEncryptionDesc* encryption, NxClientDBEntry*& entry,
                    u16 withoutReplication, u16 mode, NxString& dictionary);
  // A transaction of the client with the model on the entry's base, kept
  // off the client's list: the caller ends it (NxEndClientTransaction).
  int RegisterReplicaTxn(NxTransaction*& txn, NxClientDBEntry* entry, NxODMG_ModellSpec& model);
  // Closes an entry of OpenReplicaDB through the table and deletes it
  // (null afterwards); the current database is closed as by CloseDB.
  int CloseReplicaDB(NxClientDBEntry*& entry);
  // A block of `count` object ids of the database `dbName`, opened
  // read-write as the client's database for the call and closed again:
  // `first` the block's first id. ERR_NX_IS_OPENED while the client has a
  // database open (it stays); a count below 1 answers 0 and opens nothing.
  int FetchSurrogates(const NxString& dbName, NxObjId& first, short count);
  // ERR_NX_NO_DATABASE unless `id` is the current database's; else closes it.
  int CloseDB(short id);
  // Takes the entry out as the current database and closes it through the
  // table (null afterwards); ERR_NX_NO_DATABASE when it is no longer the
  // current one.
  int CloseDB(NxClientDBEntry*& entry);

  // Sends the client an asynchronous error event (0x6006 to the event
  // receiver 0xAA60, object 1): job id, op code and error, with `error` as
  // return code. 0 or the messaging error.
  int SendAsyncError(int error, u32 jobId, u32 opCode);

  // Serves one job that the worker read. `err` gets the result sent as
  // the reply's return code; the function's result is that of reading
  // and replying (ERR_NXC_DISCONNECT makes the worker drop the client).
  // A request that cannot be decoded is answered with the decoding
  // error. The job is ended in every case.
  int Serve(NxTransaction* transaction, NxNixoComJob*& job, NxMainServer* server, int& err);

  // Under the server's lock: the most recently given back number, else one
  // above the highest (from 1); NxNO_THREAD_ID when 65535 are in use.
  u32 GetThreadId();
  void UngetThreadId(u32 id);

  // The client transaction of an id with one user more (the job that
  // names it); null for an id that is not this client's.
  NxTransaction* FindTransaction(u32 transactionId);
  // A new transaction of this client on `base` with the model (not
  // taken) and the flags, entered in the client's list: 0, `txn` and its
  // id; else the error, no transaction and id 0.
  int RegisterTransaction(NxODMG_ModellSpec* model, u64 clientId, u32 flags, NxBase* base,
                          NxTransaction*& txn, u32& id);
  // One user of the transaction less: 1 while others remain; else, once
  // its registration has gone too, the transaction is ended and the
  // result of deregistering its resource (0 normally).
  int DeregisterTransaction(u32 id, NxTransaction* txn, u32& freed);

  NxCommServer* Messaging() const { return messaging; }
  // The registered object of the current database's registry (the
  // messaging's handle without a database): 0 or the look-up's error.
  int FindService(u64 object, NxComReg*& service);
  // The database login of this process: its user name and code (-3
  // while nobody is logged in). SetLogin records a login; SwitchLogin
  // changes only the code the process works under, and LoggedInCode is
  // the login's own code whatever the switches did.
  void SetLogin(const NxString& name, short code);
  void SwitchLogin(short code);
  void GetLogin(NxString& name, short& code);
  short LoggedInCode();
  // The server's open-database table (not built yet: null).
  NxDBMgr* DBManager() const { return dbManager; }
  u16 ProtocolVersion() const { return protocolVersion.load(std::memory_order_relaxed); }
  NxMainServer* MainServer() const { return mainServer.load(std::memory_order_relaxed); }

  // A run of a maintenance request on the server's handle in place of the
  // kernel's: for the tests of a run whose kernel call is missing. Null
  // (the default) runs the kernel's call. Set while no client is served.
  using MaintenanceRun = int (*)(NxBase& base, const NxMaintenanceRequest& request);
  static void SetMaintenanceRun(MaintenanceRun run);

 private:
  // The collection stores (0x4014, 0x4018): many elements, each read by
  // the bucket it names, stored or deleted together or not at all.
  int CollectionStore(NxTransaction* transaction, NxNixoComJob*& job, int& err);
  // The client-level requests (class-registration id 0xAA10).
  int ServeClientLevel(NxTransaction* transaction, u32 transactionId, NxNixoComJob*& job,
                       int& err);
  int Connect(NxNixoComJob*& job, int& err);
  int Echo(NxNixoComJob*& job, int& err);
  int AdjustServerThreads(NxNixoComJob*& job, int& err);
  int Authenticate(NxNixoComJob*& job, int& err);
  int StartSecureCommunication(NxNixoComJob*& job, int& err);
  int SetSecureSessionInfo(NxNixoComJob*& job, int& err);
  int EndSecureCommunication(NxNixoComJob*& job, int& err);
  int GetNumberOfClients(NxNixoComJob*& job, int& err);
  int GetClientNames(NxNixoComJob*& job, int& err);
  int SetClientName(NxNixoComJob*& job, int& err);
  int MapName(NxNixoComJob*& job, int& err);
  int IsNIXOFile(NxNixoComJob*& job, int& err);
  int GetConfiguration(NxNixoComJob*& job, int& err);
  int SetConfiguration(NxNixoComJob*& job, int& err);
  int Properties(NxNixoComJob*& job, int& err);
  // ExecuteOperations (0x1074, answered) and ExecuteAsyncOperation
  // (0x1078, answered only by an event when it fails): one shell
  // operation run on the current database, in the job's transaction.
  int ExecuteOperations(u16 code, NxTransaction* transaction, NxNixoComJob*& job, int& err);
  int OpenDatabase(NxNixoComJob*& job, int& err);
  int CloseDatabase(NxNixoComJob*& job, int& err);
  // Deletes a closed database; one that asks for a login only for the
  // superuser.
  int DeleteDatabase(NxNixoComJob*& job, int& err);
  // The maintenance requests that name a database (0x1021 to 0x1026,
  // 0x102A, 0x1040, 0x1041, 0x1075, 0x1077): the rights, then the kernel's
  // call on a handle of the server's, then the reply (the names block, for
  // 0x1040 the lock file's lines too).
  int MaintainDatabase(u16 code, NxNixoComJob*& job, int& err);
  // 0 when this client may run `code` on the database: the superuser
  // always; on a database that asks for a login the parameters
  // "userName" and "passWord" of its administrator (ERR_NX_NO_PERMISSION
  // without them, ERR_NX_LOGIN_FAILED for a wrong login; VersAll answers
  // ERR_NX_LOGIN_FAILED without them, after which the client asks its
  // user). Removing a lock file only for the superuser.
  int MaintenanceRight(u16 code, const NxString& name, const NxParameterSet& params);
  // The database's administrator logs in with the password on a handle
  // opened for the check: 0, ERR_NX_LOGIN_FAILED, ERR_NX_NO_PERMISSION for
  // another user, or the open's error. The client's own login stays.
  int AdministratorLogin(const NxString& name, const std::string& user,
                         const std::string& password);
  // The kernel's run of a maintenance request, with the names the handle
  // ends with; ERR_NX_NO_ACCESS for a database a client holds open (the
  // caller has kept the name inside the database roots).
  int RunMaintenance(NxMaintenanceRequest& request, NxDatabaseNames& names,
                     NxLockFileInfoReply& lockFile);
  // The kernel's own call of the request on the prepared handle.
  int KernelRun(NxBase& temporary, NxMaintenanceRequest& request);
  int ConvertWith(NxBase& base, NxMaintenanceRequest& request);
  // Get Lock File Info and Remove Database Lock File, on the database
  // opened for reading through the table for the call: the open's error
  // when it does not open.
  int LockFileRequest(NxMaintenanceRequest& request, NxDatabaseNames& names,
                      NxLockFileInfoReply& lockFile);
  int CopyDatabase(NxNixoComJob*& job, int& err);
  int RestoreBackup(NxNixoComJob*& job, int& err);
  int ExternalBackup(NxNixoComJob*& job, int& err);
  int ReceiveTBChunk(NxNixoComJob*& job, int& err);
  static void NamesOf(NxBase& base, NxDatabaseNames& names);
  // Opens the database through the table as this client's current one for
  // one call (ERR_NX_IS_OPENED while it has one), in the running mode and
  // with the encryption description given: the open's answer; the entry
  // is null when nothing was opened. CloseDB ends it.
  int OpenForCall(const NxString& name, u16 mode, NxClientDBEntry*& entry, u16 runningMode = 0,
                  NxEncryptionDesc* encryption = nullptr);
  // Restore Backup's run on the database opened for it.
  int RestoreOpened(NxBase& base, NxRestoreDesc& desc);
  // The pending rate of a client that sends none.
  static constexpr u32 kDefaultPendingRate = 10;
  // The transaction requests; `txn` is the job's transaction (or none)
  // and `id` its id.
  int TransactionRequest(u16 code, NxTransaction* txn, u32 id, NxNixoComJob*& job, int& err);
  int RegisterTransactionRequest(NxNixoComJob*& job, int& err);
  // The Register reply's stamps: the database's current modification
  // stamp, and from 0x953 on the start and time stamps the model asks for.
  void TransactionStamps(NxBase* base, u32 modelFlags, NxRegisterTransactionReply& fields);
  // Commit: the object ids the transaction read and wants checked, the
  // commit, and the reply with the commit's error details.
  int CommitTransaction(NxTransaction* txn, NxNixoComJob*& job, int& err);
  // The open mode of the current database, for the table and for the
  // client's transactions on it.
  int ChangeOpenMode(NxNixoComJob*& job, int& err);
  // The Open Database reply of a new entry, and the login answer of its
  // database.
  void Describe(const NxClientDBEntry& entry, const NxBaseOpenResult& result, int& answer,
                NxOpenDatabaseReply& fields);
  // Closes an entry already taken out through the table and deletes it.
  int CloseTaken(NxClientDBEntry* entry);
  // The table's close of an entry whose transactions are ended, and its
  // deletion.
  int CloseInTable(NxClientDBEntry* entry);

  // What a request may not do yet on this connection: ERR_NX_NOT_LOGGED_IN
  // before a successful Connect (but Connect and Disconnect, and
  // Authenticate after a Connect that asked for it), ERR_NX_NO_PERMISSION
  // while the server makes secure channels mandatory and this one is
  // neither TLS nor secured in-band (but the requests that secure it);
  // else 0.
  int Refusal(u16 kind, u16 code) const;
  // Whether the bytes of this connection travel inside TLS, or its
  // in-band channel is keyed.
  bool IsOverTls() const;
  bool IsSecuredInBand() const;
  // The number of client transactions this process holds.
  u32 TransactionCount() { return transactions.Count(); }

  // A reply job addressed back to the client level with `code`; the
  // messaging error when none could be made.
  int StartReply(u16 code, NxNixoComJob*& reply);
  // Sends `reply` with `result` as its return code when the fields went
  // in (putResult 0); else drops it and answers the put's failure.
  int FinishReply(NxNixoComJob*& reply, int putResult, int result, int& err);
  // A reply of `code` with no fields, after reading has ended.
  int ReplyWithout(u16 code, int result, int& err);
  // Ends reading and replies with `code` and no fields.
  int Answer(NxNixoComJob*& job, int code, int& err);
  // A request whose fields could not be read: answered with the code.
  int Undecodable(NxNixoComJob*& job, int code, int& err);

  NxDBMgr* dbManager;       // not owned
  NxCommServer* messaging;  // owned
  std::mutex nameLock;
  std::string clientName;   // guarded by nameLock
  std::string nameAnswer;   // the last answer of GetProcessInfo(); guarded by nameLock
  std::atomic<u16> protocolVersion{0};
  u16 protocolType = 1;
  i16 connectionHandle = 0;
  std::atomic<NxMainServer*> mainServer{nullptr};
  // 0 before Connect, 1 after one that asks for Authenticate, 2 logged in.
  std::atomic<int> loginState{0};
  // The server's "mandatory" of its security settings, read at Connect.
  std::atomic<bool> secureMandatory{false};
  // An in-band security this process made sits on the communication.
  std::atomic<bool> serverSecurityMade{false};
  NxThreadId threadIds;  // guarded by the server's lock
  NxClientTransactionList transactions;
  std::atomic<NxClientDBEntry*> currentEntry{nullptr};  // owned
  // The mode of the client's last open or open-mode change (without the
  // implicit-dictionary bit): its new transactions' open access mode.
  std::atomic<u16> clientOpenMode{0};
  std::mutex loginLock;
  std::string loginName;  // guarded by loginLock
  short loginCode = -3;   // guarded by loginLock
  short loggedInCode = -3;  // guarded by loginLock
  // Held while the current entry is read or taken out: an entry is deleted
  // only after it is taken out, so under this lock it stays.
  std::mutex entryLock;
};

// Ends the reading of `job` (when there is one) and answers it with
// `code` and no fields, on the request's id: 0 or the messaging error.
NX_EXPORT int NxAnswerRequest(NxCommServer* messaging, NxNixoComJob*& job, int code);

// Whether the server's security settings (the section that "useSecurity"
// of servers \ nxserver names) make a secure channel mandatory.
NX_EXPORT bool NxServerSecurityMandatory(NxConfig* config);

// Whether a configuration key holds a secret that no client is sent:
// channel keys, passwords, private key files.
NX_EXPORT bool NxIsSecretConfigKey(const std::string& key);

// Serves one database property (0x1071 echo: `out` is `in`; 0x1072 and
// 0x1073 check an index or an index service of `base` and take the
// result; a wrong set for them ERR_NX_ILLEGAL_USE; any other code
// ERR_NXC_NO_SERVICE). `out` is null unless a set is answered.
NX_EXPORT int NxServeProperty(NxBase* base, u32 code, i8 type, NxSet* in, NxSet*& out);

// This process's id as a database server: computed once; 0xFFFFFFFF in a
// process that is not a server.
NX_EXPORT u32 NxGetServerId();
// False for 0xFFFFFFFF, else whether id is this process's server id.
NX_EXPORT bool NxIsSameServer(u32 id);

#endif  // NX_CLIENTSERVER_SERVER_CLIENT_H_

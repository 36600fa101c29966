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
#include <set>
#include <string>

#include "inc/internal/nxprocess.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxCommServer;
class NxDBMgr;
class NxMainServer;
class NxNixoComJob;
class NxTransaction;
class NxTypeMgr;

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
  NxClientDBEntry* GetClientDBEntry() override { return nullptr; }

  // Serves one job that the worker read. `err` gets the result sent as
  // the reply's return code; the function's result is that of reading
  // and replying (ERR_NXC_DISCONNECT makes the worker drop the client).
  // A request that cannot be decoded is answered with the decoding
  // error. The job is ended in every case.
  int Serve(NxTransaction* transaction, NxNixoComJob*& job, NxMainServer* server, int& err);

  // The lowest id not in use (from 1); NxNO_THREAD_ID when none is left.
  u32 GetThreadId();
  void UngetThreadId(u32 id);

  // The client transaction of an id; transactions are not kept here yet,
  // so every id is unknown (null).
  NxTransaction* FindTransaction(u32 transactionId);

  NxCommServer* Messaging() const { return messaging; }
  // The server's open-database table (not built yet: null).
  NxDBMgr* DBManager() const { return dbManager; }
  u16 ProtocolVersion() const { return protocolVersion.load(std::memory_order_relaxed); }
  NxMainServer* MainServer() const { return mainServer.load(std::memory_order_relaxed); }

 private:
  // The client-level requests (class-registration id 0xAA10).
  int ServeClientLevel(NxNixoComJob*& job, int& err);
  int Connect(NxNixoComJob*& job, int& err);
  int Echo(NxNixoComJob*& job, int& err);
  int AdjustServerThreads(NxNixoComJob*& job, int& err);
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
  std::mutex threadIdLock;
  std::set<u32> threadIds;  // in use; guarded by threadIdLock
};

// Ends the reading of `job` (when there is one) and answers it with
// `code` and no fields, on the request's id: 0 or the messaging error.
NX_EXPORT int NxAnswerRequest(NxCommServer* messaging, NxNixoComJob*& job, int code);

// This process's id as a database server: computed once; 0xFFFFFFFF in a
// process that is not a server.
NX_EXPORT u32 NxGetServerId();
// False for 0xFFFFFFFF, else whether id is this process's server id.
NX_EXPORT bool NxIsSameServer(u32 id);

#endif  // NX_CLIENTSERVER_SERVER_CLIENT_H_

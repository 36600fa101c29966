// The client end of one connection to a database server: it opens the
// pipe, logs in, applies the keep-alive the server grants, reads the
// server's events on a watcher thread of its own, opens and closes
// databases on the server, fetches and replaces the server's
// configuration, runs the in-band secure channel and sends the other
// client-level requests. Every request is one job to the client's process
// on the server (class 0xAA10, object 1); the result of a request is the
// first local failure, else the server's return code.
//
// Thread-safe as NxCommunication is: any thread may send requests at once
// (each has its own current job). Connect, the channel's start and end and
// the destruction are called by the owning handle while no request runs.
#ifndef NX_CLIENTSERVER_COMM_CLIENT_H_
#define NX_CLIENTSERVER_COMM_CLIENT_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/service_codes.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class MemFile;
class NxClientAsyncWatcher;
class NxFieldWriter;
class NxConfig;
class NxString;

// What a client asks the server for, from one section of the
// configuration (null path: the global keys). Milliseconds; a timeout of
// 0xFFFFFFFF switches keep-alive off.
NX_EXPORT void GetKeepAliveTimes(NxConfig* config, const std::string* sectionPath, u32& timeout,
                                 u32& interval, u32& useOSKeepAlive);

// The names block and the dictionary time of a reply under reading, into
// the communication's handle (nothing read from partners below 55 and 58).
NX_EXPORT int ReadMultipleNames(u16 partnerProtocol, NxCommunication* communication,
                                u16 withPhysicalName);
NX_EXPORT int ReadDictTimeStamp(u16 partnerProtocol, NxCommunication* communication);

// The connection handle every connection of this process sends: seeded
// once from the clock, replaced by each login reply.
NX_EXPORT i16 NxConnectionHandle();

// The transport's timeout question, installed on every client's pipe with
// the client as the pipe's owner: 1 times the waiting requests out.
NX_EXPORT int NIXOtimeoutHandler(Communication* communication, int direction);

// A request's result: the local one unless it is 0, or a warning and the
// server answered an error; else the server's return code.
inline int NxCombineResults(int local, int server) {
  if (local == 0) return server;
  if (local > 0 && server < 0) return server;
  return local;
}

class NX_EXPORT NxCommClient : public NxClientServerComm {
 public:
  // For the handle (borrowed; outlives the client). Not connected.
  explicit NxCommClient(NxBase* base);
  // Ends the watcher and the pipe.
  ~NxCommClient() override;

  // With no job of the thread's in progress, an event that has arrived goes
  // to the dispatcher. Always 0.
  int FlushAllPipes() override;
  // A client resolves no services: ERR_NXC_PROTOCOL.
  int GetService(u64 id, NxComReg*& service) override;
  // The registered-object id of a named server object.
  int GetServiceId(u16 kind, NxString& name, u64& id) override;
  int GetPartnersProtocol() const override;
  int GetPartnersProtocolType() const override;
  void CheckForEvent() override;

  int OpenDatabase(NxString& dbName, short& dbId, unsigned short mode, NxString& physicalName,
                   unsigned char options, unsigned short runningMode, NxString* dictName,
                   const NxParameterSet* params) override;
  int CloseDatabase(short& dbId) override;
  int ChangeOpenMode(short dbId, u16 mode);
  int GetNumClients(short& count) override;
  int GetClientName(NxString& name, NxClientId& id, short index) override;
  int SetClientName(const NxString& name) override;
  int AdjustServerThreads(short count) override;
  int GetServerConfiguration(NxConfig* config) override;
  int SetServerConfiguration(const NxConfig* config) override;
  // The caller owns *out (null when the reply names no values).
  int DatabaseProperties(unsigned request, char kind, NxSet* in, NxSet*& out) override;
  // True while the channel is encrypted, in-band or by the transport.
  bool IsSecureCommunicationStarted() const override;
  int StartSecureCommunication(const NxString& module, const NxString& type,
                               const NxParameterSet* params) override;
  int EndSecureCommunication() override;

  // Opens the pipe and logs in; the watcher runs after a result that is
  // not negative. timeOut in seconds; -3 or less means 30.
  int Connect(NxString& clientName, char* host, char* service, char* protocol, int timeOut,
              u16 useChecksums);
  int Connect(NxString& clientName, char* host, char* service, char* protocol,
              int timeOut) override;

  // The host of the last Connect.
  const std::string& Host() const { return host_; }
  // Whether the event watcher runs (tests and the handle's state).
  bool IsWatcherRunning() const;

  // The timeout question of the transport (direction 1 sending, 0
  // receiving): 1 gives up the waiting requests, 0 waits on. The
  // application's callback is asked on a thread of the connection, never
  // on the transport's: until it answered, the wait goes on.
  int AnswerTimeout(int direction);

  // The maintenance requests of a whole database. On a connection that is
  // not logged in (partner version 0) each answers ERR_NXC_INACTIVE and
  // sends nothing. GetLFInfo makes *info when it is null, also when the
  // request fails (the caller owns it). RestoreBackup sends the
  // description's stored form (a failure to store it is answered unsent).
  // CreateReplica and SendTBChunk answer ERR_NX_NOT_IMPL until the
  // replication plug-ins give their parts.
  int DeleteDatabase(NxString& name, u8 flag) override;
  int RecoverDatabase(NxString& name, u8 flag) override;
  int ReorgDatabase(NxString& name, u8 flag, const NxParameterSet* params) override;
  int ConvertDatabase(NxString& name, NxString& dict, const NxParameterSet* params,
                      u8 flag) override;
  int UpdateDatabase(NxString& name, const NxParameterSet* params) override;
  int ReIndexDatabase(NxString& name, u8 flag, const NxParameterSet* params) override;
  int VersAllDatabase(NxString& name, const NxParameterSet* params) override;
  int DefragmentDatabase(NxString& name, const NxParameterSet* params, unsigned option) override;
  int CopyDatabase(NxString& from, NxString& to, const NxParameterSet* params) override;
  int ExternalBackup(const NxString& name, NxString& dataFile, NxString& indexFile,
                     int action) override;
  int MapDatabaseName(NxString& name, NxString& mapped) override;
  int IsNIXOFile(NxString& name) override;
  int GetLFInfo(const NxString& physicalName, u8 isDictionary, NxLockFileInfo*& info) override;
  int RemoveLF(const NxString& physicalName, u8 isDictionary) override;
  int ForceNoRecovery(const NxString& dbName) override;
  int RestoreBackup(const NxString& dbName, NxRestoreDesc& desc) override;
  int ForceDisableReplication(const NxString& dbName) override;
  int CreateReplica(NxBase* source, NxReplicatorDesc* agent, const NxParameterSet* params,
                    NxActionCallback* progress, NxExceptionCallback* information,
                    NxSlaveClientStateSaverInterface* saver,
                    NxReplicatorTargetInterface* target) override;
  int SendTBChunk(u32 fileIndex, u32 firstBlock, u32 length, const MemFile& data);

  // One client-level request: put writes the fields, get reads the reply's
  // (called only when the reply came). The combined result. A request of
  // one transaction names it in the header (else the handle's current
  // transaction is named).
  template <class Put, class Get>
  int Request(u16 code, Put put, Get get, u16 kind = NxSERVICE_CLIENT_PROCESS,
              const u32* transaction = nullptr, u64 object = 1);

 private:
  friend class NxClientAsyncWatcher;
  struct WatcherEnd;
  struct TimeoutQuestion;

  // The login exchange: what this client asks for, what the server
  // granted.
  int Login(NxString& clientName, u32 interval, u32 timeout, u32 useOS, int& secured,
            u32& grantedInterval, u32& grantedTimeout, u32& grantedOS);
  void AskKeepAlive(u32& interval, u32& timeout, u32& useOS) const;
  // No partner version yet: nothing may be sent.
  bool IsInactive() const;
  // The names block of a maintenance reply into the handle.
  int ReadNames(NxNixoComJob* reply);
  // What follows a maintenance request's own fields: the handle's
  // encryption description and the parameter set, in the request's order.
  enum class Tail { kNothing, kEncryption, kParameters, kParametersThenEncryption,
                    kEncryptionThenParameters };
  // Sends a maintenance request: its name, the fields `head` writes, the
  // tail; the reply's names block into the handle when `names`.
  // ERR_NXC_INACTIVE before a login, nothing sent.
  int SendMaintenance(u16 code, const NxString& name,
                      const std::function<void(NxFieldWriter&)>& head, Tail tail,
                      const NxParameterSet* params, bool names);
  // Reorg and ReIndex (name, pending rate, flag, parameters, encryption);
  // Update and VersAll (name, pending rate, encryption, parameters).
  int FlaggedRequest(u16 code, NxString& name, u8 flag, const NxParameterSet* params);
  int RatedRequest(u16 code, NxString& name, const NxParameterSet* params);
  int StartWatcher();
  void StopWatcher();

  std::string host_;  // of the last Connect
  std::atomic<bool> closing_{false};  // the owner ends the connection
  std::atomic<int> partnerVersion_{0};
  std::atomic<int> partnerType_{1};
  std::shared_ptr<WatcherEnd> watcherEnd_;
  std::unique_ptr<TimeoutQuestion> timeoutQuestion_;
};

template <class Put, class Get>
int NxCommClient::Request(u16 code, Put put, Get get, u16 kind, const u32* transaction,
                          u64 object) {
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  int rc = StartWriting(job, &id, 0, 0, 0);
  if (rc < 0) return rc;
  job->Job()->SetService(kind, object, code);
  if (transaction != nullptr) job->Job()->SetTransactionId(*transaction);
  rc = put(job);
  if (rc < 0) {
    EndWriting(job);
    return rc;
  }
  rc = WriteMessage(job, 0, &id);
  if (rc < 0) return rc;
  NxNixoComJob* reply = nullptr;
  int local = ReadMessage(reply, &id, 0);
  bool fieldsMissing = false;
  if (local == 0) {
    local = get(reply);
    fieldsMissing = local != 0;
  }
  const int server = EndReading(reply);
  // A server that refused the request may answer without its fields.
  if (fieldsMissing && server < 0) return server;
  return NxCombineResults(local, server);
}


#endif  // NX_CLIENTSERVER_COMM_CLIENT_H_

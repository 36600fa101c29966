// The two communications of a client/server connection. NxClientServerComm
// is the client's: it reads replies, serving the information events the
// server sends while a request runs, and lists the database-server
// operations that the client's connection implements (each answers
// ERR_NX_ILLEGAL_USE here). NxCommServer is the server's communication
// with one client: it reads requests, flushes events read outside a
// request, and finds server objects through its database's registry.
//
// Thread-safe as NxCommunication is: the partner's version and type are
// recorded once, when the client's process reads the Connect request,
// before its workers share the communication.
#ifndef NX_CLIENTSERVER_CLIENT_SERVER_COMM_H_
#define NX_CLIENTSERVER_CLIENT_SERVER_COMM_H_

#include "clientserver/communication.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxActionCallback;
class NxClientId;
class NxConfig;
class NxExceptionCallback;
class NxLockFileInfo;
class NxParameterSet;
class NxProcess;
class NxReplicatorDesc;
class NxReplicatorTargetInterface;
class NxRestoreDesc;
class NxSet;
class NxSlaveClientStateSaverInterface;

class NX_EXPORT NxClientServerComm : public NxCommunication {
 public:
  explicit NxClientServerComm(NxBase* base);
  ~NxClientServerComm() override;

  // Blocks for the message of the id pair; information events that arrive
  // first are handed to the dispatcher (or dropped without one) and the
  // wait goes on. The message read stays the thread's current job.
  int ReadMessage(NxNixoComJob*& job, unsigned* id, unsigned secondId) override;

  // Database-server operations, in slot order.
  virtual int Connect(NxString& clientName, char* host, char* service, char* protocol, int timeOut);
  virtual int OpenDatabase(NxString& dbName, short& dbId, unsigned short mode,
                           NxString& physicalName, unsigned char options,
                           unsigned short runningMode, NxString* dictName,
                           const NxParameterSet* params);
  virtual int CloseDatabase(short& dbId);
  virtual int DeleteDatabase(NxString& name, unsigned char options);
  virtual int ConvertDatabase(NxString& name, NxString& dict, const NxParameterSet* params,
                              unsigned char options);
  virtual int RecoverDatabase(NxString& name, unsigned char options);
  virtual int DefragmentDatabase(NxString& name, const NxParameterSet* params, unsigned options);
  virtual int ReorgDatabase(NxString& name, unsigned char options, const NxParameterSet* params);
  virtual int UpdateDatabase(NxString& name, const NxParameterSet* params);
  virtual int ReIndexDatabase(NxString& name, unsigned char options,
                              const NxParameterSet* params);
  virtual int VersAllDatabase(NxString& name, const NxParameterSet* params);
  virtual int CopyDatabase(NxString& from, NxString& to, const NxParameterSet* params);
  virtual int MapDatabaseName(NxString& logical, NxString& physical);
  virtual int ExternalBackup(const NxString& name, NxString& dataFile, NxString& indexFile,
                             int action);
  virtual int IsNIXOFile(NxString& name);
  virtual int GetLFInfo(const NxString& physicalName, unsigned char isDictionary,
                        NxLockFileInfo*& info);
  virtual int RemoveLF(const NxString& physicalName, unsigned char isDictionary);
  virtual int GetNumClients(short& count);
  virtual int GetClientName(NxString& name, NxClientId& id, short index);
  virtual int SetClientName(const NxString& name);
  virtual int AdjustServerThreads(short count);
  // A slot that always holds null here.
  virtual NxProcess** GetCurrentProcess();
  virtual int GetServerConfiguration(NxConfig* config);
  virtual int SetServerConfiguration(const NxConfig* config);
  virtual int DatabaseProperties(unsigned request, char kind, NxSet* in, NxSet*& out);
  virtual int ForceNoRecovery(const NxString& dbName);
  virtual int RestoreBackup(const NxString& dbName, NxRestoreDesc& desc);
  virtual int ForceDisableReplication(const NxString& dbName);
  virtual int CreateReplica(NxBase* base, NxReplicatorDesc* desc, const NxParameterSet* params,
                            NxActionCallback* action, NxExceptionCallback* exception,
                            NxSlaveClientStateSaverInterface* saver,
                            NxReplicatorTargetInterface* target);
  virtual bool IsSecureCommunicationStarted() const;
  virtual int StartSecureCommunication(const NxString& module, const NxString& type,
                                       const NxParameterSet* params);
  virtual int EndSecureCommunication();

 protected:
  // For the client's connection, which opens the pipe (borrowed: the
  // connection releases it).
  void SetTransport(Communication* transport) { transport_ = transport; }
};

class NX_EXPORT NxCommServer : public NxClientServerComm {
 public:
  // Over an accepted pipe (borrowed: the client's process releases it).
  NxCommServer(NxTypeMgr* typeManager, Communication* transport);
  ~NxCommServer() override;

  // Blocks for a request of the id pair. A request that carried a CRC
  // switches replies to carrying one. A failed read ends its job.
  int ReadMessage(NxNixoComJob*& job, unsigned* id, unsigned secondId) override;
  // With no current job on the thread, a message that has arrived goes
  // to the dispatcher. Always 0.
  int FlushAllPipes() override;
  // Through the registry of the database handle: ERR_NXC_DISCONNECT
  // without handle or registry. Cursors of a transaction are not found.
  int GetService(u64 id, NxComReg*& service) override;
  int GetServiceId(u16 classRegistrationId, NxString& name, u64& id) override;
  NxProcess** GetCurrentProcess() override;
  void CheckForEvent() override;

  // The process the calling thread serves; the all-ones pointer value
  // only asks. The previous content.
  static NxProcess* SetCurrentProcess(NxProcess* process);
};

// The process the calling thread serves a job for; null when none.
NX_EXPORT NxProcess* NxGetCurrentProcess();

#endif  // NX_CLIENTSERVER_CLIENT_SERVER_COMM_H_

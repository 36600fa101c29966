// The connection object of a database handle that works through a
// server: it owns the handle's NxCommClient, forwards the handle's server
// operations to it (ERR_NXC_DISCONNECT once it is gone), and runs the
// client side of the transaction requests and of the remote execution of
// shell operations.
//
// Thread-safe as NxCommClient is: application threads call it at once; it
// takes no lock of its own. Connect and Disconnect are the handle's, while
// no request runs.
#ifndef NX_CLIENTSERVER_CLIENT_SERVER_CONNECTION_H_
#define NX_CLIENTSERVER_CLIENT_SERVER_CONNECTION_H_

#include <memory>

#include "inc/nxcomfac.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxCommClient;

class NX_EXPORT NxClientServerConnection : public NxBaseConnection {
 public:
  // Makes the client for the handle (borrowed; outlives the connection).
  explicit NxClientServerConnection(NxBase* base);
  // Disconnects.
  ~NxClientServerConnection() override;

  int Connect(NxString& clientName, char* host, char* service, char* protocol, int timeOut,
              u16 useCheckSums) override;
  // Destroys the client: 0.
  int Disconnect() override;
  int OpenDatabase(NxString& dbName, short& dbId, u16 mode, NxString& physicalName, u8 options,
                   u16 runningMode, NxString* dictName, const NxParameterSet* params) override;
  int CloseDatabase(short& dbId) override;
  int DeleteDatabase(NxString& name, u8 options) override;
  int ConvertDatabase(NxString& name, NxString& dict, const NxParameterSet* params,
                      u8 options) override;
  int RecoverDatabase(NxString& name, u8 options) override;
  int DefragmentDatabase(NxString& name, const NxParameterSet* params, u32 options) override;
  int ReorgDatabase(NxString& name, u8 options, const NxParameterSet* params) override;
  int UpdateDatabase(NxString& name, const NxParameterSet* params) override;
  int ReIndexDatabase(NxString& name, u8 options, const NxParameterSet* params) override;
  int VersAllDatabase(NxString& name, const NxParameterSet* params) override;
  int CopyDatabase(NxString& from, NxString& to, const NxParameterSet* params) override;
  int MapDatabaseName(NxString& logical, NxString& physical) override;
  int ExternalBackup(const NxString& name, NxString& dataFile, NxString& indexFile,
                     int action) override;
  int IsNIXOFile(NxString& name) override;
  int GetLFInfo(const NxString& physicalName, u8 isDictionary, NxLockFileInfo*& info) override;
  int RemoveLF(const NxString& physicalName, u8 isDictionary) override;
  int GetNumClients(short& count) override;
  int GetClientName(NxString& name, NxClientId& id, short index) override;
  int SetClientName(const NxString& name) override;
  int AdjustServerThreads(short count) override;
  int GetServerConfiguration(NxConfig* config) override;
  int SetServerConfiguration(const NxConfig* config) override;
  void CheckForEvent() override;
  int GetHostname(char* buffer, int size) override;
  // The server's id of the transaction lands in the resource, with the
  // stamps the transaction's model asks for.
  int RegisterTransactionResource(NxTransaction* txn, NxTransactionResource* res) override;
  int DeregisterTransactionResource(NxTransactionResource* res) override;
  // level: the new nesting level, the reply's return code.
  int BeginTransaction(NxTransactionResource* res, int& level) override;
  // The reply's error details go to the calling thread's.
  int CommitTransaction(NxTransactionResource* res) override;
  int AbortTransaction(NxTransactionResource* res) override;
  // The client transaction manager and the remote administration are not
  // made yet: null.
  TransactionManager* GetTransactionManager() override;
  void UngetTransactionManager(TransactionManager* manager) override;
  NxAdmin* MakeAdmin(NxBase* base, u16 openMode) override;
  int DatabaseProperties(u32 request, char kind, NxSet* in, NxSet*& out) override;
  // Runs the operation on the server; an asynchronous one answers 0 once
  // it is sent.
  int Execute(NxDatabaseShell* shell, NxShellOperation* operation) override;
  int ForceNoRecovery(const NxString& dbName) override;
  int RestoreBackup(const NxString& dbName, NxRestoreDesc& desc) override;
  int ForceDisableReplication(const NxString& dbName) override;
  // Does nothing: 0.
  int SetTxnPropertiesList(NxTransactionResource* res, NxParameterSet* params) override;
  int CreateReplica(NxBase* base, NxReplicatorDesc* desc, const NxParameterSet* params,
                    NxActionCallback* action, NxExceptionCallback* exception,
                    NxSlaveClientStateSaverInterface* saver,
                    NxReplicatorTargetInterface* target) override;
  u16 IsSecureCommunicationStarted() const override;
  int StartSecureCommunication(const NxString& module, const NxString& type,
                               const NxParameterSet* params) override;
  int EndSecureCommunication() override;
  int GetServiceId(u16 kind, NxString& name, u64& id) override;
  // Asks the server to load the module that provides the operation code.
  int MakeAvailable(u32 opCode, const NxString& module) override;
  int ChangeOpenMode(short dbId, u16 mode) override;

  // The client; null after Disconnect.
  NxCommClient* Client() const { return client_.get(); }

 private:
  NxBase* base_;  // borrowed
  std::unique_ptr<NxCommClient> client_;
};

#endif  // NX_CLIENTSERVER_CLIENT_SERVER_CONNECTION_H_

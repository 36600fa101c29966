// What the kernel knows of the client/server module: a connection factory
// that makes a base's server connection, remote administration and event
// receiver, the connection itself, the module class the module manager
// holds it under, and the loader that finds a factory by storage type.
//
// The virtual operations keep their slot order: separately built modules
// implement them. A factory and a connection are used by one base only,
// under that base's guards.
#ifndef NX_INC_NXCOMFAC_H_
#define NX_INC_NXCOMFAC_H_

#include "inc/nxdllmgr.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxActionCallback;
class NxAdmin;
class NxBase;
class NxClientId;
class NxConfig;
class NxDatabaseShell;
class NxExcept;
class NxExceptionCallback;
class NxLocalBucket;
class NxLockFileInfo;
class NxParameterSet;
class NxReplicatorDesc;
class NxReplicatorTargetInterface;
class NxRestoreDesc;
class _NxServerAdminClient;
class NxServBucket;
class NxSet;
class NxShellOperation;
class NxSlaveClientStateSaverInterface;
class NxTransaction;
class NxTransactionResource;
class TransactionManager;

// A base's connection to its server. Destroying it ends the connection.
class NX_EXPORT NxBaseConnection {
 public:
  NxBaseConnection() = default;
  NxBaseConnection(const NxBaseConnection&) = delete;
  NxBaseConnection& operator=(const NxBaseConnection&) = delete;
  virtual ~NxBaseConnection() = default;

  virtual int Connect(NxString& clientName, char* host, char* service, char* protocol, int timeOut,
                      u16 useCheckSums) = 0;
  virtual int Disconnect() = 0;
  virtual int OpenDatabase(NxString& dbName, short& dbId, u16 mode, NxString& physicalName,
                           u8 options, u16 runningMode, NxString* dictName,
                           const NxParameterSet* params) = 0;
  virtual int CloseDatabase(short& dbId) = 0;
  virtual int DeleteDatabase(NxString& name, u8 options) = 0;
  virtual int ConvertDatabase(NxString& name, NxString& dict, const NxParameterSet* params,
                              u8 options) = 0;
  virtual int RecoverDatabase(NxString& name, u8 options) = 0;
  virtual int DefragmentDatabase(NxString& name, const NxParameterSet* params, u32 options) = 0;
  virtual int ReorgDatabase(NxString& name, u8 options, const NxParameterSet* params) = 0;
  virtual int UpdateDatabase(NxString& name, const NxParameterSet* params) = 0;
  virtual int ReIndexDatabase(NxString& name, u8 options, const NxParameterSet* params) = 0;
  virtual int VersAllDatabase(NxString& name, const NxParameterSet* params) = 0;
  virtual int CopyDatabase(NxString& from, NxString& to, const NxParameterSet* params) = 0;
  virtual int MapDatabaseName(NxString& logical, NxString& physical) = 0;
  // action 1 begins, 0 ends, 2 asks.
  virtual int ExternalBackup(const NxString& name, NxString& dataFile, NxString& indexFile,
                             int action) = 0;
  virtual int IsNIXOFile(NxString& name) = 0;
  virtual int GetLFInfo(const NxString& physicalName, u8 isDictionary, NxLockFileInfo*& info) = 0;
  virtual int RemoveLF(const NxString& physicalName, u8 isDictionary) = 0;
  virtual int GetNumClients(short& count) = 0;
  virtual int GetClientName(NxString& name, NxClientId& id, short index) = 0;
  virtual int SetClientName(const NxString& name) = 0;
  virtual int AdjustServerThreads(short count) = 0;
  virtual int GetServerConfiguration(NxConfig* config) = 0;
  virtual int SetServerConfiguration(const NxConfig* config) = 0;
  virtual void CheckForEvent() = 0;
  // buffer of 256 bytes
  virtual int GetHostname(char* buffer, int size) = 0;
  virtual int RegisterTransactionResource(NxTransaction* txn, NxTransactionResource* res) = 0;
  virtual int DeregisterTransactionResource(NxTransactionResource* res) = 0;
  virtual int BeginTransaction(NxTransactionResource* res, int& level) = 0;
  virtual int CommitTransaction(NxTransactionResource* res) = 0;
  virtual int AbortTransaction(NxTransactionResource* res) = 0;
  virtual TransactionManager* GetTransactionManager() = 0;
  virtual void UngetTransactionManager(TransactionManager* manager) = 0;
  virtual NxAdmin* MakeAdmin(NxBase* base, u16 bufferCacheCount) = 0;
  virtual int DatabaseProperties(u32 request, char kind, NxSet* in, NxSet*& out) = 0;
  virtual int Execute(NxDatabaseShell* shell, NxShellOperation* operation) = 0;
  virtual int ForceNoRecovery(const NxString& dbName) = 0;
  virtual int RestoreBackup(const NxString& dbName, NxRestoreDesc& desc) = 0;
  virtual int ForceDisableReplication(const NxString& dbName) = 0;
  virtual int SetTxnPropertiesList(NxTransactionResource* res, NxParameterSet* params) = 0;
  virtual int CreateReplica(NxBase* base, NxReplicatorDesc* desc, const NxParameterSet* params,
                            NxActionCallback* action, NxExceptionCallback* exception,
                            NxSlaveClientStateSaverInterface* saver,
                            NxReplicatorTargetInterface* target) = 0;
  virtual u16 IsSecureCommunicationStarted() const = 0;
  virtual int StartSecureCommunication(const NxString& module, const NxString& type,
                                       const NxParameterSet* params) = 0;
  virtual int EndSecureCommunication() = 0;
  virtual int GetServiceId(u16 kind, NxString& name, u64& id) = 0;
  virtual int MakeAvailable(u32 kind, const NxString& name) = 0;
  virtual int ChangeOpenMode(short dbId, u16 mode) = 0;
};

// Makes the objects through which a base works with its server. The client
// factory implements the client-side operations, the server factory the
// server-side ones; the server-side defaults here are never reached in a
// working system and report an assertion.
class NX_EXPORT NxConnectionFactory {
 public:
  NxConnectionFactory() = default;
  NxConnectionFactory(const NxConnectionFactory&) = delete;
  NxConnectionFactory& operator=(const NxConnectionFactory&) = delete;
  virtual ~NxConnectionFactory() = default;

  // A new connection for the base, owned by the caller; null when none
  // could be made.
  virtual NxBaseConnection* MakeBaseConnection(NxBase* base) const = 0;
  virtual NxServBucket* MakeServBucket(NxLocalBucket* bucket) const;
  virtual NxAdmin* MakeServAdmin(NxBase* base, u16 bufferCacheCount) const;
  // A new event receiver for the base, owned by the caller.
  virtual NxExcept* MakeExcept(NxBase* base) const = 0;
  // The administration client implementation for a connected base, owned
  // by the caller; null when the connection cannot make one.
  virtual _NxServerAdminClient* MakeServerAdminClient(NxBase* base) const;
  virtual void GetStorageType(NxString& type) const = 0;
  virtual NxDatabaseShell* MakeDatabaseShell(NxBase* base, NxAdmin* admin) const;
};

// The client/server module as the module manager holds it.
class NX_EXPORT NxConnectionFactoryModule : public NxLoadableModule {
 public:
  explicit NxConnectionFactoryModule(const std::string& name) : NxLoadableModule(name) {}
  ~NxConnectionFactoryModule() override;
};

// The module entry "GetClientCommFactory" (and "GetGatewayClientFactory"):
// a new factory for the storage type, owned by the caller.
using NxGetClientFactoryFunc = NxConnectionFactory* (*)(const NxString& storageType);

class NX_EXPORT NxClientFactoryLoader {
 public:
  // A new factory for the storage type, owned by the caller, from the
  // client/server module for "NIXO" and from the gateway module for any
  // other type; null with rc set when the module does not load, lacks the
  // entry, or its entry makes no factory (ERR_NX_COULD_NOT_GET_ENTRY). A
  // module that loaded stays loaded and registered for later bases.
  static NxConnectionFactory* LoadFactory(const NxString& storageType, int& rc);
};

#endif  // NX_INC_NXCOMFAC_H_

// What an application's online-versioning module offers the system. The
// module exports the plain function "OnlineVersioningFactory"(int& error),
// which answers its NxOnlineVersioningInterface (GetOnlineVersioningInterface
// in inc/nxplugins.h finds and calls it). The system implements none of
// these classes; what the module does inside them is its author's choice.
#ifndef NX_INC_NXVERSIONING_H_
#define NX_INC_NXVERSIONING_H_

class NxBase;
class NxParameterSet;
class NxString;
class NxTransaction;
class NxTransactionChangeSet;

// Converts the objects already stored in a database.
class NxVersionDatabaseInterface {
 public:
  virtual ~NxVersionDatabaseInterface() = default;
  // Runs on `base` in `transaction`, which is the calling thread's current
  // one; the module begins and commits it as its work needs.
  virtual int VersionDatabase(NxBase* base, NxTransaction* transaction) = 0;
};

// Converts one logged transaction while it is replayed into a replica.
class NxVersionTransactionInterface {
 public:
  virtual ~NxVersionTransactionInterface() = default;
  virtual int VersionTransaction(NxTransactionChangeSet* changes,
                                 NxTransaction* replicationTransaction) = 0;
};

// The module's object. The system calls its operations in this order:
// Init, then the workers it needs (each given back), then Release once.
class NxOnlineVersioningInterface {
 public:
  virtual ~NxOnlineVersioningInterface() = default;
  // The module may answer parameters; the only one the system takes is
  // "noImplicitLoading" (a u16: the work's transaction loads nothing
  // implicitly).
  virtual int Init(NxParameterSet& parameters, const NxString& databaseName) = 0;
  virtual NxVersionDatabaseInterface* GetVersionDatabaseInterface(int& error) = 0;
  virtual int UngetVersionDatabaseInterface(NxVersionDatabaseInterface* worker) = 0;
  virtual NxVersionTransactionInterface* GetVersionTransactionInterface(int& error) = 0;
  virtual int UngetVersionTransactionInterface(NxVersionTransactionInterface* worker) = 0;
  // The system is done with the object.
  virtual void Release() = 0;
};

#endif  // NX_INC_NXVERSIONING_H_

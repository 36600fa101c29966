// The collection and test shell operations: lock and watch, unlock and
// unwatch, delete and concurrent delete of every reference of an
// executable collection, and the two test operations that carry a string
// to a database shell and back. None owns what its pointers designate;
// the factories own what they make.
#ifndef NX_NXCORE_INC_NXCOLLOPS_H_
#define NX_NXCORE_INC_NXCOLLOPS_H_

#include "inc/nxexecoll.h"
#include "inc/nxexport.h"
#include "inc/nxlock.h"
#include "nxcore/inc/nxshellop.h"

class NxParameterSet;
class NxString;

constexpr u32 NxOP_TEST = 0xe0000001u;
constexpr u32 NxOP_TEST_ASYNC = 0xe8000014u;
constexpr u32 NxOP_LOCK_WATCH = 0x40000004u;
constexpr u32 NxOP_UNLOCK_WATCH = 0x40000005u;
constexpr u32 NxOP_DELETE = 0x40000006u;
constexpr u32 NxOP_CONCURRENT_DELETE_V0 = 0x40000049u;  // without the worker bit
constexpr u32 NxOP_CONCURRENT_DELETE = 0x41000049u;

class NX_EXPORT NxShellTestOperation : public NxShellOperation {
 public:
  explicit NxShellTestOperation(NxString* text) : str(text) {}
  // A new operation on the same string, whatever deep is.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_TEST; }
  const char* OpName() override { return "Test"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;
  int ExecuteRemote(NxBaseConnection* connection, NxDatabaseShell* shell) override;

  NxString* str;  // not owned
};

// Sends its string and reads nothing back.
class NX_EXPORT NxShellTestAsyncOperation : public NxShellOperation {
 public:
  explicit NxShellTestAsyncOperation(NxString* text) : str(text) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_TEST_ASYNC; }
  const char* OpName() override { return "Asynchronous Test"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;
  int ExecuteRemote(NxBaseConnection* connection, NxDatabaseShell* shell) override;

  NxString* str;  // not owned
};

// The root of the operations on a collection: a non-default error
// behaviour is carried in bit 28 of the op code. Request fields: the
// references, the lock and the watch specification; reply: the results.
class NX_EXPORT NxShellCollectionOperation : public NxShellOperation {
 public:
  NxShellCollectionOperation(NxErrorBehavior behaviour, _NxExecutableCollection* refs,
                             const NxLockSpec* lock, const NxWatchSpec* watch)
      : errorBehaviour(behaviour), lockSpec(lock), watchSpec(watch), collection(refs) {}
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;

  // The op code with bit 28 when the behaviour is not the default.
  u32 WithBehaviour(u32 opCode) const {
    return errorBehaviour != NxGO_ON ? opCode | NxSHELLOP_ALL_OR_NOTHING : opCode;
  }
  // The resource the collection's handle designates; null without one.
  NxTransactionResource* Resource() const;

  NxErrorBehavior errorBehaviour;
  const NxLockSpec* lockSpec;
  const NxWatchSpec* watchSpec;
  _NxExecutableCollection* collection;
};

class NX_EXPORT NxShellLockWatchOperation : public NxShellCollectionOperation {
 public:
  using NxShellCollectionOperation::NxShellCollectionOperation;
  // Null unless deep is 0: a copy sharing every pointer.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return WithBehaviour(NxOP_LOCK_WATCH); }
  const char* OpName() override { return "LockWatch"; }
  // Holds the reader side of the base's lock for the resource from here
  // to PostCall and registers the watch callbacks.
  int PreCall(NxDatabaseShell* shell) override;
  // Withdraws the callbacks after a failed run.
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;
};

class NX_EXPORT NxShellUnLockWatchOperation : public NxShellCollectionOperation {
 public:
  using NxShellCollectionOperation::NxShellCollectionOperation;
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return WithBehaviour(NxOP_UNLOCK_WATCH); }
  const char* OpName() override { return "UnLockWatch"; }
  int PreCall(NxDatabaseShell* shell) override;
  // Unregisters the callbacks after a run that did not fail.
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;
};

class NX_EXPORT NxShellDeleteOperation : public NxShellCollectionOperation {
 public:
  NxShellDeleteOperation(NxErrorBehavior behaviour, _NxExecutableCollection* refs,
                         NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch)
      : NxShellCollectionOperation(behaviour, refs, lock, watch), depthMode(depth) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return WithBehaviour(NxOP_DELETE); }
  const char* OpName() override { return "Delete"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  // Takes the base's exclusive (or shared) bracket, then critical section
  // 11; PostCall gives both back in reverse order, the bracket also when
  // PreCall failed.
  int PreCall(NxDatabaseShell* shell) override;
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  // The batch-transaction path: inside a transaction of a batch resource
  // every reference is deleted here, each with its own code, and the
  // answer is WRN_NX_BATCH_TRANSACTION_USED; ERR_NX_BATCH_TRANS_NOT_ALLOWED
  // with a non-default behaviour or a specification. 0 elsewhere.
  int _PreCall(NxDatabaseShell* shell);

  NxDepthMode depthMode;

 protected:
  // What the batch path's elements add up to (0 or WRN_NX_APPLY): a run
  // whose elements carry codes does not answer 0.
  int batchSummary_ = 0;
  // The result PostCall answers.
  int Finished();
};

// Carries no error behaviour; the pending rate is the client base's.
class NX_EXPORT NxShellConcurrentDeleteOperation : public NxShellDeleteOperation {
 public:
  NxShellConcurrentDeleteOperation(_NxExecutableCollection* refs, NxDepthMode depth,
                                   const NxLockSpec* lock, const NxWatchSpec* watch,
                                   const NxParameterSet* parameters, u32 pendingRate)
      : NxShellDeleteOperation(NxGO_ON, refs, depth, lock, watch),
        params(parameters),
        PendingRate(pendingRate) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return WithBehaviour(NxOP_CONCURRENT_DELETE); }
  const char* OpName() override { return "ConcurrentDelete"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int PreCall(NxDatabaseShell* shell) override;
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  const NxParameterSet* params;
  u32 PendingRate;

 private:
  // The resource's own section replaces the base's lock: the switch is on
  // and the base is a client above concurrency level 4.
  bool OwnSectionOnly(NxDatabaseShell* shell) const;
};

NX_EXPORT int Factory_NxTestOperation(u32 opCode, NxServerAdminShell* serverShell,
                                      NxDatabaseShell* dbShell, NxJobAdapter& in,
                                      NxJobAdapter& out, NxShellOperation** pp);
NX_EXPORT int Factory_NxTestAsyncOperation(u32 opCode, NxServerAdminShell* serverShell,
                                           NxDatabaseShell* dbShell, NxJobAdapter& in,
                                           NxJobAdapter& out, NxShellOperation** pp);
NX_EXPORT int Factory_NxLockWatchOperation(u32 opCode, NxServerAdminShell* serverShell,
                                           NxDatabaseShell* dbShell, NxJobAdapter& in,
                                           NxJobAdapter& out, NxShellOperation** pp);
NX_EXPORT int Factory_NxUnLockWatchOperation(u32 opCode, NxServerAdminShell* serverShell,
                                             NxDatabaseShell* dbShell, NxJobAdapter& in,
                                             NxJobAdapter& out, NxShellOperation** pp);
NX_EXPORT int Factory_NxDeleteOperation(u32 opCode, NxServerAdminShell* serverShell,
                                        NxDatabaseShell* dbShell, NxJobAdapter& in,
                                        NxJobAdapter& out, NxShellOperation** pp);
NX_EXPORT int Factory_NxConcurrentDeleteOperation(u32 opCode, NxServerAdminShell* serverShell,
                                                  NxDatabaseShell* dbShell, NxJobAdapter& in,
                                                  NxJobAdapter& out, NxShellOperation** pp);

#endif  // NX_NXCORE_INC_NXCOLLOPS_H_

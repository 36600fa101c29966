// The shell operations that bring the objects of a collection up to date
// in one request: refresh (read the records again and bind them to the
// objects in memory), fail-over refresh (the same after a switch to a
// standby server, tolerant of objects deleted meanwhile) and pre-load
// (read the records into the transaction ahead of use, optionally along
// an access pattern). Each owns the buffer collection it reads into; the
// collection, the specifications and the pattern are not owned.
#ifndef NX_NXCORE_INC_NXFETCHOPS_H_
#define NX_NXCORE_INC_NXFETCHOPS_H_

#include "inc/nxexport.h"
#include "nxcore/inc/nxcollops.h"

class NxPCBufCollection;
class NxString;
class _NxExecutableReference;

constexpr u32 NxOP_REFRESH = 0x40000007u;
constexpr u32 NxOP_FAILOVER_REFRESH = 0x4000002Cu;
constexpr u32 NxOP_PRELOAD = 0x40000008u;

// The most buffers a refresh makes room for at once.
constexpr u32 NxREFRESH_MAX_BUFFERS = 8000;

// Refresh and fail-over refresh: the records read are bound to the
// objects in memory between Execute and the end of PostCall, under the
// base's reader lock and critical section 11.
class NX_EXPORT NxShellGetOperation : public NxShellCollectionOperation {
 public:
  NxShellGetOperation(NxErrorBehavior behaviour, _NxExecutableCollection* refs,
                      const NxLockSpec* lock, const NxWatchSpec* watch);
  ~NxShellGetOperation() override;
  NxShellGetOperation& operator=(const NxShellGetOperation&) = delete;

  // Request: the references, the specifications; reply: the results and
  // the records read.
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;

  // Takes critical section 11 (held until PostCall) and marks every
  // element that has no object in memory ERR_NX_POINTER_REQUIRED; the
  // others get 0. WRN_NX_APPLY at the first such element, ERR_NX_APPLY
  // under all-or-nothing.
  virtual int PreBindingCall(NxDatabaseShell* shell);
  // Rebuilds the element's object in memory from its record; a negative
  // result is returned as it is. An object space that holds another
  // object under the element's id gets nothing bound: ERR_NXC_PROTOCOL.
  virtual int PostBindingCall(int result, NxDatabaseShell* shell, _NxExecutableReference* entry);
  // Binds every record read to its element: a binding failure is the
  // element's code and makes WRN_NX_APPLY (ERR_NX_APPLY under
  // all-or-nothing). An element whose record did not come back while its
  // read had not failed gets ERR_NXC_PROTOCOL. The buffer collection is
  // empty afterwards.
  virtual int PostBindingCall(int result, NxDatabaseShell* shell);

  // The collection as the index-keeping form the reads need; null for
  // another kind.
  _NxIndexedExecutableCollection* Indexed() const;

  // Gives the records still held back to the collection's resource.
  void ReleaseBuffers();

  NxPCBufCollection* buffers;  // owned

 protected:
  NxShellGetOperation(const NxShellGetOperation& other);
};

class NX_EXPORT NxShellRefreshOperation : public NxShellGetOperation {
 public:
  using NxShellGetOperation::NxShellGetOperation;
  // Null unless deep is 0: a copy over the same collection with a buffer
  // collection of its own.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return WithBehaviour(NxOP_REFRESH); }
  const char* OpName() override { return "Refresh"; }
  int PreCall(NxDatabaseShell* shell) override;
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;
};

// With refresh set the objects are bound again as in a refresh, and an
// object deleted meanwhile is skipped (WRN_NX_SKIP_THIS) without failing
// the call; without, the records are only read again.
class NX_EXPORT NxShellFailoverRefreshOperation : public NxShellGetOperation {
 public:
  NxShellFailoverRefreshOperation(NxErrorBehavior behaviour, _NxExecutableCollection* refs,
                                  const NxLockSpec* lock, const NxWatchSpec* watch,
                                  const u16& bindAgain)
      : NxShellGetOperation(behaviour, refs, lock, watch), refresh(bindAgain) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return WithBehaviour(NxOP_FAILOVER_REFRESH); }
  const char* OpName() override { return "NxShellFailoverRefreshOperation"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int PreCall(NxDatabaseShell* shell) override;
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;
  // Without refresh the records are only read: nothing is bound.
  using NxShellGetOperation::PostBindingCall;
  int PostBindingCall(int result, NxDatabaseShell* shell) override;

  u16 refresh;
};

class NX_EXPORT NxShellPreLoadOperation : public NxShellCollectionOperation {
 public:
  NxShellPreLoadOperation(NxErrorBehavior behaviour, _NxExecutableCollection* refs,
                          const NxLockSpec* lock, const NxWatchSpec* watch,
                          const NxString* accessPattern, u16 forced);
  ~NxShellPreLoadOperation() override;
  NxShellPreLoadOperation& operator=(const NxShellPreLoadOperation&) = delete;

  // A copy shares the collection, the specifications and the pattern and
  // makes its own buffer collection.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return WithBehaviour(NxOP_PRELOAD); }
  const char* OpName() override { return "PreLoad"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int PreCall(NxDatabaseShell* shell) override;
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxPCBufCollection* buffers;  // owned
  u16 force;
  const NxString* pattern;  // not owned

 protected:
  NxShellPreLoadOperation(const NxShellPreLoadOperation& other);
};

NX_EXPORT int Factory_NxRefreshOperation(u32 opCode, NxServerAdminShell* serverShell,
                                         NxDatabaseShell* dbShell, NxJobAdapter& in,
                                         NxJobAdapter& out, NxShellOperation** pp);
NX_EXPORT int Factory_NxFailoverRefreshOperation(u32 opCode, NxServerAdminShell* serverShell,
                                                 NxDatabaseShell* dbShell, NxJobAdapter& in,
                                                 NxJobAdapter& out, NxShellOperation** pp);
NX_EXPORT int Factory_NxPreLoadOperation(u32 opCode, NxServerAdminShell* serverShell,
                                         NxDatabaseShell* dbShell, NxJobAdapter& in,
                                         NxJobAdapter& out, NxShellOperation** pp);

#endif  // NX_NXCORE_INC_NXFETCHOPS_H_

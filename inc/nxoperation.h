// Operations on collections: one request (lock, watch, unlock, unset
// watch, refresh, fail-over refresh, pre-load, delete, concurrent delete,
// index member, unindex member) applied
// to every object of an executable collection in one call. For each
// in-memory object the operation runs the object's Pre hook, hands the
// whole collection to the database shell as one shell operation, then
// runs the Post hooks; every element carries its object's result.
//
// Error behaviour: NxGO_ON goes on after a failing Pre hook; any other
// value stops there (the later elements are not executed). All-or-nothing
// is refused with ERR_NX_ROLLBACK_NOT_POSSIBLE by the operations that
// cannot undo their work (unlock, unset watch, refresh, fail-over
// refresh).
//
// The application builds and destroys the operations; an operation may be
// applied to any number of collections, one at a time.
#ifndef NX_INC_NXOPERATION_H_
#define NX_INC_NXOPERATION_H_

#include "inc/nxexecoll.h"
#include "inc/nxexport.h"
#include "inc/nxlock.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxParameterSet;
class NxRef;
class NxSeal;
class NxString;
class _NxVerifySealOperation;

// Keeps its own copies of the specifications; null stays null and the
// no-specification marker stays the marker. A failed copy is the
// construction error ERR_NX_MEMORY.
class NX_EXPORT NxLockWatchBaseOperation : public NxOperation {
 public:
  NxLockWatchBaseOperation(const NxLockSpec* lock, const NxWatchSpec* watch,
                           NxErrorBehavior behaviour);
  ~NxLockWatchBaseOperation() override;

  const NxLockSpec* GetLockSpec() const { return lock_; }
  const NxWatchSpec* GetWatchSpec() const { return watch_; }

 private:
  const NxLockSpec* lock_;    // owned unless null or the marker
  const NxWatchSpec* watch_;  // owned unless null or the marker
};

class NX_EXPORT NxDepthLockWatchBaseOperation : public NxLockWatchBaseOperation {
 public:
  NxDepthLockWatchBaseOperation(NxDepthMode depth, const NxLockSpec* lock,
                                const NxWatchSpec* watch, NxErrorBehavior behaviour)
      : NxLockWatchBaseOperation(lock, watch, behaviour), depth_(depth) {}

  NxDepthMode GetDepthMode() const { return depth_; }

 private:
  NxDepthMode depth_;
};

// The member path and its parameters are not owned.
class NX_EXPORT NxIndexMemberBaseOperation : public NxOperation {
 public:
  NxIndexMemberBaseOperation(const NxString* member, const NxParameterSet* params,
                             NxErrorBehavior behaviour)
      : NxOperation(behaviour), member_(member), params_(params) {}

  const NxString* GetString() const { return member_; }
  const NxParameterSet* GetParameterList() const { return params_; }

 private:
  const NxString* member_;
  const NxParameterSet* params_;
};

class NX_EXPORT NxLockOperation : public NxLockWatchBaseOperation {
 public:
  NxLockOperation(const NxLockSpec* lock, const NxWatchSpec* watch,
                  NxErrorBehavior behaviour = NxGO_ON)
      : NxLockWatchBaseOperation(lock, watch, behaviour) {}
  int Execute(NxExecutableCollection* collection) override;
  int PreCall(NxObject* object, void** context) override;
  void PostCall(NxObject* object, int code, void* context) override;
};

class NX_EXPORT NxWatchOperation : public NxLockOperation {
 public:
  NxWatchOperation(const NxLockSpec* lock, const NxWatchSpec* watch,
                   NxErrorBehavior behaviour = NxGO_ON)
      : NxLockOperation(lock, watch, behaviour) {}
  int PreCall(NxObject* object, void** context) override;
  void PostCall(NxObject* object, int code, void* context) override;
};

// All-or-nothing gives ERR_NX_ROLLBACK_NOT_POSSIBLE.
class NX_EXPORT NxUnlockOperation : public NxLockWatchBaseOperation {
 public:
  NxUnlockOperation(const NxLockSpec* lock, const NxWatchSpec* watch,
                    NxErrorBehavior behaviour = NxGO_ON)
      : NxLockWatchBaseOperation(lock, watch, behaviour) {}
  int Execute(NxExecutableCollection* collection) override;
  int PreCall(NxObject* object, void** context) override;
  void PostCall(NxObject* object, int code, void* context) override;
};

class NX_EXPORT NxUnsetWatchOperation : public NxUnlockOperation {
 public:
  NxUnsetWatchOperation(const NxLockSpec* lock, const NxWatchSpec* watch,
                        NxErrorBehavior behaviour = NxGO_ON)
      : NxUnlockOperation(lock, watch, behaviour) {}
  int PreCall(NxObject* object, void** context) override;
  void PostCall(NxObject* object, int code, void* context) override;
};

// Reads the records of the objects in memory again and binds them to the
// same objects; an element without an object in memory gets
// ERR_NX_POINTER_REQUIRED. All-or-nothing gives
// ERR_NX_ROLLBACK_NOT_POSSIBLE.
class NX_EXPORT NxRefreshOperation : public NxLockWatchBaseOperation {
 public:
  NxRefreshOperation(const NxLockSpec* lock, const NxWatchSpec* watch,
                     NxErrorBehavior behaviour = NxGO_ON)
      : NxLockWatchBaseOperation(lock, watch, behaviour) {}
  int Execute(NxExecutableCollection* collection) override;
  int PreCall(NxObject* object, void** context) override;
  void PostCall(NxObject* object, int code, void* context) override;
};

// The refresh after a switch to a standby server: an object deleted
// meanwhile is skipped (WRN_NX_SKIP_THIS) when the objects are bound
// again, else it is ERR_NX_ALREADY_DELETED. With keepAlive each object is
// remembered around the call and forgotten with both specifications
// afterwards. All-or-nothing gives ERR_NX_ROLLBACK_NOT_POSSIBLE.
class NX_EXPORT NxFailoverRefreshOperation : public NxLockWatchBaseOperation {
 public:
  NxFailoverRefreshOperation(const NxLockSpec* lock, const NxWatchSpec* watch,
                             NxErrorBehavior behaviour = NxGO_ON, unsigned short keepAlive = 0)
      : NxLockWatchBaseOperation(lock, watch, behaviour), keepAlive_(keepAlive) {}
  int Execute(NxExecutableCollection* collection) override;
  int PreCall(NxObject* object, void** context) override;
  void PostCall(NxObject* object, int code, void* context) override;

  unsigned short GetKeepAlive() const { return keepAlive_; }

 private:
  unsigned short keepAlive_;
};

// Reads the records of the collection into its transaction ahead of use,
// along the access pattern named (none when null or empty; not owned);
// force also takes the lock with the read. No hooks run.
class NX_EXPORT NxPreLoadOperation : public NxLockWatchBaseOperation {
 public:
  NxPreLoadOperation(const NxLockSpec* lock, const NxWatchSpec* watch,
                     NxErrorBehavior behaviour = NxGO_ON, const NxString* accessPattern = nullptr,
                     unsigned short force = 0)
      : NxLockWatchBaseOperation(lock, watch, behaviour), pattern_(accessPattern), force_(force) {}
  int Execute(NxExecutableCollection* collection) override;

  const NxString* GetAccessPattern() const { return pattern_; }
  unsigned short GetForce() const { return force_; }

 private:
  const NxString* pattern_;
  unsigned short force_;
};

class NX_EXPORT NxDeleteOperation : public NxDepthLockWatchBaseOperation {
 public:
  NxDeleteOperation(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                    NxErrorBehavior behaviour = NxGO_ON)
      : NxDepthLockWatchBaseOperation(depth, lock, watch, behaviour) {}
  int Execute(NxExecutableCollection* collection) override;
  int PreCall(NxObject* object, void** context) override;
  void PostCall(NxObject* object, int code, void* context) override;
};

// Deletes in committed portions while other users keep working; the
// base's event receiver is told the start, the progress and the end. The
// parameter set is not owned.
class NX_EXPORT NxConcurrentDeleteOperation : public NxDeleteOperation {
 public:
  NxConcurrentDeleteOperation(NxDepthMode depth, const NxLockSpec* lock,
                              const NxWatchSpec* watch, NxErrorBehavior behaviour,
                              NxParameterSet* params)
      : NxDeleteOperation(depth, lock, watch, behaviour), params_(params) {}
  int Execute(NxExecutableCollection* collection) override;

  NxParameterSet* GetParameterSet() const { return params_; }

 private:
  NxParameterSet* params_;
};

// Execute answers ERR_NX_NOT_IMPL until the shell's index-member
// operations exist.
class NX_EXPORT NxIndexMemberOperation : public NxIndexMemberBaseOperation {
 public:
  NxIndexMemberOperation(const NxString* member, const NxParameterSet* params,
                         NxErrorBehavior behaviour = NxGO_ON)
      : NxIndexMemberBaseOperation(member, params, behaviour) {}
  int Execute(NxExecutableCollection* collection) override;
  int PreCall(NxObject* object, void** context) override;
  void PostCall(NxObject* object, int code, void* context) override;
};

class NX_EXPORT NxUnIndexMemberOperation : public NxIndexMemberBaseOperation {
 public:
  NxUnIndexMemberOperation(const NxString* member, const NxParameterSet* params,
                           NxErrorBehavior behaviour = NxGO_ON)
      : NxIndexMemberBaseOperation(member, params, behaviour) {}
  int Execute(NxExecutableCollection* collection) override;
  int PreCall(NxObject* object, void** context) override;
  void PostCall(NxObject* object, int code, void* context) override;
};

// Checks for a list of objects that their stored seals are still the ones
// expected, optionally locking them; one result per entry. Applied to a
// base, not to a collection. The lock specifications are copied; null and
// the no-specification marker both give none.
class NX_EXPORT NxVerifySealOperation : public NxOperation {
 public:
  NxVerifySealOperation(unsigned int expected, const NxLockSpec* firstLockSpec,
                        const NxLockSpec* secondLockSpec);
  ~NxVerifySealOperation() override;

  // Flags 0x1, 0x2 and 0x4; 0x1 with 0x2, or 0x2 with 0x4, give
  // ERR_NX_ILLEGAL_PARAMETER.
  int Add(const NxRef& ref, const NxSeal& seal, unsigned short flags);
  unsigned int GetNum() const;
  // ERR_NX_RANGE past the end.
  int GetEntry(unsigned int index, NxRef& ref, NxSeal& seal, unsigned short& flags) const;
  // ERR_NX_ILLEGAL_PARAMETER for null; else runs on the base's shell.
  int Execute(NxBase* base);
  // Only without a collection: ERR_NX_ILLEGAL_PARAMETER for one,
  // ERR_NX_NOT_ASSIGNED without a base, ERR_NX_NOT_OPENED for a base not
  // open; 0 without entries or without a shell.
  int Execute(NxExecutableCollection* collection) override;
  // ERR_NX_NOT_EXECUTED before a run, ERR_NX_RANGE past the end.
  int GetResult(unsigned int index, int& code) const;

 private:
  _NxVerifySealOperation* internal_;  // owned
};

#endif  // NX_INC_NXOPERATION_H_

// Executable collections: ordered lists of object references (by id, by
// in-memory object, by on-demand reference) bound to one base and one
// transaction, on which an operation (NxOperation) runs as a unit. Every
// element carries the result code of the last operation for its object;
// an iterator reads the elements and filters them by code.
//
// The public handles hold one pointer each to their internal counterpart,
// which owns the data. Destroying a handle destroys its internal object;
// destroying the internal object first (as the server side does) clears
// the handle's pointer and destroys the handle.
//
// Not thread-safe: a collection belongs to one transaction and one thread
// at a time; Apply makes its transaction current for the calling thread.
#ifndef NX_INC_NXEXECOLL_H_
#define NX_INC_NXEXECOLL_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxCallResult;
class NxExecutableCollection;
class NxObject;
class NxObjectSet;
class NxOnDemand;
class NxRef;
class NxTransaction;
class _NxExecutableCollectionIterator;
class _NxIndexedExecutableCollection;
class _NxReference;

// What a collection operation does after a failed entry: go on (0) or
// undo everything (1, carried in bit 28 of a shell operation's op code).
enum NxErrorBehavior : int { NxGO_ON = 0, NxALL_OR_NOTHING = 1 };

// A collection operation stopped at a failing element (its warning form is
// WRN_NX_APPLY).
#ifndef ERR_NX_APPLY
#define ERR_NX_APPLY (-4102)
#endif

// The application's handle of one element of a collection. Owns the
// internal reference it is bound to; cannot be copied.
class NX_EXPORT NxReference {
 public:
  explicit NxReference(_NxReference* internal);
  // Tells the internal reference to forget this handle and destroys it.
  ~NxReference();
  NxReference(const NxReference&) = delete;
  NxReference& operator=(const NxReference&) = delete;

  // The target's answers; 0 (null) without a target.
  unsigned short IsNxRef() const;
  unsigned short IsNxObjectPtr() const;
  unsigned short IsNxOnDemandPtr() const;
  // The target fills the reference; ERR_NX_MEMORY without a target.
  int GetNxRef(NxRef& ref) const;
  NxObject* GetNxObjectPtr() const;
  NxOnDemand* GetNxOnDemandPtr() const;
  // Forgets the internal reference without destroying it (it is being
  // destroyed itself).
  void ClearInternalObj() { internal_ = nullptr; }
  _NxReference* GetInternalObj() const { return internal_; }

 private:
  _NxReference* internal_;
};

// An operation on every object of a collection. The family of concrete
// operations (lock, watch, delete, ...) overrides Execute, PreCall and
// PostCall; the pre- and post-call walks run the objects' hooks around
// the shell operation.
class NX_EXPORT NxOperation {
 public:
  explicit NxOperation(NxErrorBehavior behaviour);
  virtual ~NxOperation();
  NxOperation(const NxOperation&) = delete;
  NxOperation& operator=(const NxOperation&) = delete;

  virtual unsigned int GetErrorBehavior() const;
  // Runs the operation on the collection after Apply reset its elements,
  // checked their resources and made its transaction current.
  virtual int Execute(NxExecutableCollection* collection) = 0;
  // The hooks of every in-memory object before and after the shell
  // operation. The pre-calls answer 0, WRN_NX_APPLY (a hook failed, the
  // rest ran) or ERR_NX_APPLY (a hook failed and the behaviour stops: the
  // later elements are ERR_NX_NOT_EXECUTED); the post-calls answer the
  // result they were given.
  virtual int ExecutePreCalls(NxExecutableCollection* collection);
  virtual int ExecutePostCalls(NxExecutableCollection* collection, int result);
  // One object's hooks: 0, and nothing.
  virtual int PreCall(NxObject* object, void** context);
  virtual void PostCall(NxObject* object, int code, void* context);

  int GetCtrErr() const { return ctrErr_; }
  // ERR_NX_ILLEGAL_PARAMETER for null; else the collection's construction
  // error, else the operation's.
  int ExecuteCheckParameter(NxExecutableCollection* collection) const;

 protected:
  int ctrErr_ = 0;

 private:
  unsigned int behaviour_;
};

class NX_EXPORT NxExecutableCollection {
 public:
  // Binds to the transaction (the base's current one for null) as the
  // root's transaction behaviour allows; a refusal is the construction
  // error that every operation answers.
  NxExecutableCollection(NxBase* base, NxTransaction* transaction);
  // Wraps an internal collection made elsewhere (its GetAPIObj).
  explicit NxExecutableCollection(_NxIndexedExecutableCollection* internal);
  ~NxExecutableCollection();
  NxExecutableCollection(const NxExecutableCollection&) = delete;
  NxExecutableCollection& operator=(const NxExecutableCollection&) = delete;

  unsigned int GetNum() const;
  int GetCtrErr() const;
  unsigned short IsEmpty() const;
  unsigned short IsElement(NxOnDemand* ref) const;
  unsigned short IsElement(NxObject* object) const;

  int Add(const NxRef& ref);
  int Add(NxOnDemand* ref);
  int Add(NxObject* object);
  // WRN_NX_EMPTY_COLLECTION for an empty source.
  int AddElementsOf(const NxExecutableCollection& other);
  int AddElementsOf(NxObjectSet& set);

  // ERR_NX_RANGE when no element names it.
  int Delete(NxOnDemand* ref);
  int Delete(NxObject* object);
  int DeleteAllElements();
  int DeleteElementsOf(const NxExecutableCollection& other);
  int DeleteElementsOf(NxObjectSet& set);

  // WRN_NX_EMPTY_COLLECTION for an empty collection (nothing called),
  // else the operation's result.
  int Apply(NxOperation* operation);

  _NxIndexedExecutableCollection* GetInternalObj() const { return internal_; }
  void ClearInternalObj() { internal_ = nullptr; }

 private:
  _NxIndexedExecutableCollection* internal_;  // owned
};

class NX_EXPORT NxExecutableCollectionIterator {
 public:
  explicit NxExecutableCollectionIterator(const NxExecutableCollection& collection);
  explicit NxExecutableCollectionIterator(_NxExecutableCollectionIterator* internal);
  ~NxExecutableCollectionIterator();
  NxExecutableCollectionIterator(const NxExecutableCollectionIterator&) = delete;
  NxExecutableCollectionIterator& operator=(const NxExecutableCollectionIterator&) = delete;

  void Reset();
  void Finish();
  unsigned short IsReset() const;
  unsigned short IsFinished() const;
  // ERR_NX_RANGE at the end.
  int Advance();
  // Advances, then gives the current element's handle, its code and a
  // null call result.
  int Next(const NxReference*& ref, int& code, NxCallResult*& result);
  const NxReference* CurrentReference() const;
  int CurrentErrCode() const;
  NxCallResult* CurrentCallResult() const { return nullptr; }
  // The code filters: at least one step (the SetToFirst forms start at 0
  // and include it), then on to the next code above 0 / below 0 / other
  // than 0; skipNotExecuted passes ERR_NX_NOT_EXECUTED. ERR_NX_RANGE at
  // the end.
  int AdvanceWarning();
  int SetToFirstWarning();
  int AdvanceError(unsigned short skipNotExecuted = 0);
  int SetToFirstError(unsigned short skipNotExecuted = 0);
  int AdvanceNonZero(unsigned short skipNotExecuted = 0);
  int SetToFirstNonZero(unsigned short skipNotExecuted = 0);

  _NxExecutableCollectionIterator* GetInternalObj() const { return internal_; }
  void ClearInternalObj() { internal_ = nullptr; }

 private:
  _NxExecutableCollectionIterator* internal_;  // owned
};

#endif  // NX_INC_NXEXECOLL_H_

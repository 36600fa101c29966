// Walks a class and the classes derived from it (through the class's
// derived-class handles), applying an operation to each and taking it back
// from every class already handled when one fails, so that the class tree
// is left as it was. The two lock-and-watch handlers set and unset a class
// lock and watch in the bucket of every class of the tree.
//
// Plain objects made on the stack for one call; the object manager and the
// descriptors are borrowed for that call. Not thread-safe by themselves:
// each bucket takes its own section.
#ifndef NX_NXCORE_INC_NXDERIVEDHANDLER_H_
#define NX_NXCORE_INC_NXDERIVEDHANDLER_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBucket;
class NxLocalBucket;
class NxLockDesc;
class NxMetaClass;
class NxMgr;
class NxWatchDesc;

class NX_EXPORT NxDerivedHandler {
 public:
  NxDerivedHandler() = default;
  NxDerivedHandler(const NxDerivedHandler&) = delete;
  NxDerivedHandler& operator=(const NxDerivedHandler&) = delete;

  virtual int Handle(NxMetaClass* cls) = 0;
  virtual int UnHandle(NxMetaClass* cls) = 0;
  virtual ~NxDerivedHandler();

  // Handles the class (with withSelf) and then each derived class, depth
  // first. A failure undoes the derived classes handled before it, in
  // reverse order, and the class itself; the failure is the result. A
  // positive result of a class ends the walk and is the result.
  int CallHandler(NxMetaClass* cls, u16 withSelf);
  // Undoes the class (with withSelf) and then every derived class from the
  // last to the first; results are not reported.
  void CallUnHandler(NxMetaClass* cls, u16 withSelf);
};

// Fields shared by the two lock-and-watch handlers.
class NX_EXPORT NxDerivedLockWatchBase : public NxDerivedHandler {
 public:
  NxDerivedLockWatchBase(NxMgr* manager, NxBucket* skip, NxLockDesc* lock, NxWatchDesc* watch)
      : manager_(manager), skip_(skip), lock_(lock), watch_(watch) {}

 protected:
  // The bucket of the class, opened when needed: 0, or the error (a bucket
  // to skip counts as a result of 1 that ends the class's step).
  int BucketOf(NxMetaClass* cls, NxLocalBucket*& bucket);

  NxMgr* manager_;
  NxBucket* skip_;
  NxLockDesc* lock_;    // null: no lock
  NxWatchDesc* watch_;  // null: no watch
};

// Sets the class lock and watch in each class of the tree.
class NX_EXPORT NxDerivedLockWatchHandler : public NxDerivedLockWatchBase {
 public:
  using NxDerivedLockWatchBase::NxDerivedLockWatchBase;
  int Handle(NxMetaClass* cls) override;
  int UnHandle(NxMetaClass* cls) override;
};

// Removes the class lock and watch from each class of the tree.
class NX_EXPORT NxDerivedUnLockWatchHandler : public NxDerivedLockWatchBase {
 public:
  using NxDerivedLockWatchBase::NxDerivedLockWatchBase;
  int Handle(NxMetaClass* cls) override;
  int UnHandle(NxMetaClass* cls) override;
};

#endif  // NX_NXCORE_INC_NXDERIVEDHANDLER_H_

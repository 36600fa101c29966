// Synchronisation objects: the common base of every lock, the recursive
// critical section, and objects that carry their own lazily made section.
//
// Every live synchronisation object is linked into one process-wide chain,
// so that a thread about to end abnormally can release whatever it holds
// (ReleaseAllSynchronizationObjects).
#ifndef NX_INC_NXSYNCH_H_
#define NX_INC_NXSYNCH_H_

#include <atomic>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Base of every synchronisation object. The name is not copied: the
// caller's text must outlive the object. Construction links the object in
// at the head of the synchronisation chain, destruction unlinks it (both
// under the section "CS chain", and only while the threads context runs).
class NX_EXPORT NxSynchroObj {
 public:
  explicit NxSynchroObj(const char* name);
  virtual ~NxSynchroObj();
  // Gives up everything the calling thread holds on this object. Does
  // nothing in the base.
  virtual void ForceRelease();

  const char* GetName() const { return name; }
  // Takes the object out of the chain (objects that are parts of another
  // synchronisation object, which releases them itself).
  void RemoveFromChain();

  NxSynchroObj(const NxSynchroObj&) = delete;
  NxSynchroObj& operator=(const NxSynchroObj&) = delete;

 protected:
  const char* name;

 private:
  friend struct NxSynchroChainAccess;
  NxSynchroObj* chainNext = nullptr;      // guarded by "CS chain"
  NxSynchroObj* chainPrevious = nullptr;  // guarded by "CS chain"
  bool chained = false;              // guarded by "CS chain"
};

// A recursive critical section: its owner may enter again and must leave as
// often as it entered. In this class the operations do nothing (a section
// that stands in where locking is switched off); the factories make the
// real ones. Every section is made by a factory and owned by the caller.
class NX_EXPORT NxCritSect : public NxSynchroObj {
 public:
  explicit NxCritSect(const char* name);
  ~NxCritSect() override;
  void ForceRelease() override;
  virtual void Begin();
  virtual void Exit();
  // One line of description, cut to size bytes.
  virtual void GetInfo(char* buffer, int size);

  // A plain POSIX section.
  static NxCritSect* MakeImplementation(const char* name);
  // A plain section, or a deadlock-detecting one while the detection flag
  // is set.
  static NxCritSect* Make(const char* name);
  static NxCritSect* MakeLight(const char* name);
  // A section whose operations do nothing.
  static NxCritSect* MakeDummy(const char* name);

  u32 OwningCount() const { return owningCount.load(std::memory_order_relaxed); }
  u32 WaitCount() const { return waitCount.load(std::memory_order_relaxed); }

 protected:
  // How often the owner entered without leaving; written by the owner.
  std::atomic<u32> owningCount{0};
  // Threads currently waiting to enter.
  std::atomic<u32> waitCount{0};
};

// Scope guard: enters a section for the lifetime of the guard.
class NxCritSectGuard {
 public:
  explicit NxCritSectGuard(NxCritSect* section) : section_(section) {
    if (section_ != nullptr) section_->Begin();
  }
  ~NxCritSectGuard() {
    if (section_ != nullptr) section_->Exit();
  }
  NxCritSectGuard(const NxCritSectGuard&) = delete;
  NxCritSectGuard& operator=(const NxCritSectGuard&) = delete;

 private:
  NxCritSect* section_;
};

// The detection lock: a plain section named "DeadLockDetectionCS".
NX_EXPORT NxCritSect* NxMakeCritSectCritSect();
// Address of the process-wide deadlock-detection flag (0 or 1). Sections
// made while it is 1 detect deadlocks.
NX_EXPORT u32* NxGetDeadLockDetectionEnabled();
// Address of the process-wide pointer to the detection lock.
NX_EXPORT NxCritSect** NxGetCritSectCritSect();
// Calls ForceRelease on every chained object, head to tail, under
// "CS chain".
NX_EXPORT void ReleaseAllSynchronizationObjects();

// Base of objects that carry their own critical section, made on first use.
// Thread-safe: racing first uses install exactly one section.
class NX_EXPORT NxMTObj {
 public:
  NxMTObj() = default;
  virtual ~NxMTObj();
  // Enter the object's section, making it with MakeLight or Make first.
  // Inline: objects of the kernel are entered several times per load, and
  // once the section is made an entry is its own Begin and nothing more.
  void BeginCriticalSection() const { EnteredSection(false)->Begin(); }
  void BeginLongCriticalSection() const { EnteredSection(true)->Begin(); }
  // REQUIRES: follows a Begin on the same object by the same thread.
  void EndCriticalSection() const { __atomic_load_n(&myCS, __ATOMIC_ACQUIRE)->Exit(); }

  NxMTObj(const NxMTObj&) = delete;
  NxMTObj& operator=(const NxMTObj&) = delete;

 protected:
  // Null until first use; owned. Installed by an atomic compare-exchange.
  mutable NxCritSect* myCS = nullptr;

 private:
  NxCritSect* EnteredSection(bool isLong) const {
    NxCritSect* section = __atomic_load_n(&myCS, __ATOMIC_ACQUIRE);
    return section != nullptr ? section : Section(isLong);
  }
  // Makes and installs the section on first use; the installed one.
  NxCritSect* Section(bool isLong) const;
};

// Holds an object's section for a scope.
class NxMTObjGuard {
 public:
  explicit NxMTObjGuard(const NxMTObj* object) : object_(object) { object_->BeginCriticalSection(); }
  ~NxMTObjGuard() { object_->EndCriticalSection(); }
  NxMTObjGuard(const NxMTObjGuard&) = delete;
  NxMTObjGuard& operator=(const NxMTObjGuard&) = delete;

 private:
  const NxMTObj* object_;
};

class NxTransactionResource;

// A transaction context: an NxMTObj whose identity is its address.
class NX_EXPORT NxTransactionContext : public NxMTObj {
 public:
  virtual const void* GetID() const;
  // The kernel's transaction resource overrides this.
  virtual NxTransactionResource* cast2NxTransactionResource();
};

#endif  // NX_INC_NXSYNCH_H_

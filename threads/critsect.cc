// Synchronisation objects: the chain of every live object, the plain and
// POSIX critical sections, their factories, and NxMTObj.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "inc/nxinterlocked.h"
#include "inc/nxsynch.h"
#include "sys/nxsolethread.h"
#include "threads/dld_critsect.h"
#include "threads/posix_critsect.h"
#include "threads/report.h"
#include "threads/threads_state.h"

// The race detector learns of the lock word as a mutex, so that it orders
// the owners' accesses. An entry that finds the section free is told as a
// successful try and one that must wait as a lock, as the process mutex's
// try and lock were: lock orders are checked where a thread waits.
#if defined(__SANITIZE_THREAD__)
#define NX_SECTION_RACE_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NX_SECTION_RACE_HOOKS 1
#endif
#endif
#ifdef NX_SECTION_RACE_HOOKS
#include <sanitizer/tsan_interface.h>
#define NX_SECTION_CREATED(w) __tsan_mutex_create(w, 0)
#define NX_SECTION_DESTROYED(w) __tsan_mutex_destroy(w, 0)
#define NX_SECTION_BEFORE_TRY(w) __tsan_mutex_pre_lock(w, __tsan_mutex_try_lock)
#define NX_SECTION_TRIED(w, taken)                                                      \
  __tsan_mutex_post_lock(w, (taken) ? __tsan_mutex_try_lock                            \
                                    : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, \
                         0)
#define NX_SECTION_BEFORE_LOCK(w) __tsan_mutex_pre_lock(w, 0)
#define NX_SECTION_LOCKED(w) __tsan_mutex_post_lock(w, 0, 0)
#define NX_SECTION_BEFORE_UNLOCK(w) __tsan_mutex_pre_unlock(w, 0)
#define NX_SECTION_UNLOCKED(w) __tsan_mutex_post_unlock(w, 0)
#else
#define NX_SECTION_CREATED(w) ((void)(w))
#define NX_SECTION_DESTROYED(w) ((void)(w))
#define NX_SECTION_BEFORE_TRY(w) ((void)(w))
#define NX_SECTION_TRIED(w, taken) ((void)(w), (void)(taken))
#define NX_SECTION_BEFORE_LOCK(w) ((void)(w))
#define NX_SECTION_LOCKED(w) ((void)(w))
#define NX_SECTION_BEFORE_UNLOCK(w) ((void)(w))
#define NX_SECTION_UNLOCKED(w) ((void)(w))
#endif

using nxthreads::State;

// Grants the chain functions access to the links.
struct NxSynchroChainAccess {
  static void Link(NxSynchroObj* object) {
    NxCritSect* lock = State().chainLock.load(std::memory_order_acquire);
    if (lock == nullptr || State().chainSuppressed.load(std::memory_order_acquire)) return;
    NxCritSectGuard guard(lock);
    NxSynchroObj*& head = State().chainHead;
    object->chainNext = head;
    object->chainPrevious = nullptr;
    if (head != nullptr) head->chainPrevious = object;
    head = object;
    object->chained = true;
  }

  static void Unlink(NxSynchroObj* object) {
    NxCritSect* lock = State().chainLock.load(std::memory_order_acquire);
    if (lock == nullptr || State().chainSuppressed.load(std::memory_order_acquire)) return;
    NxCritSectGuard guard(lock);
    if (!object->chained) return;
    if (object->chainPrevious != nullptr) {
      object->chainPrevious->chainNext = object->chainNext;
    } else {
      State().chainHead = object->chainNext;
    }
    if (object->chainNext != nullptr) object->chainNext->chainPrevious = object->chainPrevious;
    object->chainNext = object->chainPrevious = nullptr;
    object->chained = false;
  }

  static void ReleaseAll() {
    NxCritSect* lock = State().chainLock.load(std::memory_order_acquire);
    if (lock == nullptr) return;
    NxCritSectGuard guard(lock);
    for (NxSynchroObj* o = State().chainHead; o != nullptr; o = o->chainNext) o->ForceRelease();
  }
};

NxSynchroObj::NxSynchroObj(const char* objectName) : name(objectName) { NxSynchroChainAccess::Link(this); }

NxSynchroObj::~NxSynchroObj() { NxSynchroChainAccess::Unlink(this); }

void NxSynchroObj::ForceRelease() {}

void NxSynchroObj::RemoveFromChain() { NxSynchroChainAccess::Unlink(this); }

void ReleaseAllSynchronizationObjects() { NxSynchroChainAccess::ReleaseAll(); }

// The plain section: stands in where locking is switched off.
NxCritSect::NxCritSect(const char* sectionName) : NxSynchroObj(sectionName) {}
NxCritSect::~NxCritSect() = default;
void NxCritSect::ForceRelease() {}
void NxCritSect::Begin() {}
void NxCritSect::Exit() {}

void NxCritSect::GetInfo(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  std::snprintf(buffer, static_cast<size_t>(size), "%s: owning count: %ul; wait count: %ul", name,
                OwningCount(), WaitCount());
}

NxCritSect* NxCritSect::MakeImplementation(const char* name) { return new PosixCritSect(name); }

NxCritSect* NxCritSect::Make(const char* name) {
  if (nxthreads::DetectionEnabled()) return new NxDLDCritSect(name, new PosixCritSect(name));
  return new PosixCritSect(name);
}

NxCritSect* NxCritSect::MakeLight(const char* name) { return Make(name); }

NxCritSect* NxCritSect::MakeDummy(const char* name) { return new NxCritSect(name); }

NxCritSect* NxMakeCritSectCritSect() { return new PosixCritSect("DeadLockDetectionCS"); }

u32* NxGetDeadLockDetectionEnabled() { return &State().detectionEnabled; }

NxCritSect** NxGetCritSectCritSect() { return &State().detectionLock; }

// PosixCritSect.

namespace {

// The calling thread's id for the owner word: the address of a byte of its
// own, unique among live threads and read without a call (asking the C
// library for the thread is a call on every entry).
thread_local char t_ownerMark __attribute__((tls_model("initial-exec")));

uintptr_t CallerId() { return reinterpret_cast<uintptr_t>(&t_ownerMark); }

}  // namespace

bool PosixCritSect::IsOwnedByCaller() const {
  return owner.load(std::memory_order_relaxed) == CallerId();
}

PosixCritSect::PosixCritSect(const char* sectionName) : NxCritSect(sectionName) {
  NX_SECTION_CREATED(&lock);
}

PosixCritSect::~PosixCritSect() { NX_SECTION_DESTROYED(&lock); }

// The owning count is written only by the owner (the lock orders one
// owner's writes before the next one's), so it needs no atomic
// read-modify-write; only a thread that must wait shows in the wait count.
// Sections are entered and left many times per storage commit: each
// locked instruction saved here shows in every commit's cost, and while
// the process runs one thread the word is taken and given back without
// any (sys/nxsolethread.h).
void PosixCritSect::Begin() {
  const uintptr_t self = CallerId();
  if (owner.load(std::memory_order_relaxed) == self) {
    owningCount.store(owningCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  NX_SECTION_BEFORE_TRY(&lock);
  u32 seen = kFree;
  bool taken;
  if (NxSoleThread()) {
    // No other thread takes the word between the load and the store.
    seen = lock.load(std::memory_order_relaxed);
    taken = seen == kFree;
    if (taken) lock.store(kTaken, std::memory_order_relaxed);
  } else {
    taken = lock.compare_exchange_strong(seen, kTaken, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  NX_SECTION_TRIED(&lock, taken);
  if (!taken) [[unlikely]] {
    EnterContended(self, seen);
    return;
  }
  TakeOwnership(self);
}

// Out of line, so that the uncontended entry above saves no registers for
// the wait it does not do.
void PosixCritSect::EnterContended(uintptr_t self, u32 seen) {
  NX_SECTION_BEFORE_LOCK(&lock);
  LockContended(seen);
  NX_SECTION_LOCKED(&lock);
  TakeOwnership(self);
}

namespace {

// A waiter sleeps in the kernel at once, while the word still says
// waited. The library's atomic wait first spins and yields the processor
// a dozen times: on a section that committing threads contend for, each
// yield was a context switch, a third of all of them. The word is the
// atomic's own storage.
static_assert(sizeof(std::atomic<u32>) == sizeof(u32), "the lock word is a plain 32-bit word");

void SleepWhileWaited(std::atomic<u32>& word, u32 waited) {
  (void)syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAIT_PRIVATE, waited, nullptr, nullptr, 0);
}

void WakeOne(std::atomic<u32>& word) {
  (void)syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// A thread that found the lock taken marks it waited and sleeps until it
// takes it itself; marking it waited again on taking keeps a release from
// missing another sleeper. A sleep that ends early (a signal, a word that
// changed before the sleep) only looks again.
void PosixCritSect::LockContended(u32 seen) {
  waitCount.fetch_add(1, std::memory_order_relaxed);
  if (seen != kWaited) seen = lock.exchange(kWaited, std::memory_order_acquire);
  while (seen != kFree) {
    SleepWhileWaited(lock, kWaited);
    seen = lock.exchange(kWaited, std::memory_order_acquire);
  }
  waitCount.fetch_sub(1, std::memory_order_relaxed);
}

void PosixCritSect::Exit() {
  // Leaving a section one does not hold is a caller error, not checked.
  const u32 count = owningCount.load(std::memory_order_relaxed);
  owningCount.store(count - 1, std::memory_order_relaxed);
  if (count == 1) {
    owner.store(0, std::memory_order_relaxed);
    NX_SECTION_BEFORE_UNLOCK(&lock);
    // Alone, the word can only say waited if a thread that marked it is
    // gone since: it is given back the atomic way then, as with others.
    if (NxSoleThread() && lock.load(std::memory_order_relaxed) == kTaken) {
      lock.store(kFree, std::memory_order_relaxed);
    } else if (lock.exchange(kFree, std::memory_order_release) == kWaited) {
      WakeOne(lock);
    }
    NX_SECTION_UNLOCKED(&lock);
  }
}

void PosixCritSect::ForceRelease() {
  while (IsOwnedByCaller() && OwningCount() > 0) Exit();
}

void PosixCritSect::GetInfo(char* buffer, int size) { NxCritSect::GetInfo(buffer, size); }

// NxMTObj.

NxMTObj::~NxMTObj() { delete myCS; }

NxCritSect* NxMTObj::Section(bool isLong) const {
  NxCritSect* section = __atomic_load_n(&myCS, __ATOMIC_ACQUIRE);
  if (section != nullptr) return section;
  NxCritSect* made = isLong ? NxCritSect::Make("?") : NxCritSect::MakeLight("?");
  // Installed against null whether or not the threads context runs: the
  // storage library is used from several threads without it, and a plain
  // store there would let two racing first uses each enter a section of
  // their own, the loser's leave then landing on the winner's section.
  void* previous = nullptr;
  NxInterlocked* atomics = GetNxInterlocked();
  if (atomics != nullptr) {
    previous = atomics->CompareExchange(reinterpret_cast<void**>(&myCS), made, nullptr);
  } else {
    NxCritSect* expected = nullptr;
    if (!__atomic_compare_exchange_n(&myCS, &expected, made, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
      previous = expected;
    }
  }
  if (previous != nullptr) {
    delete made;
    section = static_cast<NxCritSect*>(previous);
  } else {
    section = made;
  }
  NX_THREADS_ASSERT(section != nullptr, "(this->myCS != 0)");
  return section;
}

const void* NxTransactionContext::GetID() const { return this; }

NxTransactionResource* NxTransactionContext::cast2NxTransactionResource() { return nullptr; }

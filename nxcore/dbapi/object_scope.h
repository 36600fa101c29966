// Scopes shared by the object interface (objects, references): making the
// transaction an object or reference is bound to the calling thread's
// current one for the length of a call, and the numbered sections keyed by
// an object's or a reference's address.
//
// Scopes live on the caller's stack; they are not shared between threads.
#ifndef NX_NXCORE_DBAPI_OBJECT_SCOPE_H_
#define NX_NXCORE_DBAPI_OBJECT_SCOPE_H_

#include <optional>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxobject.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxcheckers.h"
#include "sys/nxplatform.h"

class NxLockSpec;
class NxTransaction;
class NxTransactionResource;

namespace nxdbapi {

// Makes `transaction` current when it is not the base's current one, and
// puts the previous one back when the scope ends, whatever path it leaves
// by. Switching is allowed only under the behaviour by object: otherwise
// `rc` is ERR_NX_TRANSACTION_NOT_CURRENT and nothing changed.
class CurrentTransactionScope {
 public:
  CurrentTransactionScope(NxBase* base, NxTransaction* transaction);
  CurrentTransactionScope(const CurrentTransactionScope&) = delete;
  CurrentTransactionScope& operator=(const CurrentTransactionScope&) = delete;

  int rc = 0;

 private:
  std::optional<NxChangeCurrentTransaction> change_;
};

// The transaction resource a load builds its object for, from the start
// of the description's Make to its end: the object's constructor binds the
// object to it when the object is of the scope's base, instead of asking
// for the base's current resource again. Scopes nest; each names the
// resource of one base on the calling thread.
class ObjectMakingScope {
 public:
  ObjectMakingScope(const NxBase* base, NxTransactionResource* resource);
  ~ObjectMakingScope();
  ObjectMakingScope(const ObjectMakingScope&) = delete;
  ObjectMakingScope& operator=(const ObjectMakingScope&) = delete;

  // The resource of the innermost scope when that scope is of `base`, else
  // null.
  static NxTransactionResource* ResourceFor(const NxBase* base);

 private:
  const NxBase* base_;
  NxTransactionResource* resource_;
  const ObjectMakingScope* outer_;
};

// Section `number` of the root's thread manager keyed by an address (the
// object's section 12, the reference's section 10). Nothing before start-up.
class KeyedSection {
 public:
  KeyedSection(u32 number, const void* key, const char* name);
  ~KeyedSection() { Leave(); }
  KeyedSection(const KeyedSection&) = delete;
  KeyedSection& operator=(const KeyedSection&) = delete;
  // Leaves early; the destructor then does nothing.
  void Leave();

 private:
  NxThreadMgr* tm_;
  u32 number_;
  unsigned long long key_;
  const char* name_;
};

// What a release of an object (its last Forget, its destructor's drop)
// reads of its database is freed by a close: the transaction resource, the
// registry, the administration. A release counts itself under way in its
// base while it reads them; a close marks its base before it takes the
// writer lock and waits until none is under way, so each release either
// ends before the close frees anything or finds the mark. One that finds
// it takes the base's reader lock instead, which waits for the close, and
// then finds the object bound no more, as a release after a close on one
// thread does. The closing thread's own releases go on as they did.
//
// The binding is read after the constructor, and again after a TakeReader
// that answered true. Lives on the caller's stack.
class ReleaseGuard {
 public:
  // Counts the release in `base`'s record (nothing for a null base).
  ReleaseGuard(const NxBase* base, const char* name) : base_(base), name_(name) {
    NxBaseImpl* impl = base != nullptr ? base->GetBaseImpl() : nullptr;
    if (impl == nullptr) return;
    impl->releasesUnderWay.fetch_add(1, std::memory_order_seq_cst);
    counted_ = impl;
    if (impl->closingThread.load(std::memory_order_seq_cst) != nullptr) WaitIfClosedElsewhere();
  }
  ~ReleaseGuard() {
    manager_.reset();
    Uncount();
  }
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;

  // Takes the reader lock when not held yet, the release then no longer
  // counted. True when it took it: what was read before may have changed.
  // Nothing for a null base. REQUIRES: the manager's section not entered.
  bool TakeReader();
  // Enters the base's "NxMgr::CS" for the guard's life (after the reader
  // lock, when that is taken).
  void EnterManagerSection() {
    if (base_ != nullptr && !manager_.has_value()) manager_.emplace("NxMgr::CS", NxCS_NX_MGR, base_);
  }

 private:
  // Takes the reader lock when the mark is another thread's.
  void WaitIfClosedElsewhere();
  void Uncount() {
    if (counted_ != nullptr) counted_->releasesUnderWay.fetch_sub(1, std::memory_order_release);
    counted_ = nullptr;
  }

  const NxBase* base_;
  const char* name_;
  NxBaseImpl* counted_ = nullptr;  // the base's record counting this release
  std::optional<MTXChecker> reader_;   // left after the section
  std::optional<CSChecker> manager_;
};

// Marks `base` closed by the calling thread for the scope's life and waits
// until no release of its objects counted before the mark is under way
// (see ReleaseGuard); nothing at concurrency levels where the base's
// reader/writer lock does nothing. REQUIRES: the caller holds none of the
// base's locks or sections, which such a release may wait for.
class ClosingMark {
 public:
  explicit ClosingMark(const NxBase* base);
  ~ClosingMark();
  ClosingMark(const ClosingMark&) = delete;
  ClosingMark& operator=(const ClosingMark&) = delete;

 private:
  NxBaseImpl* impl_;
  const void* previous_ = nullptr;
};

// The hook contract of an object's public operations: Pre hook, inner
// step, Post hook. WRN_NX_SKIP_THIS from the Pre hook skips the step and
// the Post hook (answering `skipped`); a negative Pre result is the result;
// otherwise the inner result wins when it is negative or the Pre hook
// answered 0, and a positive Pre result stays the result.
template <class Pre, class Inner, class Post>
int RunHooked(Pre pre, Inner inner, Post post, int skipped = 0) {
  void* user = nullptr;
  const int r = pre(&user);
  if (r == WRN_NX_SKIP_THIS) return skipped;
  if (r < 0) return r;
  const int s = inner();
  int result = (s < 0 || r == 0) ? s : r;
  post(result, user);
  if (result == WRN_NX_SKIP_THIS) result = 0;
  return result;
}

// The meta type cache of objects and references: the cached handle when
// it describes `id`'s class (the sentinel of a failed resolution stays),
// else null; a handle resolved through the base's dictionary, or the
// sentinel when that fails; and what a handle describes (nothing for the
// sentinel).
NxMetaTypeHandle* CachedHandle(NxMetaTypeHandle* cached, const NxClassIdentifier& id);
NxMetaTypeHandle* ResolveHandle(NxBase* base, const NxClassIdentifier& id);
NxMetaType* MetaTypeOf(NxMetaTypeHandle* handle);
NxClassId ClassIdOf(NxMetaTypeHandle* handle);

// Whether a binding to `transaction` (null: the current one) fits the
// root's transaction behaviour: by base neither a transaction nor a
// current one, by thread a current one, by object a transaction argument
// and no current one.
bool FitsBehaviour(const NxTransaction* transaction);

// A lock or watch argument that asks for something: neither absent nor the
// explicit none.
inline bool InEffect(const NxLockSpec* lock) {
  return lock != nullptr && lock != NxNIL_LOCKSPEC;
}
inline bool InEffect(const NxWatchSpec* watch) {
  return watch != nullptr && watch != NxNIL_WATCHSPEC;
}

}  // namespace nxdbapi

#endif  // NX_NXCORE_DBAPI_OBJECT_SCOPE_H_

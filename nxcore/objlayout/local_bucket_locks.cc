// The local bucket's class-level locks and watches: locks and watches on
// the class as a whole, the per-transaction counts of object locks that a
// class lock is tested against, the class tree walk that sets and unsets
// them for a class and its derived classes, and the notification of the
// class watches.
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxmodetexts.h"
#include "inc/nxnote.h"
#include "inc/nxobjdesc.h"
#include "inc/nxsmpio.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxderivedhandler.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/objlayout/local_bucket_internal.h"

namespace {

// The lock modes a client object lock counts, by their index.
int ModeIndex(u16 mode) {
  // Modes without a counter become -1, which keeps AddLock and DelLock inside the counters array.
  const int index = NxLockMode2Index(mode);
  return index >= 0 && index < NxNUMLOCKMODES ? index : -1;
}

// "traceObjectActions" of the section "debug": the watch modes whose
// events are traced to the console. Read once per process; kMaskUnread
// until then.
constexpr u32 kMaskUnread = 0x10000;
// The unread mark lies just above the 16 bits a stored mask can have, so no configured value can
// be mistaken for it.
std::atomic<u32> traceMask{kMaskUnread};

u16 TraceMask() {
  // Threads that meet here at the start may each read the configuration. The mask is one word and
  // announces no other data, so relaxed order is enough.
  u32 mask = traceMask.load(std::memory_order_relaxed);
  if (mask != kMaskUnread) return static_cast<u16>(mask);
  int value = 0;
  NxConfig* config = DefaultConfig();
  if (config != nullptr) {
    const std::string path[] = {"debug", ""};
    (void)config->Get(std::string("traceObjectActions"), value, path);  // absent: 0
  }
  // Only the low 16 bits count: 0x12345 is kept as 0x2345.
  mask = value > 0 ? static_cast<u32>(value) & 0xFFFFu : 0;  // negative: nothing traced
  traceMask.store(mask, std::memory_order_relaxed);
  return static_cast<u16>(mask);
}

void TraceAction(const NxRef& ref, u16 action, NxDepthMode depth, u16 lockMode) {
  smp_io* console = GetConsole();
  if (console == nullptr) return;
  NxString mode;
  const char* words = GetWatchModeString(action, mode);
  const bool withLock = (action & (NxWATCH_LOCK | NxWATCH_UNLOCK)) != 0;
  char line[160];
  // An object with H 0, L 17 and B 3 of class 300 prints as [0-17#3,300]; lock and unlock events
  // add a semicolon, the lock mode and the depth before the bracket. A longer text is cut to the
  // buffer, still terminated.
  std::snprintf(line, sizeof line, "Action:%s on [%d-%u#%u,%d%s%s%s%s] ", words != nullptr ? words : "",
                static_cast<int>(ref.oid.H), static_cast<unsigned>(ref.oid.L),
                static_cast<unsigned>(ref.oid.B), static_cast<int>(ref.clid.classNumber),
                withLock ? ";" : "", withLock ? GetLockModeString(lockMode) : "",
                withLock ? "-" : "", withLock ? GetDepthModeString(depth) : "");
  *console << line << endl;
}

// One class watch's part in a notification, copied out of the list so
// that the delivery runs without the section.
struct ClassNote {
  NxWatchListEntry watch;
  // The event as this watch is told of it, which can differ from the one that happened: a store
  // may be reported as an update.
  u16 kind;
  bool withRecord;
};

}  // namespace

void nxbucket::ForgetTraceMask() { traceMask.store(kMaskUnread, std::memory_order_relaxed); }

// ---- NxClientObjectLock ---------------------------------------------------------

NxClientObjectLock::~NxClientObjectLock() = default;

// Returns the new count of the mode, or 0 for a mode without a counter. AddObjLock takes a 1 as
// the sign that the owner's strongest mode may have risen.
u32 NxClientObjectLock::AddLock(u16 lockMode) {
  const int index = ModeIndex(lockMode);
  if (index < 0) return 0;
  const u32 now = ++counters[index];
  // Only the first lock of a mode above the present maximum can raise it, so other calls skip the
  // scan.
  if (now == 1 && lockMode > mode) ResetMaxLock();
  return now;
}

// A 0 means that no lock of the mode is left, whether this call took the last one or there was
// none to take.
u32 NxClientObjectLock::DelLock(u16 lockMode) {
  const int index = ModeIndex(lockMode);
  if (index < 0 || counters[index] == 0) return 0;
  const u32 now = --counters[index];
  // Losing the last lock of a weaker mode cannot lower the maximum; only a mode at or above it
  // calls for a new scan.
  if (now == 0 && !(lockMode < mode)) ResetMaxLock();
  return now;
}

void NxClientObjectLock::ResetMaxLock() {
  // The strongest lock is the numerically largest mode counted: the index
  // order puts the two transaction modes last although they are weaker
  // than EXCLUSIVE and DELETEvREAD.
  mode = NxLK_NONE;
  for (int i = 0; i < NxNUMLOCKMODES; ++i) {
    if (counters[i] == 0) continue;
    const NxLockMode m = Index2NxLockMode(i);
    // The first counted mode is taken without a comparison, so the result does not hang on the
    // numeric value of NxLK_NONE.
    if (mode == NxLK_NONE || m > mode) mode = m;
  }
}

// The sum over all modes; DelObjLock drops the owner's entry when it reaches 0.
u32 NxClientObjectLock::LockCount() const {
  u32 sum = 0;
  for (u32 c : counters) sum += c;
  return sum;
}

// ---- Class locks ----------------------------------------------------------------

int NxLocalBucket::AddLock(NxLockDesc* lock) {
  if (lock == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  CSChecker section("NxLocalBucket::AddLock", NxCS_LBUCKET_LISTS, database_);
  // 1. and 2. The class locks of other transactions.
  const int r = maxClassLock_.TestLock(*lock);
  if (r == -1) return ERR_NX_CLASS_LOCKED;
  // The list is walked even when the maximum has settled the test with 1, because an equal lock
  // already held has to be found and counted instead of entered twice.
  for (auto& held : classLocks_) {
    if (*held == *lock) {
      // A lock set twice has a count of 2 and needs two DelLock calls before it is gone. Its
      // conflicts were tested when it was entered, so the object locks are not asked again.
      ++held->count;
      return 0;
    }
    if (r == 0 && held->TestLock(*lock) == -1) return ERR_NX_CLASS_LOCKED;
  }
  // 3. The object locks of other transactions.
  const int r2 = maxObjLock_.TestLock(*lock);
  if (r2 == -1) return ERR_NX_ACCESS_DENIED;
  // A 0 from the maximum leaves the question open, so each transaction's counts are tested; a 1
  // makes that walk needless.
  if (r2 == 0) {
    for (auto& counted : clientObjLocks_) {
      if (counted->TestLock(*lock) == -1) return ERR_NX_ACCESS_DENIED;
    }
  }
  // 4.
  const int exclusive = TestExclusive(lock);
  if (exclusive != 0) return exclusive;
  // 5.
  auto entry = std::unique_ptr<NxLockListEntry>(new (std::nothrow) NxLockListEntry(*lock));
  if (entry == nullptr) return ERR_NX_MEMORY;
  entry->count = 1;
  // The maximum is copied before the entry is moved into the list; after the move the local
  // pointer is null.
  if (entry->mode > maxClassLock_.mode) maxClassLock_ = *entry;
  classLocks_.push_back(std::move(entry));
  // The atomic count mirrors the list's size and has to be stored after every change of the list.
  classLockCount_.store(static_cast<u32>(classLocks_.size()), std::memory_order_release);
  return 0;
}

int NxLocalBucket::DelLock(NxLockDesc* lock) {
  if (lock == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  CSChecker section("NxLocalBucket::DelLock", NxCS_LBUCKET_LISTS, database_);
  for (auto it = classLocks_.begin(); it != classLocks_.end(); ++it) {
    if (!(**it == *lock)) continue;
    if ((*it)->count > 1) {
      --(*it)->count;
      return 0;
    }
    // The entry goes first, since ResetMaxLock must see only the locks that remain. After this,
    // only the caller's descriptor may be used to look at the mode.
    classLocks_.erase(it);
    classLockCount_.store(static_cast<u32>(classLocks_.size()), std::memory_order_release);
    if (classLocks_.empty()) {
      maxClassLock_.ClearLock();
    } else if (lock->mode == maxClassLock_.mode) {
      (void)ResetMaxLock();  // always 0
    }
    return 0;
  }
  return ERR_NX_NOT_LOCKED;
}

// Enters no section itself: the caller must hold the one of the lists, as DelLock and
// CleanLockWatch do.
int NxLocalBucket::ResetMaxLock() {
  maxClassLock_.ClearLock();
  for (auto& held : classLocks_) {
    // A maximum of NxLK_EXCLUSIVE or above ends the scan early.
    if (!(maxClassLock_.mode < NxLK_EXCLUSIVE)) break;
    if (held->mode > maxClassLock_.mode) {
      maxClassLock_.mode = held->mode;
      maxClassLock_.owner = held->owner;
    }
  }
  return 0;
}

int NxLocalBucket::TestExclusive(NxLockDesc* lock) {
  // Other modes pass without a look at the objects in use.
  if (lock == nullptr || lock->mode != NxLK_EXCLUSIVE) return 0;
  NxMetaPersClass* cls = LinkedClass();
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  NxObjMgr* objects = database_ != nullptr ? database_->GetObjMgr() : nullptr;
  NxLocalAdmin* admin = LocalAdmin();
  // The database's own object manager comes first; the administration's serves only when the
  // database gives none.
  if (objects == nullptr && admin != nullptr) objects = admin->GetObjMgr();
  if (objects == nullptr) return 0;  // no object of the database is in use
  NxBaseImpl* impl = database_ != nullptr ? database_->GetBaseImpl() : nullptr;
  NxDerivedList* classes = impl != nullptr ? impl->GetDerivedList(cls) : nullptr;
  return objects->TestExclusive(classes);
}

// ---- Object locks seen from the class --------------------------------------------

int NxLocalBucket::TestLock(NxLockEntry* request) {
  // Tests an object lock against the class locks: the maximum may refuse with -1 or allow with 1,
  // and only a 0 leads to the single locks. Enters no section itself; AddObjLock calls it inside
  // its own.
  if (request == nullptr) return 0;
  const int r = maxClassLock_.TestLock(*request);
  if (r == -1) return ERR_NX_CLASS_LOCKED;
  if (r == 1) return 0;
  for (auto& held : classLocks_) {
    if (held->TestLock(*request) == -1) return ERR_NX_CLASS_LOCKED;
  }
  return 0;
}

int NxLocalBucket::AddObjLock(NxLockEntry* request) {
  if (request == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  CSChecker section("NxLocalBucket::AddObjLock", NxCS_LBUCKET_LISTS, database_);
  // Test and count share one section. AddLock enters the same one, so no class lock can slip in
  // between an object lock's test and its count.
  const int tested = TestLock(request);
  if (tested != 0) return tested;
  // An entry is added only when this search finds none for the owner, so each owner has one and
  // the direction of the search does not change the result.
  for (auto it = clientObjLocks_.rbegin(); it != clientObjLocks_.rend(); ++it) {
    NxClientObjectLock& counted = **it;
    if (counted.owner != request->owner) continue;
    if (counted.AddLock(request->mode) == 1 && counted.mode > maxObjLock_.mode) {
      // The maximum is a copy and does not follow the entry, so it is renewed here and recomputed
      // in DelObjLock.
      maxObjLock_ = counted;
    }
    return 0;
  }
  auto made = std::unique_ptr<NxClientObjectLock>(
      new (std::nothrow) NxClientObjectLock(request->owner.GetTransaction()));
  if (made == nullptr) return ERR_NX_MEMORY;
  // Later calls find the entry by comparing this owner with the request's, so it is taken from the
  // request itself.
  made->owner = request->owner;
  (void)made->AddLock(request->mode);  // the first count of the new entry
  if (made->mode > maxObjLock_.mode) maxObjLock_ = *made;
  clientObjLocks_.push_back(std::move(made));
  return 0;
}

int NxLocalBucket::DelObjLock(NxLockEntry* request) {
  if (request == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  CSChecker section("NxLocalBucket::DelObjLock", NxCS_LBUCKET_LISTS, database_);
  // Walks backwards with a plain iterator, stepping down before each look, because erase below
  // needs a forward one.
  for (auto it = clientObjLocks_.end(); it != clientObjLocks_.begin();) {
    --it;
    NxClientObjectLock& counted = **it;
    if (counted.owner != request->owner) continue;
    // An owner with two locks of one mode: the first call leaves 1 and ends here, the second
    // leaves 0, drops the entry if no other mode is counted, and renews the maximum.
    if (counted.DelLock(request->mode) == 0) {
      if (counted.LockCount() == 0) clientObjLocks_.erase(it);
      // The entry may have been the strongest; recomputing is cheap.
      (void)ResetObjMaxLock();  // always 0
    }
    return 0;
  }
  return ERR_NX_NOT_LOCKED;
}

int NxLocalBucket::ResetObjMaxLock() {
  // DelObjLock and CleanLockWatch call this with the same section already entered, so the section
  // has to allow a second entry by its own thread.
  CSChecker section("NxLocalBucket::ResetObjMaxLock", NxCS_LBUCKET_LISTS, database_);
  maxObjLock_.ClearLock();
  for (auto it = clientObjLocks_.rbegin(); it != clientObjLocks_.rend(); ++it) {
    // With equal modes the newest entry stays the maximum, as the walk starts at the end and only
    // a greater mode replaces it.
    if ((*it)->mode > maxObjLock_.mode) maxObjLock_ = **it;
  }
  return 0;
}

// ---- Class watches ----------------------------------------------------------------

int NxLocalBucket::AddWatch(NxWatchDesc* watch) {
  if (watch == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  CSChecker section("NxLocalBucket::AddWatch", NxCS_LBUCKET_LISTS, database_);
  // Watches never conflict, so there is no test against other owners; an equal watch only gains a
  // use.
  for (auto& held : classWatches_) {
    if (*held == *watch) {
      ++held->count;
      return 0;
    }
  }
  auto entry = std::unique_ptr<NxWatchListEntry>(new (std::nothrow) NxWatchListEntry(*watch));
  if (entry == nullptr) return ERR_NX_MEMORY;
  entry->count = 1;
  classWatches_.push_back(std::move(entry));
  classWatchCount_.store(static_cast<u32>(classWatches_.size()), std::memory_order_relaxed);
  return 0;
}

int NxLocalBucket::DelWatch(NxWatchDesc* watch) {
  if (watch == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  CSChecker section("NxLocalBucket::DelWatch", NxCS_LBUCKET_LISTS, database_);
  // The mode is left out of this comparison on purpose of the second search: entries that differ
  // only in mode can together make up the watch asked for.
  auto related = [watch](const NxWatchListEntry& e) {
    return e.owner == watch->owner && e.depth == watch->depth && e.originid == watch->originid;
  };
  // Tells whether the entry itself went, which decides if the caller's index moves on.
  auto dropOneUse = [this](size_t at) {
    if (classWatches_[at]->count < 2) {
      classWatches_.erase(classWatches_.begin() + static_cast<std::ptrdiff_t>(at));
      classWatchCount_.store(static_cast<u32>(classWatches_.size()), std::memory_order_relaxed);
      return true;
    }
    --classWatches_[at]->count;
    return false;
  };
  u16 collected = 0;
  for (size_t i = 0; i < classWatches_.size(); ++i) {
    // An exact match wins over any sum, even when related entries were passed on the way to it.
    if (*classWatches_[i] == *watch) {
      (void)dropOneUse(i);
      return 0;
    }
    if (related(*classWatches_[i])) collected = static_cast<u16>(collected | classWatches_[i]->mode);
  }
  // A watch placed as the sum of other watches of the same owner (a STORE
  // covered by an UPDATE) is taken back from them.
  if ((collected & watch->mode) != watch->mode) return ERR_NX_NOT_WATCHED;
  for (size_t i = 0; i < classWatches_.size() && collected != 0;) {
    if (!related(*classWatches_[i])) {
      ++i;
      continue;
    }
    collected = static_cast<u16>(collected & ~classWatches_[i]->mode);
    // After an erase the next entry has moved to position i, so the index advances only when the
    // entry stayed.
    if (!dropOneUse(i)) ++i;
  }
  return 0;
}

// ---- End of a transaction ---------------------------------------------------------

int NxLocalBucket::CleanLockWatch(const NxTransaction* transaction) {
  CSChecker section("NxLocalBucket::CleanLockWatch", NxCS_LBUCKET_LISTS, database_);
  const NxTransactionOwner owner(transaction);
  // Counting down keeps the positions still to be visited valid, since an erase shifts only
  // entries already seen. Three entries are visited as 2, 1, 0. Use counts do not matter here: the
  // owner's entries go whole.
  for (size_t i = classLocks_.size(); i-- > 0;) {
    if (classLocks_[i]->owner == owner) classLocks_.erase(classLocks_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  classLockCount_.store(static_cast<u32>(classLocks_.size()), std::memory_order_release);
  for (size_t i = classWatches_.size(); i-- > 0;) {
    if (classWatches_[i]->owner == owner) {
      classWatches_.erase(classWatches_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  classWatchCount_.store(static_cast<u32>(classWatches_.size()), std::memory_order_relaxed);
  // Both maxima are recomputed only after this last list is trimmed, so neither keeps a lock of
  // the ended transaction.
  for (size_t i = clientObjLocks_.size(); i-- > 0;) {
    if (clientObjLocks_[i]->owner == owner) {
      clientObjLocks_.erase(clientObjLocks_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  (void)ResetMaxLock();     // always 0
  (void)ResetObjMaxLock();  // always 0
  return 0;
}

// ---- Snapshots ----------------------------------------------------------------------

NxLockEntry NxLocalBucket::GetMaxClassLock() {
  CSChecker section("NxLocalBucket::GetMaxClassLock", NxCS_LBUCKET_LISTS, database_);
  // The copy is made before the section is left, so mode and owner belong together.
  return maxClassLock_;
}

NxLockEntry NxLocalBucket::GetMaxObjLock() {
  CSChecker section("NxLocalBucket::GetMaxObjLock", NxCS_LBUCKET_LISTS, database_);
  return maxObjLock_;
}

std::vector<NxLockListEntry> NxLocalBucket::GetClassLocks() {
  CSChecker section("NxLocalBucket::GetClassLocks", NxCS_LBUCKET_LISTS, database_);
  std::vector<NxLockListEntry> out;
  for (auto& e : classLocks_) {
    out.emplace_back(*e);
    // The use count is set explicitly, as AddLock does for a new entry, and not left to the
    // constructor.
    out.back().count = e->count;
  }
  return out;
}

std::vector<NxWatchListEntry> NxLocalBucket::GetClassWatches() {
  CSChecker section("NxLocalBucket::GetClassWatches", NxCS_LBUCKET_LISTS, database_);
  std::vector<NxWatchListEntry> out;
  for (auto& e : classWatches_) {
    out.emplace_back(*e);
    out.back().count = e->count;
  }
  return out;
}

std::vector<NxClientObjectLock> NxLocalBucket::GetClientObjectLocks() {
  CSChecker section("NxLocalBucket::GetClientObjectLocks", NxCS_LBUCKET_LISTS, database_);
  std::vector<NxClientObjectLock> out;
  for (auto& e : clientObjLocks_) out.push_back(*e);
  return out;
}

// ---- The class tree ---------------------------------------------------------------

NxDerivedHandler::~NxDerivedHandler() = default;

namespace {

// The derived class at a position: 0 with the class (null when the handle
// gives none), ERR_NX_RANGE past the last.
int DerivedAt(NxMetaClass* cls, int position, NxMetaClass*& derived) {
  // Cleared first, so an error or an empty handle never leaves the caller with the class of an
  // earlier position.
  derived = nullptr;
  NxMetaTypeHandle* handle = nullptr;
  const int rc = cls->GetDerived(handle, position);
  if (rc != 0) return rc;
  NxMetaType* type = handle != nullptr ? handle->GetClassPtr() : nullptr;
  derived = type != nullptr ? type->cast2NxMetaClass() : nullptr;
  return 0;
}

}  // namespace

// Handles the class, then each derived class with its own tree, until a result other than 0. A
// class whose own Handle fails is not undone here, so Handle must leave nothing behind when it
// fails.
int NxDerivedHandler::CallHandler(NxMetaClass* cls, u16 withSelf) {
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  int r = 0;
  if (withSelf != 0) {
    r = Handle(cls);
    if (r < 0) return r;
  }
  int i = 0;
  while (r == 0) {
    NxMetaClass* derived = nullptr;
    r = DerivedAt(cls, i, derived);
    // No list of visited classes is kept: a class reached by two paths is handled twice. The use
    // counts in the buckets balance this, as the opposite walk reaches it twice too.
    if (r == 0 && derived != nullptr) r = CallHandler(derived, 1);
    if (r < 0 && r != ERR_NX_RANGE) {
      // The failing class undid its own tree; the ones before it are
      // undone here, then the class itself.
      for (int k = i - 1; k >= 0; --k) {
        NxMetaClass* before = nullptr;
        if (DerivedAt(cls, k, before) == 0 && before != nullptr) CallUnHandler(before, 1);
      }
      if (withSelf != 0) (void)UnHandle(cls);  // taking back what this call placed
      return r;
    }
    // The position advances only after success, so after a failure i is the failing class: a
    // failure at 2 undoes 1, then 0, then the class itself.
    if (r == 0) ++i;
  }
  // ERR_NX_RANGE is the normal end of the list of derived classes and becomes success.
  return r == ERR_NX_RANGE ? 0 : r;
}

void NxDerivedHandler::CallUnHandler(NxMetaClass* cls, u16 withSelf) {
  if (cls == nullptr) return;
  if (withSelf != 0) (void)UnHandle(cls);  // undoing is best effort
  // Undoing goes from the last derived class to the first and stops at the first position that
  // cannot be read.
  const int count = static_cast<int>(cls->GetNumDerived());
  for (int i = count - 1; i >= 0; --i) {
    NxMetaClass* derived = nullptr;
    if (DerivedAt(cls, i, derived) != 0) break;
    if (derived != nullptr) CallUnHandler(derived, 1);
  }
}

// Has three outcomes: an error, 0 with a bucket, or 0 with null for the bucket to be skipped.
// Callers must test the pointer as well as the code.
int NxDerivedLockWatchBase::BucketOf(NxMetaClass* cls, NxLocalBucket*& bucket) {
  bucket = nullptr;
  if (manager_ == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  NxBucket* found = nullptr;
  const int rc = manager_->GetBucket(cls->GetDescId(), found, 1);
  if (rc < 0) return rc;
  if (found == skip_) return 0;
  // A bucket of another kind has no class lists of this sort and counts as not found, which ends a
  // CallHandler walk with an error.
  bucket = dynamic_cast<NxLocalBucket*>(found);
  return bucket != nullptr ? 0 : ERR_NX_BUCKET_NOT_FOUND;
}

int NxDerivedLockWatchHandler::Handle(NxMetaClass* cls) {
  NxLocalBucket* bucket = nullptr;
  const int rc = BucketOf(cls, bucket);
  if (rc != 0 || bucket == nullptr) return rc;
  // A client may lock or watch only a class it may access: a class watch
  // receives the records others store.
  NxBase* base = bucket->GetDatabase();
  const NxTransactionResource* resource =
      base != nullptr ? base->CurrentTransactionResource() : nullptr;
  NxClientAttrRight* attribute = nullptr;
  // Both rights are tested before anything is placed, so a client that may lock but not read does
  // not leave a lock behind.
  if (lock_ != nullptr) {
    const int allowed = bucket->TestClientRight(resource, NxLockMode2Access(lock_->mode), attribute,
                                                nullptr);
    if (allowed < 0) return allowed;
  }
  if (watch_ != nullptr) {
    const int allowed = bucket->TestClientRight(resource, NxACC_READ, attribute, nullptr);
    if (allowed < 0) return allowed;
  }
  if (lock_ != nullptr) {
    const int locked = bucket->AddLock(lock_);
    if (locked != 0) return locked;
  }
  if (watch_ == nullptr) return 0;
  const int watched = bucket->AddWatch(watch_);
  // CallHandler does not call UnHandle for a class whose Handle failed, so the lock just placed
  // has to be taken back here.
  if (watched < 0 && lock_ != nullptr) (void)bucket->DelLock(lock_);  // the watch's error wins
  return watched;
}

int NxDerivedLockWatchHandler::UnHandle(NxMetaClass* cls) {
  NxLocalBucket* bucket = nullptr;
  const int rc = BucketOf(cls, bucket);
  if (rc != 0 || bucket == nullptr) return rc;
  int r = 0;
  if (lock_ != nullptr) r = bucket->DelLock(lock_);
  // With both given, the watch's result replaces the lock's; the tree walks ignore either.
  if (watch_ != nullptr) r = bucket->DelWatch(watch_);
  return r;
}

// The mirror of setting: removal is the action and setting again is its undoing. A class in the
// tree without the lock fails with ERR_NX_NOT_LOCKED, and the walk then locks the classes before
// it again.
int NxDerivedUnLockWatchHandler::Handle(NxMetaClass* cls) {
  NxLocalBucket* bucket = nullptr;
  const int rc = BucketOf(cls, bucket);
  if (rc != 0 || bucket == nullptr) return rc;
  if (lock_ != nullptr) {
    const int unlocked = bucket->DelLock(lock_);
    if (unlocked != 0) return unlocked;
  }
  if (watch_ == nullptr) return 0;
  const int unwatched = bucket->DelWatch(watch_);
  // As in the setting handler, this class's half-done work is put right here because the walk will
  // not do it.
  if (unwatched < 0 && lock_ != nullptr) (void)bucket->AddLock(lock_);  // the watch's error wins
  return unwatched;
}

int NxDerivedUnLockWatchHandler::UnHandle(NxMetaClass* cls) {
  NxLocalBucket* bucket = nullptr;
  const int rc = BucketOf(cls, bucket);
  if (rc != 0 || bucket == nullptr) return rc;
  int r = 0;
  // The section was left after the removal, so another transaction may have locked the class
  // meanwhile and AddLock can refuse.
  if (lock_ != nullptr) r = bucket->AddLock(lock_);
  if (watch_ != nullptr) r = bucket->AddWatch(watch_);
  return r;
}

namespace {

// Steps 1 to 4 of setting and unsetting: the descriptors of the current
// transaction and user, then the walk over the class tree.
template <class Handler>
int WalkLockWatch(NxBase* base, NxMetaPersClass* cls, NxLockSpec* lock, NxWatchSpec* watch) {
  if (lock == nullptr && watch == nullptr) return 0;
  // A spec whose mode is NONE is treated like a missing one: its depth is not tested and the
  // handler gets null for it.
  const bool locking = lock != nullptr && lock->mode != NxLK_NONE;
  const bool watching = watch != nullptr && watch->mode != NxWATCH_NONE;
  // A class lock or watch reaches no sub-objects.
  if ((locking && lock->depth != NxFLAT) || (watching && watch->depth != NxFLAT)) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  NxTransaction* t = base != nullptr ? base->CurrentTransaction() : nullptr;
  short user = 0;
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  // Without an administration, a current user or a user number other than 0, the lock is marked as
  // belonging to no client.
  const u16 client = admin != nullptr && admin->GetCurrentUser(user) == 0 && user != 0
                         ? static_cast<u16>(user)
                         : NxLK_NO_CLIENT;
  // The descriptors live on this stack frame while the handler points to them. That is long
  // enough, as the buckets enter copies of their own.
  NxLockDesc lockDesc = locking ? NxLockDesc(*lock, t, client, nullptr) : NxLockDesc();
  NxRef target;
  // Only the class id is filled in, since the watch stands for the class and not for one object.
  target.clid = cls->GetDescId();
  NxWatchDesc watchDesc = watching ? NxWatchDesc(*watch, t, target) : NxWatchDesc();
  Handler handler(base != nullptr ? base->GetNxMgr() : nullptr, nullptr,
                  locking ? &lockDesc : nullptr, watching ? &watchDesc : nullptr);
  return handler.CallHandler(cls, 1);
}

}  // namespace

int NxLocalBucket::SetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) {
  return WalkLockWatch<NxDerivedLockWatchHandler>(database_, LinkedClass(), lock, watch);
}

// Takes the locks and watches back by comparison with the entries held, so the specs have to
// describe what was set and the same transaction has to be current.
int NxLocalBucket::UnsetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) {
  return WalkLockWatch<NxDerivedUnLockWatchHandler>(database_, LinkedClass(), lock, watch);
}

// ---- Notification ---------------------------------------------------------------------

int NxLocalBucket::NotifyClients(NxTransactionResource* resource, const NxRef& ref, u16 action,
                                 NxPersClassBuffer* buffer, const NxTransaction* only,
                                 NxObjDesc* desc, const NxTransaction* except, u16 insert,
                                 NxDepthMode depth, u16 lockMode) {
  // 1.
  if ((TraceMask() & action) != 0) TraceAction(ref, action, depth, lockMode);
  int result = 0;
  // 2.
  NxObjectDesc* root = desc != nullptr ? desc->GetRoot() : nullptr;
  // Watches on the object itself are served first, before the class watches are looked at.
  if (root != nullptr && root->HasWatches()) {
    result = root->NotifyClients(action, buffer, only, except, depth, lockMode);
  }
  // 3.
  if (!HasWatches()) return result;
  // An insert is matched and reported as INSERT whatever the action was, so the change from STORE
  // to UPDATE below does not apply to it.
  const u16 effective = insert != 0 ? NxWATCH_INSERT : action;
  // The transaction behind the event: the one named by only, else the owner of the resource. It
  // may stay null.
  const NxTransaction* storing = only;
  if (storing == nullptr && resource != nullptr) storing = resource->GetOwner();
  std::vector<ClassNote> notes;
  {
    CSChecker section("NxLocalBucket::NotifyClients", NxCS_LBUCKET_LISTS, database_);
    for (auto it = classWatches_.rbegin(); it != classWatches_.rend(); ++it) {
      const NxWatchListEntry& w = **it;
      // With only given, other owners' watches are passed over; with except given, that owner's
      // are.
      if (only != nullptr && !w.owner.IsOwnedBy(only)) continue;
      if (except != nullptr && w.owner.IsOwnedBy(except)) continue;
      if ((w.mode & effective) == 0) continue;
      ClassNote note{w, effective, false};
      // On a store, a watch with all the UPDATE bits gets an update with the record if another
      // transaction owns it. The storing transaction's own watch gets a plain STORE without the
      // record, and so does a watch for STORE alone.
      if (effective == NxWATCH_STORE && (w.mode & NxWATCH_UPDATE) == NxWATCH_UPDATE &&
          !w.owner.IsOwnedBy(storing)) {
        note.kind = NxWATCH_UPDATE;
        note.withRecord = true;
      }
      notes.push_back(note);
    }
  }
  NxExcept* receiver = database_ != nullptr ? database_->GetExcept() : nullptr;
  if (receiver == nullptr) return result;
  // The section is left by now, so the receiver is not called under it. A watch removed since the
  // copying is still notified.
  for (ClassNote& n : notes) {
    NxObjectNote note(ref, n.watch.target, n.kind, depth, lockMode, database_);
    NxWatchSpec spec(&n.watch);
    // Each delivery overwrites the result, that of the object's watches included, so the caller
    // sees the last one.
    result = receiver->Watch(n.watch.owner.GetTransaction(), &note, &spec,
                             n.withRecord ? buffer : nullptr);
  }
  return result;
}

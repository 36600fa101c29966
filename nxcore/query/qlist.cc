// NxQList: the result list with its configured container, the switch of
// compare kind while it fills, lookup by reference and the merge of two
// lists for the boolean operators.
#include <atomic>
#include <new>
#include <string>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxqlist.h"
#include "inc/tools/nxhooks.h"

namespace {

// The configured container kind: -1 until read. Every reader stores the
// same value.
std::atomic<int> gDefaultImpl{-1};

constexpr int kImplList = 1;
constexpr int kImplTree = 2;

// Insert modes NxQList passes to its container.
constexpr u16 kModeAppend = 2;
constexpr u16 kModeUnique = 9;
constexpr u16 kModeSorted = 13;

// The current entry of an iterator, or null at its end.
NxQListEntry* Current(NxQListResultIterator* it) {
  int err = 0;
  return it != nullptr ? it->GetElement(err) : nullptr;
}

}  // namespace

int NxQList::DefaultImpl() {
  int impl = gDefaultImpl.load(std::memory_order_relaxed);
  if (impl >= 0) return impl;
  impl = kImplTree;
  NxConfig* config = DefaultConfig();
  int read = 0;
  if (config != nullptr && config->Get(std::string("queryResultListImpl"), read, nullptr) == 0 &&
      read == kImplList) {
    impl = kImplList;
  }
  gDefaultImpl.store(impl, std::memory_order_relaxed);
  return impl;
}

NxQListResultContainer* NxQList::CreateImpl(u32 capacity, int kind) {
  if (kind != kImplList && kind != kImplTree) kind = DefaultImpl();
  if (kind == kImplList) return new (std::nothrow) NxQListLListContainer(capacity);
  return new (std::nothrow) NxQListRBTreeContainer();
}

NxQList::NxQList(NxTypeMgr* typeMgr, u32 capacity) : NxQList(typeMgr, capacity, 0) {}

NxQList::NxQList(NxTypeMgr* typeMgr, u32 capacity, int kind) : container(CreateImpl(capacity, kind)) {
  if (container == nullptr) return;
  container->typeMgr = typeMgr;
  (void)container->NxQL_SizeSet(capacity);  // a capacity hint; the list grows anyway
}

NxQList::NxQList(const NxQList& other)
    : flags(other.flags), unverifiedCount(other.unverifiedCount), container(CreateImpl(other.GetNum(), 0)) {
  if (container == nullptr || other.container == nullptr) return;
  container->typeMgr = other.container->typeMgr;
  container->sortDescs = other.container->sortDescs;
  container->sortCount = other.container->sortCount;
  container->activeSortCount = other.container->activeSortCount;
  (void)container->NxQL_SizeSet(other.GetNum());  // a capacity hint
}

NxQList::~NxQList() { delete container; }

NxQListResultIterator* NxQList::GetIterator() const {
  return container != nullptr ? container->NxQL_CreateIterator() : nullptr;
}

int NxQList::Add(const NxQListEntry& entry) {
  if (container == nullptr) return ERR_NX_MEMORY;
  if (container->sortDescs != nullptr && container->sortCount != 0 && container->NxQL_GetNum() == 1 &&
      container->NxQL_GetCompareFct() == NxQL_CMP_SORT) {
    // Sorting by the values the entries carry works only when every
    // position is filled; a first entry that lacks one gives the order up
    // and the result is sorted when its task completes.
    NxQListResultIterator* it = container->NxQL_CreateIterator();
    if (it == nullptr) return ERR_NX_MEMORY;
    u16 filled = 0;
    if (it->First() == 0) {
      const NxQListEntry* first = Current(it);
      if (first != nullptr && first->sortValues != nullptr) {
        for (u16 i = 0; i < container->sortCount && i < first->SortValueCount(); ++i) {
          if (first->sortValues[i].length != 0) ++filled;
        }
      }
    }
    delete it;
    container->activeSortCount = filled;
    if (filled != container->sortCount) (void)container->NxQL_SetCompareFct(NxQL_CMP_NONE);
  }
  u16 mode = kModeAppend;
  if (container->NxQL_GetCompareFct() != NxQL_CMP_NONE) mode = (flags & kUnique) != 0 ? kModeUnique : kModeSorted;
  return container->NxQL_Insert(entry, mode);
}

NxQListEntry* NxQList::Find(const NxRef& ref, int& err) {
  err = 0;
  if (container == nullptr) {
    err = ERR_NX_RANGE;
    return nullptr;
  }
  if (container->NxQL_GetCompareFct() == NxQL_CMP_REF) {
    NxQListEntry probe;
    probe.ref = ref;
    probe.flags = NxQListEntry::kVerified;
    return container->NxQL_Search(probe, err);
  }
  NxQListResultIterator* it = container->NxQL_CreateIterator();
  if (it == nullptr) {
    err = ERR_NX_MEMORY;
    return nullptr;
  }
  NxQListEntry* found = nullptr;
  int rc = it->First();
  for (; rc == 0; rc = it->Next()) {
    NxQListEntry* e = Current(it);
    if (e != nullptr && e->ref == ref) {
      found = e;
      break;
    }
  }
  if (found == nullptr) err = rc < 0 ? rc : ERR_NX_RANGE;
  delete it;
  return found;
}

int NxQList::AddFrom(const NxQList* a, const NxQList* b, u16 mode) {
  if (container == nullptr) return ERR_NX_MEMORY;
  if (a == nullptr || b == nullptr || a->container == nullptr || b->container == nullptr) {
    return ERR_NX_ILLEGAL_USE;
  }
  const int kind = a->container->NxQL_GetCompareFct();
  if ((kind != NxQL_CMP_SORT && kind != NxQL_CMP_REF) || kind != b->container->NxQL_GetCompareFct()) {
    return ERR_NX_ILLEGAL_USE;
  }
  if ((mode & kMergeRefused) != 0) return ERR_NX_NOT_IMPL;
  unverifiedCount = 0;
  container->activeSortCount = 0;
  container->typeMgr = a->container->typeMgr;
  container->sortDescs = a->container->sortDescs;
  container->sortCount = a->container->sortCount;
  flags = a->flags;
  if ((mode & kMerge) == 0) return ERR_NX_NOT_IMPL;
  (void)container->NxQL_SizeSet(a->GetNum());  // a capacity hint

  NxQListResultIterator* ia = a->GetIterator();
  NxQListResultIterator* ib = b->GetIterator();
  int rc = (ia == nullptr || ib == nullptr) ? ERR_NX_MEMORY : 0;
  if (rc == 0) {
    (void)ia->First();  // an empty list leaves its iterator at the end
    (void)ib->First();
  }
  const u16 sortCount = container->sortCount;
  // Emits an entry with the mark `verified` (the chosen entry's, but for
  // an XOR pair): built from `from` and then `also` (whose sort values
  // prevail) when the list has sort positions, else the chosen entry.
  auto emit = [&](const NxQListEntry* from, const NxQListEntry* also, const NxQListEntry* chosen,
                  bool verified) {
    if (!verified) ++unverifiedCount;
    NxQListEntry e;
    if (sortCount != 0) {
      int r = e.Assign(*from, sortCount);
      if (r == 0 && also != nullptr) r = e.Assign(*also, sortCount);
      if (r != 0) {
        e.FreeSortValues();
        return r;
      }
    } else {
      // Without sort positions the values mean nothing here, and sharing
      // the source's array would release it twice.
      e.ref = chosen->ref;
      e.flags = static_cast<u16>(chosen->flags & ~NxQListEntry::kCountMask);
    }
    e.SetVerified(verified);
    const int r = container->NxQL_Insert(e, kModeAppend);
    if (r < 0) e.FreeSortValues();
    return r < 0 ? r : 0;
  };
  while (rc == 0) {
    NxQListEntry* ea = Current(ia);
    NxQListEntry* eb = Current(ib);
    if (ea == nullptr && eb == nullptr) break;
    int c;
    if (ea == nullptr) c = 1;
    else if (eb == nullptr) c = -1;
    else c = a->container->NxQL_Compare(ea, eb);
    if (c != 0) {
      if ((mode & kMergeOnlyPairs) != 0 && (ea == nullptr || eb == nullptr)) break;
      NxQListEntry* single = c < 0 ? ea : eb;
      // Under XOR an object one side alone found is certain only when both
      // searches saw the same objects: one stored between them (by another
      // transaction's commit) may satisfy both, so it stays a candidate.
      const bool certain = single->IsVerified() && (mode & kMergeDropPairs) == 0;
      if ((mode & kMergeOnlyPairs) == 0) rc = emit(single, nullptr, single, certain);
      (void)(c < 0 ? ia->Next() : ib->Next());
      continue;
    }
    const bool bothVerified = ea->IsVerified() && eb->IsVerified();
    const bool eitherVerified = ea->IsVerified() || eb->IsVerified();
    // A pair dropped by XOR only when both sides are certain: an object
    // that was only a candidate on one side may satisfy exactly one.
    if ((mode & kMergeDropPairs) == 0 || !bothVerified) {
      const bool byEither = (mode & kMergeVerifiedByEither) != 0;
      const NxQListEntry* chosen;
      if (bothVerified || !eitherVerified) chosen = bothVerified ? eb : ea;
      else chosen = (ea->IsVerified() == byEither) ? ea : eb;
      const bool verified = (mode & kMergeDropPairs) == 0 && chosen->IsVerified();
      rc = emit(ea, eb, chosen, verified);
    }
    (void)ia->Next();
    (void)ib->Next();
  }
  delete ia;
  delete ib;
  if (rc != 0) return rc;
  return container->NxQL_SetCompareFct(kind);
}

// Forked children over a local database of the example's classes for the
// persistent property tests: items to lock and check out, a check-out
// through the object manager, the property words of stored records read
// raw, and the counts of the property extents.
#ifndef NX_INDEXSERVICE_TEST_LOCAL_PROPERTIES_CHILD_H_
#define NX_INDEXSERVICE_TEST_LOCAL_PROPERTIES_CHILD_H_

#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxondemand.h"
#include "inc/nxperprop.h"
#include "inc/nxrecordheader.h"
#include "indexservice/test/local_objects_child.h"
#include "indexservice/test/local_users_child.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "inc/nxobjdesc.h"

namespace local_crash {

inline NxLocalAdmin* LocalAdminOf(Session& session) {
  return dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin());
}

// Stores n items (seeds 1..n) in one transaction; refs get their
// references. False after a failure line.
inline bool StoreItems(Lines& out, Session& session, int n, std::vector<NxRef>& refs) {
  std::vector<example::Item*> items;
  const int rc = InTransaction(session, [&](NxBase* base) {
    for (int i = 0; i < n; ++i) {
      auto* item = new example::Item();
      item->Fill(static_cast<u32>(i + 1));
      items.push_back(item);
      int r = item->Assign(base);
      if (r >= 0) r = item->Store();
      if (r < 0) return r;
    }
    return 0;
  });
  for (example::Item* item : items) {
    NxRef ref;
    refs.push_back(item->GetRef(ref));
    (void)item->Forget();
  }
  return out.Ok("StoreItems", rc);
}

// The numbers of the stored items of a base in extent order; {-1} when
// the extent cannot be read.
inline std::vector<long> ItemNumbers(NxBase* base) {
  std::vector<long> numbers;
  example::ClassExtent extent(base, example::Item::Identifier());
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxObject* object = nullptr;
    const int rc =
        extent.baseGet(&object, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE) break;
    if (rc < 0) return {-1};
    auto* item = dynamic_cast<example::Item*>(object);
    numbers.push_back(item != nullptr && item->Matches(static_cast<u32>(item->number))
                          ? item->number
                          : -2);  // a record that does not hold its text
    (void)extent.Unget(object);
  }
  return numbers;
}

// The references of the stored items, in the order of their numbers
// (item i has number i + 1): empty when the extent cannot be read.
inline std::vector<NxRef> ItemRefs(NxBase* base) {
  std::vector<NxRef> refs;
  example::ClassExtent extent(base, example::Item::Identifier());
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxObject* object = nullptr;
    const int rc =
        extent.baseGet(&object, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) break;
    auto* item = dynamic_cast<example::Item*>(object);
    if (item != nullptr && item->number > 0) {
      if (refs.size() < static_cast<size_t>(item->number)) refs.resize(item->number);
      NxRef ref;
      refs[item->number - 1] = item->GetRef(ref);
    }
    (void)extent.Unget(object);
  }
  return refs;
}

// A reference as result lines of a child ("<name> L", "<name> H") and
// back, for an item.
inline void PutRef(Lines& out, const std::string& name, const NxRef& ref) {
  out.Result(name + " L", static_cast<long>(ref.oid.L));
  out.Result(name + " H", ref.oid.H);
}
inline NxRef ItemRefFrom(const ChildEnd& end, const std::string& name) {
  NxRef ref;
  ref.oid.L = static_cast<u32>(end.Result(name + " L"));
  ref.oid.H = static_cast<u16>(end.Result(name + " H"));
  ref.oid.B = 0;
  ref.clid = example::Item::Identifier().GetLocalClassId();
  return ref;
}

// The specification a workspace's check-out gives: its creation time, a
// client name and the user.
inline NxCheckOutSpec WorkspaceSpec() {
  NxDateTime created(2026, 12, 17, 10, 30, 0);
  return NxCheckOutSpec(created, NxString("ws-client"), NxString("alice"));
}

// Checks ref out with a persistent WRITEvWRITE lock in a transaction of
// its own: the check-out's result (or the commit's error).
inline int CheckOutInTransaction(Session& session, NxRef ref) {
  return InTransaction(session, [&](NxBase* base) {
    NxCheckOutSpec spec = WorkspaceSpec();
    return base->GetNxMgr()->CheckOut(ref, NxFLAT, NxLK_WRITEvWRITE, spec);
  });
}

// Releases the check-out of the objects of refs (their footprints name
// them as sources) in a transaction of its own.
inline int UnCheckInTransaction(Session& session, const std::vector<NxRef>& refs) {
  return InTransaction(session, [&](NxBase* base) {
    NxFootPrintList list;
    for (NxRef source : refs) {
      NxRef copy = source;
      NxFootPrint footprint(source, copy);
      int r = list.Append(footprint);
      if (r < 0) return r;
    }
    NxCheckOutSpec spec = WorkspaceSpec();
    return base->GetNxMgr()->UnCheck(list, NxFLAT, NxLK_WRITEvWRITE, spec);
  });
}

// The property word of ref's record as the data file holds it; -1 when
// the record cannot be read.
inline long StoredProps(Session& session, NxRef ref) {
  NxLocalAdmin* admin = LocalAdminOf(session);
  NxTransactionResource* resource = session.base()->CurrentTransactionResource();
  ref.oid.B = 0;
  if (admin == nullptr || admin->RefreshObjRef(resource, ref, nullptr, 0) < 0) return -1;
  MemFile record;
  u32 length = 0;
  if (admin->RecordRead(resource, ref.oid.B, length, &record, nullptr) < 0) return -1;
  u32 cluster = 0;
  u16 prefix = 0;
  admin->GetDiskParms(cluster, prefix);
  if (record.SizeGet() < static_cast<int>(prefix + NxRECORD_HEADER_SIZE)) return -1;
  const u8* header = static_cast<const u8*>(record.GetPtr(0)) + prefix;
  return header[10] | (header[11] << 8);
}

// The number of objects in the extent of Set (ERR_NX_RANGE ends it).
template <class Set>
long CountOf(NxBase* base) {
  Set extent(base);
  long n = 0;
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxObject* object = nullptr;
    const int rc =
        extent.baseGet(&object, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return rc == ERR_NX_RANGE ? n : rc;
    ++n;
    (void)extent.Unget(object);
  }
}

// The properties of the extent Set that name ref; the caller releases
// them (NxReleaseProperties).
template <class Set>
std::vector<NxPersistentProperty*> PropertiesOf(NxBase* base, const NxRef& ref,
                                                bool byOrigin = false) {
  std::vector<NxPersistentProperty*> found;
  Set extent(base);
  if (NxFindProperties(extent, ref, byOrigin, found) < 0) NxReleaseProperties(found);
  return found;
}

// Loads ref with the lock (a null lock: none): the load's result.
inline int LoadWith(NxBase* base, const NxRef& ref, const NxLockSpec* lock) {
  NxOnDemand od(ref, base);
  NxObject* object = nullptr;
  const int rc = od.Get(object, lock != nullptr ? lock : NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (object != nullptr) (void)od.Unget(object);
  return rc;
}

// Stores n persistent locks of ref in a transaction of its own, each
// held by a check-out property of its own when withProperty; no property
// bit changes.
inline int PlantLocks(Session& session, NxRef ref, int n, bool withProperty) {
  return InTransaction(session, [&](NxBase* base) {
    int rc = 0;
    for (int i = 0; i < n && rc >= 0; ++i) {
      auto* lock = new NxPersistentLock(ref, NxLK_WRITEvWRITE, NxString("x"), 1, NxString("c"));
      NxDateTime when(2026, 1, 1, 0, 0, static_cast<i8>(i));
      NxObject* stored = lock;
      if (withProperty) stored = new NxCheckOutProperty(ref, when, NxString("x"), lock);
      rc = lock->Assign(base);
      if (rc >= 0 && stored != lock) rc = stored->Assign(base);
      if (rc >= 0) rc = stored->Store(NxDEEP);  // a property stores its lock
      if (stored != lock) (void)stored->Forget();
      (void)lock->Forget();
    }
    return rc;
  });
}

// Rewrites ref's record with the property bits, nothing else changed, in
// a transaction of its own.
inline int RewriteWithBits(Session& session, NxRef ref, u16 bits) {
  return InTransaction(session, [&](NxBase* base) {
    NxLocalAdmin* admin = LocalAdminOf(session);
    int rc = LoadWith(base, ref, nullptr);
    NxObjDesc* desc = nullptr;
    if (rc >= 0) rc = admin->GetObjMgr()->SearchInfo(ref, desc, nullptr);
    if (rc < 0) return rc;
    desc->storageValue = bits;
    NxBucket* bucket = nullptr;
    return admin->UpdateBuffer(base->CurrentTransactionResource(), nullptr, ref, -1, desc, bucket);
  });
}

// How many properties of the extent Set name ref.
template <class Set>
long CountFor(NxBase* base, const NxRef& ref) {
  std::vector<NxPersistentProperty*> found = PropertiesOf<Set>(base, ref);
  const long n = static_cast<long>(found.size());
  NxReleaseProperties(found);
  return n;
}

class LocalProperties : public LocalSessionTest {
 protected:
  LocalProperties() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_LOCAL_PROPERTIES_CHILD_H_

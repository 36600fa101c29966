// The local bucket's direct index work on a cursor: searching an index for
// a key and moving the cursor onto the object found (also when the cursor
// walks another index), looking up several keys at once, restricting a
// cursor to a key range that the index service keeps, and lifting ranges
// and filters. Filters built from queries come with query execution.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <new>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxidxdesc.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxqlist.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "inc/nxposition.h"
#include "inc/nxsearch.h"
#include "inc/nxthread.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/objlayout/local_bucket_internal.h"

using nxbucket::LocalCursor;
using nxbucket::Positional;
using nxbucket::SameIndex;

namespace {

// The operator bits of a search that ask for the object as well.
constexpr u16 kGetBits = 0x800F;
// The flag byte and operator of a search by a raw key.
constexpr u8 kRawFlagByte = 8;
constexpr u16 kRawOperator = 1;
// Range bounds: greater (or equal) below, less (or equal) above; the odd
// operators include the bound's value.
constexpr i16 kAbove = 20;
constexpr i16 kAboveOrEqual = 21;
constexpr i16 kBelow = 18;
constexpr i16 kBelowOrEqual = 19;
// Room for a key in a cursor's index.
constexpr u32 kKeyRoom = 256;

// A search's failure as its callers see it: only the service's answers
// that nothing is there (no such key, an empty range) are a key not found.
// Any other failure keeps its code, so that a broken read or a damaged
// index is never taken for a missing key (a caller that inserts on "not
// found" would write a duplicate).
int SearchFailure(int rc) {
  return rc == ERR_NX_RANGE ? ERR_NX_KEY_NOT_FOUND : rc;
}

}  // namespace

// ---- Searches -------------------------------------------------------------------

u16 NxLocalBucket::TypedSearchFlags(short indexId, u8 flagByte) {
  NxIndexMP* path = nullptr;
  const bool byCodeset = GetIndexMP(path, indexId, 0) == 0 && path != nullptr &&
                         path->schemaEntry != nullptr && path->schemaEntry->UseCodeset();
  return static_cast<u16>(flagByte + (byCodeset ? NxIDXSEARCH_TYPED_CODESET : NxIDXSEARCH_TYPED));
}

short NxLocalBucket::KeyComponents(short indexId) {
  if (indexId <= 0) return 1;  // the object id
  NxIndexMP* path = nullptr;
  if (GetIndexMP(path, indexId, 0) < 0 || path == nullptr) return 1;
  NxIndexCompoundMP* compound = path->cast2NxIndexCompoundMP();
  return compound != nullptr ? static_cast<short>(compound->GetNumComponents()) : 1;
}

int NxLocalBucket::JoinBucketCrus(NxTransactionResource* resource, NxLocalBucketCru* cursor, NxRef& ref,
                                  u32& keyLength, u8* key) {
  if (cursor == nullptr || key == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (cursor->logicalIndexId <= 0) {
    const u32 needed = nxbucket::StoredSize(NxOBJID_T);
    if (keyLength < needed) return ERR_NX_OVERFLOW;
    keyLength = nxbucket::Types()->Store(NxOBJID_T, key, &ref.oid, NX_FORMAT_RECORD, 1);
    return 0;
  }
  return WithKeyRecord(resource, ref, [&](NxMetaPersClass* keyed, u16 classNumber, NxPersClassBuffer& record) {
    return GetKey(resource, keyed, classNumber, cursor->logicalIndexId, keyLength, key, &record, nullptr);
  });
}

int NxLocalBucket::JoinBucketCrusKeys(NxTransactionResource* resource, NxLocalBucketCru* cursor, NxRef& ref,
                                      std::vector<std::string>& keys) {
  keys.clear();
  if (cursor == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (cursor->logicalIndexId <= 0) {  // the object-id index: one key, the id's
    u8 key[kKeyRoom] = {};
    u32 keyLength = sizeof key;
    const int rc = JoinBucketCrus(resource, cursor, ref, keyLength, key);
    if (rc < 0) return rc;
    keys.emplace_back(reinterpret_cast<const char*>(key), keyLength);
    return 0;
  }
  // The keys last indexed for the object, as its descriptor keeps them:
  // those of the transaction's own stores (a new object has no record).
  resource = Resource(resource);
  NxLocalAdmin* admin = LocalAdmin();
  NxObjMgr* registry = admin != nullptr ? admin->GetObjMgr() : nullptr;
  NxObjDesc* held = nullptr;
  if (resource != nullptr && registry != nullptr && registry->SearchInfo(ref, held, nullptr) == 0 && held != nullptr) {
    if (resource->GetLevel() > 0) held = held->HighestLevel(resource);
    NxMetaPersClass* own = nullptr;
    NxMetaPersClass* keyed = nullptr;
    u16 classNumber = 0;
    if (held != nullptr && (held->flags & NxOD_HAS_KEYS) != 0 && held->keyRegs.GetKeyReg() != nullptr &&
        KeyedClass(ref, own, keyed, classNumber) >= 0 &&
        GetKeys(resource, keyed, classNumber, cursor->logicalIndexId, nullptr, held, keys) >= 0) {
      return 0;
    }
  }
  return WithKeyRecord(resource, ref, [&](NxMetaPersClass* keyed, u16 classNumber, NxPersClassBuffer& record) {
    return GetKeys(resource, keyed, classNumber, cursor->logicalIndexId, &record, nullptr, keys);
  });
}

int NxLocalBucket::KeyedClass(NxRef& ref, NxMetaPersClass*& own, NxMetaPersClass*& keyed, u16& classNumber) {
  int rc = GetRefClassDesc(ref, own, 1);
  if (rc < 0) return rc;
  u16 converts = 0;
  NxMetaPersClass* newest = own->GetNewestVersion(converts);
  keyed = converts != 0 && newest != nullptr ? newest : own;
  const NxMetaPersClass* owner = LinkedClass();
  classNumber = owner != nullptr ? owner->GetDescId().classNumber : ref.clid.classNumber;
  return 0;
}

int NxLocalBucket::WithKeyRecord(NxTransactionResource* resource, NxRef& ref,
                                 const std::function<int(NxMetaPersClass*, u16, NxPersClassBuffer&)>& keys) {
  // A member index: the key comes from the object's record, read as the
  // newest class version when a version on the way converts records (the
  // index holds the keys of converted records).
  resource = Resource(resource);
  NxLocalAdmin* admin = LocalAdmin();
  if (resource == nullptr || admin == nullptr) return ERR_NX_NOT_OPENED;
  NxMetaPersClass* own = nullptr;
  NxMetaPersClass* keyed = nullptr;
  u16 classNumber = 0;
  int rc = KeyedClass(ref, own, keyed, classNumber);
  if (rc < 0) return rc;

  NxObjMgr* registry = admin->GetObjMgr();
  NxObjDesc* held = nullptr;
  const bool registered =
      registry != nullptr && registry->SearchInfo(ref, held, nullptr) == 0 && held != nullptr;
  u16 ok = 0;
  u16 found = 0;
  NxPersClassBuffer record(resource, NxFLAT);
  if (record.Register(ok, ref.oid, found, 0, NxBC_MODE_READ) < 0 || ok == 0) {
    return ERR_NX_ALREADY_DELETED;
  }
  // A record another read registered and filled is shared: it is taken as
  // it is, never read into again while its other readers use it.
  const u16 filled = found != 0 ? 1 : 0;
  NxBucket* bucket = this;
  NxRef read = ref;
  rc = admin->GetBuffer(resource, &record, read, nullptr, nullptr, 0, filled, nullptr, nullptr, 0, bucket,
                        0, nullptr, nullptr, nullptr, keyed != own ? keyed : nullptr);
  if (rc >= 0) {
    record.ResetPosition();
    rc = keys(keyed, classNumber, record);
  }
  // A descriptor made for this read goes again, whatever happened.
  if (!registered && registry != nullptr) {
    if (record.GetBufInfo() != nullptr) record.GetBufInfo()->SetObjDesc(nullptr);
    NxRef gone = ref;
    (void)registry->UnregisterClient(resource, NxTLS::GetThreadLocalStorage(), nullptr, gone, 0, 1);
  }
  return rc < 0 ? rc : 0;
}

int NxLocalBucket::JoinFound(NxTransactionResource* resource, NxLocalBucketCru* cursor,
                             NxRef& ref, NxPositionSpec*& into, const std::string& known) {
  u8 key[kKeyRoom] = {};
  u32 keyLength = sizeof key;
  int rc = 0;
  if (!known.empty() && known.size() <= sizeof key) {
    std::memcpy(key, known.data(), known.size());
    keyLength = static_cast<u32>(known.size());
  } else {
    rc = JoinBucketCrus(resource, cursor, ref, keyLength, key);
  }
  if (rc < 0) return rc;
  const short own = cursor->logicalIndexId;
  into = CreatePositionSpec(resource, &rc, own);
  if (into == nullptr) return rc < 0 ? rc : ERR_NX_POSITION_SPEC_INVALID;
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(own, entry, 1);
  NxPositionalIndexService* service = Positional(spec);
  if (service == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;
  NxSimpleIndexDataStream stream(0, key, keyLength);
  return service->SearchData(spec, into, &stream, ref);
}

int NxLocalBucket::AdmitByFilter(NxTransactionResource* resource, NxFilterData* filter, NxRef& ref,
                                 NxLocalBucketCru*& moved, std::string& landingKey) {
  moved = nullptr;
  landingKey.clear();
  NxLocalBucketCru* walked = filter->inner;
  // The walk delivers an object at the first tree, and there at the first
  // bound, that claims it: the search admits it by the same rule, so that
  // an object of any tree is found and the walk goes on from where it
  // would have delivered it.
  // A tree may walk the index of another bucket, a base class's that holds
  // the objects of its subclasses too: the key comes from there.
  NxLocalBucket* walkedIn = walked->bucket != nullptr ? walked->bucket : this;
  const int trees = std::max(1, filter->GetNumberOfIdxTrees());
  for (int t = 0; t < trees; ++t) {
    NxIdxTreeArgs* args = filter->GetIdxTreeArgs(t);
    NxLocalBucket* holder = walkedIn;
    if (args != nullptr && args->bucket != nullptr) holder = dynamic_cast<NxLocalBucket*>(args->bucket);
    if (holder == nullptr) continue;  // a bucket of another kind
    const short indexId = args != nullptr ? args->indexId : walked->logicalIndexId;
    NxLocalBucketCru* keyed = walked;
    int rc = 0;
    if (holder != walkedIn || !SameIndex(indexId, walked->logicalIndexId)) {
      keyed = nxbucket::NewLocalCursor(holder, resource, indexId, rc);
      if (keyed == nullptr) return rc;
    }
    const auto done = [&](int code) {
      if (keyed != walked) (void)holder->DeletePositionSpec(keyed);
      return code;
    };
    const NxBkIdxSpecEntry* entry = nullptr;
    NxIndexSpec* spec = holder->GetIndexSpec(indexId, entry, 1);
    // Over a collection's elements the object has an entry per element:
    // it is admitted at the first that a bound claims, in bound order and
    // then key order, where the walk delivers it.
    std::vector<std::string> keys;
    rc = holder->JoinBucketCrusKeys(resource, keyed, ref, keys);
    if (rc < 0) return done(rc);
    NxPositionalIndexService* service = Positional(spec);
    int bound = -1;
    const std::string* first = nullptr;
    for (const std::string& key : keys) {
      NxQListEntry found;
      found.ref = ref;
      found.SetVerified(true);
      int err = 0;
      const int b = filter->FirstBoundOf(resource, t, spec, found, reinterpret_cast<const u8*>(key.data()),
                                         static_cast<u32>(key.size()), err);
      found.FreeSortValues();
      if (err < 0) return done(err);
      if (b < 0 || (bound >= 0 && b > bound)) continue;
      if (b == bound && service != nullptr) {
        NxSimpleIndexDataStream mine(0, reinterpret_cast<const u8*>(key.data()), static_cast<u32>(key.size()));
        NxSimpleIndexDataStream best(0, reinterpret_cast<const u8*>(first->data()), static_cast<u32>(first->size()));
        if (service->CompareKeys(spec, &mine, &best) >= 0) continue;
      }
      bound = b;
      first = &key;
    }
    if (bound >= 0 && keys.size() > 1 && holder->IndexOverCollection(indexId)) landingKey = *first;
    if (bound < 0) {
      (void)done(0);
      continue;
    }
    if (filter->indexStatus == nullptr) filter->indexStatus = new (std::nothrow) NxIndexFilterData();
    if (filter->indexStatus == nullptr) return done(ERR_NX_MEMORY);
    filter->indexStatus->currentTree = t;
    filter->indexStatus->currentBound = bound;
    if (keyed != walked) moved = keyed;
    return 0;
  }
  return ERR_NX_KEY_NOT_FOUND;
}

int NxLocalBucket::_Search(NxTransactionResource* resource, u16 get, NxBucketCru* cursor,
                           short indexId, u32 keyLength, void* key, NxSrchSpec* values,
                           short count, short& found, u8 flagByte, u16 op, NxRef* result,
                           const NxLockSpec* lock, const NxWatchSpec* watch,
                           NxPCBufCollection* buffers) {
  if (found > 1) found = 1;
  const short wanted = found;
  found = 0;
  if (result != nullptr) *result = NxRef();
  resource = Resource(resource);
  const auto mapped = [this](int code) {
    return code != 0 && database_ != nullptr ? database_->MapOperationalErrorCodes(code) : code;
  };
  NxLocalBucketCru* local = LocalCursor(cursor);
  if (local == nullptr) return mapped(ERR_NX_POSITION_SPEC_INVALID);
  if (key == nullptr && values == nullptr) return mapped(ERR_NX_ILLEGAL_PARAMETER);
  // A key the index cannot hold is refused before the service sees it:
  // cut to fit, it would find some other key.
  if (values != nullptr ? count > KeyComponents(indexId)
                        : keyLength > GetMaxKeyLength(indexId)) {
    return mapped(ERR_NX_ILLEGAL_PARAMETER);
  }
  NxSelectRangeData* range = nullptr;
  NxFilterData* query = nullptr;
  if (local->filter != nullptr) {
    range = local->filter->cast2NxSelectRangeData();
    query = local->filter->cast2NxFilterData();
  }
  int rc = 0;
  // A query filter walks its inner cursor: the search lands there, on the
  // found object's entry in the walked index.
  NxLocalBucketCru* landingCursor = local;
  int total = 0;
  if (query != nullptr) {
    rc = query->InitPositionSpec(resource, local->logicalIndexId);
    if (rc < 0) return mapped(rc);
    landingCursor = query->inner;
    total = static_cast<int>(query->GetTotalOfAllTrees());
  } else {
    total = GetNum(resource, &rc, indexId);
    if (rc < 0) return mapped(rc);
  }
  if (total == 0) return mapped(ERR_NX_RANGE);
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(indexId, entry, 1);
  NxPositionalIndexService* service = Positional(spec);
  if (service == nullptr) return mapped(ERR_NX_INDEX_SERVICE_INVALID);

  // The search runs on a position of its own, so that a key that is not
  // there, or an entry the cursor's range does not admit, leaves the
  // cursor where it stood.
  NxPositionSpec* probe = CreatePositionSpec(resource, &rc, indexId);
  if (probe == nullptr) return mapped(rc < 0 ? rc : ERR_NX_POSITION_SPEC_INVALID);
  NxIndexSearchSpec search;
  if (values != nullptr) {
    search.values = values;
    search.valueCount = static_cast<u16>(count > 0 ? count : 0);
    search.flags = TypedSearchFlags(indexId, flagByte);
    search.compareOp = static_cast<i16>(op);
  } else {
    search.rawKey = key;
    search.rawLength = keyLength;
  }
  search.entryCount = static_cast<u32>(total);
  NxRef ref;
  rc = SearchFailure(service->SearchKey(spec, probe, &search, ref));
  // The filter admits the object by a tree, whose index the walk then
  // goes on in: the inner cursor moves there once the landing succeeded.
  NxLocalBucketCru* moved = nullptr;
  std::string landingKey;
  i32 resumeTree = -2, resumeBound = -2;
  if (query != nullptr && query->indexStatus != nullptr) {
    resumeTree = query->indexStatus->currentTree;
    resumeBound = query->indexStatus->currentBound;
  }
  if (rc >= 0 && query != nullptr) rc = AdmitByFilter(resource, query, ref, moved, landingKey);
  if (moved != nullptr) landingCursor = moved;
  // The bucket whose index the landing cursor walks: a base class's when
  // the filter's tree lies there.
  NxLocalBucket* landingIn = landingCursor->bucket != nullptr ? landingCursor->bucket : this;
  NxPositionSpec* joined = nullptr;
  NxPositionSpec* landing = probe;
  // The landing is the object's entry where the walk delivers it.
  if (rc >= 0 && (landingIn != this || !SameIndex(landingCursor->logicalIndexId, indexId) ||
                  !landingKey.empty())) {
    rc = SearchFailure(landingIn->JoinFound(resource, landingCursor, ref, joined, landingKey));
    landing = joined;
  }
  if (rc >= 0 && range != nullptr) {
    NxIndexSpec* own = GetIndexSpec(local->logicalIndexId, entry, 1);
    NxPositionalIndexService* ownService = Positional(own);
    const int admitted = ownService != nullptr ? ownService->CheckFilter(range, landing)
                                               : ERR_NX_INDEX_SERVICE_INVALID;
    if (admitted < 0) rc = ERR_NX_KEY_NOT_FOUND;
  }
  if (rc >= 0) {
    const int assigned = landingIn->AssignPositionSpec(resource, landingCursor, landing);
    if (assigned < 0) rc = assigned;
    if (landingCursor != local) {
      local->positionNumber = 0;
      local->entryCount = static_cast<u32>(total);
    }
  }
  if (joined != nullptr) (void)landingIn->DeletePositionSpec(joined);  // a position of this call only
  (void)DeletePositionSpec(probe);
  if (moved != nullptr) {
    if (rc >= 0) {
      query->DropInner();
      query->inner = moved;
      query->bucket = landingIn;
    } else {
      (void)landingIn->DeletePositionSpec(moved);
    }
  }
  if (rc < 0 && query != nullptr && query->indexStatus != nullptr) {
    query->indexStatus->currentTree = resumeTree;
    query->indexStatus->currentBound = resumeBound;
  }
  if (rc < 0) return mapped(rc);

  if (indexId <= 0) ref.D = 0;
  if (result != nullptr && wanted > 0) *result = ref;
  found = wanted > 0 ? 1 : 0;
  if (get != 0 && buffers != nullptr) {
    NxLocalAdmin* admin = LocalAdmin();
    NxBucket* self = this;
    rc = admin != nullptr ? admin->GetBuf(resource, nullptr, ref, lock, watch, 1, 0, buffers,
                                          nxbucket::kCollectRecords, self)
                          : ERR_NX_NOT_OPENED;
  }
  return mapped(rc);
}

int NxLocalBucket::SearchGet(NxTransactionResource* resource, NxBucketCru* cursor, short indexId,
                             NxSrchSpec* spec, short n, short& number, u8 flagByte, u16 op,
                             NxRef* refs, const NxLockSpec* lock, const NxWatchSpec* watch,
                             NxPCBufCollection* buffers) {
  return _Search(resource, (op & kGetBits) != 0 ? 1 : 0, cursor, indexId, 0, nullptr, spec, n,
                 number, flagByte, op, refs, lock, watch, buffers);
}

int NxLocalBucket::SearchIndex(NxBucketCru* cursor, short indexId, u32 length, void* key,
                               NxRef& out) {
  short found = 1;
  return _Search(nullptr, 0, cursor, indexId, length, key, nullptr, 0, found, kRawFlagByte,
                 kRawOperator, &out, nullptr, nullptr, nullptr);
}

int NxLocalBucket::Lookup(NxBucketCru* cursor, short indexId, NxSearchCriteria* criteria, u32 n,
                          u8 flagByte, NxRef* refs) {
  if (n == 0) return 0;
  if (criteria == nullptr || refs == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 hits = 0;
  int failure = 0;
  for (u32 i = 0; i < n; ++i) {
    short found = 1;
    const NxSearchCriteria& key = criteria[i];
    const int rc = _Search(nullptr, 0, cursor, indexId, 0, nullptr, key.specifications,
                           static_cast<short>(key.count), found, flagByte, key.option, &refs[i],
                           nullptr, nullptr, nullptr);
    if (rc >= 0) {
      ++hits;
    } else if (failure == 0 && rc != ERR_NX_KEY_NOT_FOUND && rc != ERR_NX_RANGE) {
      // A broken look-up is not a key that is missing: its code is kept.
      failure = rc;
    }
  }
  if (failure < 0) return failure;
  if (hits == n) return 0;
  return hits > 0 ? WRN_NX_KEY_NOT_FOUND : ERR_NX_KEY_NOT_FOUND;
}

// ---- Ranges and filters ----------------------------------------------------------

void NxLocalBucket::DropFilter(NxLocalBucketCru* cursor) {
  if (cursor->filter == nullptr) return;
  if (cursor->filter->cast2NxSelectRangeData() != nullptr) {
    const NxBkIdxSpecEntry* entry = nullptr;
    NxIndexSpec* spec = GetIndexSpec(cursor->logicalIndexId, entry, 1);
    // Only the service frees the range's cursors; a call without bounds
    // does that and answers that it was given none.
    if (NxPositionalIndexService* service = Positional(spec)) {
      (void)service->SelectRange(spec, cursor, nullptr, nullptr);
    }
  }
  delete cursor->filter;
  cursor->filter = nullptr;
}

int NxLocalBucket::SelectRange(NxBucketCru* cursor, const NxClassId& cls, NxSrchSpec* from,
                               NxSrchSpec* to, u16 lowerIncluded, u16 upperIncluded, short count,
                               u8 flagByte, const NxClassId& target, u16 flags) {
  NxLocalBucketCru* local = LocalCursor(cursor);
  if (local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  DropFilter(local);
  if (from == nullptr && to == nullptr) return 0;
  NxMetaPersClass* desc = nullptr;
  const int rc = GetClassDesc(cls, desc, 1);
  if (rc < 0) return rc;
  const u16 typed = TypedSearchFlags(local->logicalIndexId, flagByte);
  const u16 values = static_cast<u16>(count > 0 ? count : 0);
  NxIndexSearchSpec lower;
  lower.values = from;
  lower.valueCount = values;
  lower.flags = typed;
  lower.compareOp = lowerIncluded != 0 ? kAboveOrEqual : kAbove;
  NxIndexSearchSpec upper;
  upper.values = to;
  upper.valueCount = values;
  upper.flags = typed;
  upper.compareOp = upperIncluded != 0 ? kBelowOrEqual : kBelow;
  return _SelectRange(cursor, desc != nullptr ? desc->GetDescId() : cls,
                      from != nullptr ? &lower : nullptr, to != nullptr ? &upper : nullptr, target,
                      flags);
}

int NxLocalBucket::_SelectRange(NxBucketCru* cursor, const NxClassId& cls, NxIndexSearchSpec* lower,
                                NxIndexSearchSpec* upper, const NxClassId& target, u16 flags) {
  NxLocalBucketCru* local = LocalCursor(cursor);
  if (local == nullptr) return ERR_NX_POSITION_SPEC_INVALID;
  DropFilter(local);
  auto* range = new (std::nothrow) NxSelectRangeData(local);
  if (range == nullptr) return ERR_NX_MEMORY;
  range->flags = flags;
  range->bucket = this;
  local->filter = range;
  // A range for a query of a subclass passes that class and its own
  // subclasses; one of the cursor's class needs no list (the caller's
  // class id is its description's).
  range->filterClass = cls;
  int rc = 0;
  if (cls.classNumber != target.classNumber) {
    NxMetaType* desc = nullptr;
    rc = range->BuildDerivedClasses(cls, target, desc);
    if (rc < 0) {
      DropFilter(local);
      return rc;
    }
    if (desc != nullptr && desc->GetDescId().classNumber == range->filterClass.classNumber) {
      range->filterClass = desc->GetDescId();
    }
  }
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(local->logicalIndexId, entry, 1);
  NxPositionalIndexService* service = Positional(spec);
  rc = service != nullptr ? service->SelectRange(spec, cursor, lower, upper) : ERR_NX_INDEX_SPEC_INVALID;
  if (rc < 0) DropFilter(local);
  return rc;
}

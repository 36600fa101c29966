// The filter a query attaches to a bucket cursor: its class scope, its
// inner cursor, the test of one index entry against the query tree, the
// statistics of a filtered scan and the printing of index keys for the
// query trace.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxposition.h"
#include "inc/nxqlist.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxtreebounds.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqclassdesc.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/objlayout/local_bucket_internal.h"
#include "nxcore/query/qtree_walk.h"

// Decides which index entries a scan lets through and renders keys and counts for the trace.
// BuildDerivedClasses sets the class scope, InitPositionSpec stores a cursor made by the function
// below as the inner one, and ResolveBoundElements, which needs the tree and its index ranges in
// place, ties each range to the condition it came from. Per entry, both match forms end in _match,
// which tests the cheap things first: class, then key, and only then the stored object through
// NxMgr::CompareObject. The statistics object keeps counts and prints its bounds through the same
// key printers.
NxLocalBucketCru* nxbucket::NewLocalCursor(NxLocalBucket* bucket, NxTransactionResource* resource, short indexId,
                                           int& rc) {
  rc = 0;
  if (bucket == nullptr) {
    rc = ERR_NX_NOT_ASSIGNED;
    return nullptr;
  }
  NxPositionSpec* made = bucket->CreatePositionSpec(resource, &rc, indexId);
  NxLocalBucketCru* cursor = made != nullptr ? made->cast2NxLocalBucketCru() : nullptr;
  if (cursor == nullptr) {
    // A position spec that is no local cursor goes back to the bucket that made it. The code is
    // replaced only when creation reported no error, so a null result comes with a negative rc.
    if (made != nullptr) (void)bucket->DeletePositionSpec(made);
    if (rc >= 0) rc = ERR_NX_POSITION_SPEC_INVALID;
  }
  return cursor;
}

// ---- NxBaseFilterData --------------------------------------------------------------

NxBaseFilterData::~NxBaseFilterData() {
  // The inner cursor goes first, because DropInner still needs bucket as a fallback and owner for
  // its comparison, and both are cleared below.
  DropInner();
  delete derived;
  derived = nullptr;
  bucket = nullptr;
  owner = nullptr;
}

// An inner cursor that is the owner itself is only forgotten here, not deleted. Clearing inner at
// the end makes a second call harmless, which happens when NxFilterData's destructor runs before
// this base class's.
void NxBaseFilterData::DropInner() {
  if (inner != nullptr && inner != owner) {
    // The cursor's own bucket is preferred to the filter's. A plain delete is the fallback when
    // there is no bucket or the bucket refuses with a negative code.
    NxLocalBucket* from = inner->bucket != nullptr ? inner->bucket : bucket;
    if (from == nullptr || from->DeletePositionSpec(inner) < 0) delete inner;
  }
  inner = nullptr;
}

u32 NxBaseFilterData::GetTotalOfAllTrees() {
  if (bucket == nullptr) return 0;
  const int n = bucket->GetNum(nullptr, nullptr, -2);
  // A negative answer counts as no entries. Cast directly, -1 would become 4294967295.
  return n > 0 ? static_cast<u32>(n) : 0;
}

// Without a derived list there is no class restriction and every reference passes. The filter's
// own class passes without a lookup, and only class numbers are compared there, so its version
// does not matter.
u16 NxBaseFilterData::IsDerivedFrom(const NxRef& ref) {
  if (derived == nullptr || ref.clid.classNumber == filterClass.classNumber) return 1;
  NxClassId cls = ref.clid;
  return derived->IsDerivedFrom(cls, 1) != 0 ? 1 : 0;
}

// A list is kept only when target is a different class derived from cls. Say cls is number 10 and
// target is its subclass 12: the list is built from 10, confirms 12, and is rebuilt from 12, so
// objects of class 10 no longer pass. If target is not below cls, derived stays null and nothing
// is filtered out by class. On success desc describes the class that the scope ended up with.
int NxBaseFilterData::BuildDerivedClasses(const NxClassId& cls, const NxClassId& target, NxMetaType*& desc) {
  delete derived;
  derived = nullptr;
  filterClass = cls;
  NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
  if (base == nullptr && owner != nullptr && owner->bucket != nullptr) base = owner->bucket->GetDatabase();
  int rc = NxQGetCD_WithVersion(base, cls, &desc, nullptr);
  // For equal class numbers the description is all that is needed; derived is already null, which
  // means no restriction.
  if (rc < 0 || cls.classNumber == target.classNumber) return rc;
  auto* list = new (std::nothrow) NxDerivedList();
  if (list == nullptr) return ERR_NX_MEMORY;
  auto* meta = dynamic_cast<NxMetaClass*>(desc);
  rc = meta != nullptr ? list->BuildDerivedClassesFrom(meta) : ERR_NX_NO_CLASSDESC;
  NxClassId wanted = target;
  if (rc >= 0 && list->IsDerivedFrom(wanted, 1) != 0) {
    // The query asks for a subclass: it alone and its own subclasses pass.
    list->Clear();
    rc = NxQGetCD_WithVersion(base, target, &desc, nullptr);
    meta = rc >= 0 ? dynamic_cast<NxMetaClass*>(desc) : nullptr;
    // The list had to be cleared before this second build, because it binds to a class only while
    // unbound. Otherwise classes not yet in it would still be tested against cls instead of
    // target.
    if (rc >= 0) rc = meta != nullptr ? list->BuildDerivedClassesFrom(meta) : ERR_NX_NO_CLASSDESC;
    if (rc >= 0) {
      filterClass = target;
      derived = list;
      return rc;
    }
  }
  // Reached both on failure and when target is not below cls. In either case derived is null and
  // IsDerivedFrom accepts everything, so a caller has to look at the returned code to tell the two
  // apart.
  delete list;
  return rc;
}

int NxSelectRangeData::InitPositionSpec(NxTransactionResource* resource, short indexId) {
  // An existing cursor is kept and reported as success, even if it was made for another indexId.
  if (inner != nullptr) return 0;
  int rc = 0;
  inner = nxbucket::NewLocalCursor(bucket, resource, indexId, rc);
  return rc;
}

// ---- NxFilterData -------------------------------------------------------------------

NxFilterData::~NxFilterData() {
  // The flag marks a tree that somebody else deletes, such as one belonging to the plan; deleting
  // it here as well would free it twice.
  if ((flags & kTreeNotOwned) == 0 && tree != nullptr) NxQTreeBuilder::DeleteTree(tree);
  tree = nullptr;
  delete idxTrees;
  idxTrees = nullptr;
  delete indexStatus;
  indexStatus = nullptr;
  delete[] keyBuffer;
  keyBuffer = nullptr;
  // The plan owns its tree: it goes after the filter stopped using it.
  DropInner();
  delete plan;
  plan = nullptr;
}

int NxFilterData::GetNumberOfIdxTrees() const {
  return idxTrees != nullptr ? static_cast<int>(idxTrees->GetNum()) : 0;
}

NxIdxTreeArgs* NxFilterData::GetIdxTreeArgs(int i) const {
  return idxTrees != nullptr ? idxTrees->Get(i, 0) : nullptr;
}

int NxFilterData::InitPositionSpec(NxTransactionResource* resource, short indexId) {
  if (inner != nullptr) return 0;
  // When index trees exist, the first one overrides both the indexId passed in and, if its bucket
  // is a local one, the filter's bucket. The cursor then starts on the tree that is scanned first.
  if (NxIdxTreeArgs* first = GetIdxTreeArgs(0)) {
    if (auto* local = dynamic_cast<NxLocalBucket*>(first->bucket)) bucket = local;
    indexId = first->indexId;
  }
  int rc = 0;
  inner = nxbucket::NewLocalCursor(bucket, resource, indexId, rc);
  return rc;
}

NxIdxTreeArgs* NxFilterData::FindIdxTreeArgs(short indexId) {
  if (idxTrees == nullptr || indexStatus == nullptr) return nullptr;
  // Once a tree is current it is returned whatever indexId says. The search below runs only while
  // currentTree is negative, and the first tree with a matching index wins.
  if (indexStatus->currentTree >= 0) return GetIdxTreeArgs(indexStatus->currentTree);
  for (int i = 0; i < GetNumberOfIdxTrees(); ++i) {
    NxIdxTreeArgs* a = GetIdxTreeArgs(i);
    if (a != nullptr && a->indexId == indexId) {
      indexStatus->currentTree = i;
      return a;
    }
  }
  return nullptr;
}

// Adds up the entry counts of the index trees, skipping missing buckets and negative answers: 100,
// -1 and 50 give 150. A bucket used by two trees is counted twice.
u32 NxFilterData::GetTotalOfAllTrees() {
  if (GetNumberOfIdxTrees() == 0) return NxBaseFilterData::GetTotalOfAllTrees();
  u32 total = 0;
  for (int i = 0; i < GetNumberOfIdxTrees(); ++i) {
    NxIdxTreeArgs* a = GetIdxTreeArgs(i);
    NxBucket* of = a != nullptr ? a->bucket : nullptr;
    const int n = of != nullptr ? of->GetNum(nullptr, nullptr, -2) : 0;
    if (n > 0) total += static_cast<u32>(n);
  }
  return total;
}

// Gives the tree element behind range k of index tree t, as ResolveBoundElements stored it. Null
// means that the position is out of range, that nothing was resolved yet, or that no element was
// found for the range.
NxQTree* NxFilterData::BoundElement(int t, int k) const {
  if (t < 0 || k < 0 || static_cast<size_t>(t) >= boundElements.size()) return nullptr;
  const auto& of = boundElements[static_cast<size_t>(t)];
  return static_cast<size_t>(k) < of.size() ? of[static_cast<size_t>(k)] : nullptr;
}

namespace {

// Appends the direct operands of an element and leaves out null ones. An element of any other kind
// adds nothing, which ends the walk at the leaves.
void Operands(NxQTElem* e, std::vector<NxQTElem*>& out) {
  if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    if (op->GetLeft() != nullptr) out.push_back(op->GetLeft());
    if (op->GetRight() != nullptr) out.push_back(op->GetRight());
  } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
    if (sub->GetSubTree() != nullptr) out.push_back(sub->GetSubTree());
  } else if (NxCompoundElem* compound = e->cast2NxCompoundElem()) {
    for (u32 i = 0; i < compound->GetNumComponents(); ++i) {
      NxQTElem* c = nullptr;
      if (compound->Get(c, static_cast<int>(i)) == 0 && c != nullptr) out.push_back(c);
    }
  }
}

// The result points into the element itself, so it is valid only as long as the tree is.
const NxTreeBounds* OwnBounds(NxQTElem* e) {
  if (NxTypeElem* t = e->cast2NxTypeElem()) return &t->GetTreeBounds();
  if (NxFullTextElem* f = e->cast2NxFullTextElem()) return &f->GetTreeBounds();
  return nullptr;
}

// An element counts as being above itself, so the climb in ResolveBoundElements can stop at its
// starting point.
bool IsAbove(NxQTElem* above, NxQTElem* e) {
  for (; e != nullptr; e = e->GetParent()) {
    if (e == above) return true;
  }
  return false;
}

}  // namespace

// Fills boundElements[t][k] for each range of each index tree. A range that names its element is
// taken at its word; otherwise its key buffers are traced back to the elements whose own bounds
// hold them.
void NxFilterData::ResolveBoundElements() {
  boundElements.clear();
  if (idxTrees == nullptr || tree == nullptr) return;
  // Which element's own bounds hold a key buffer.
  std::vector<std::pair<const u8*, NxQTElem*>> owners;
  std::vector<NxQTElem*> pending{tree};
  while (!pending.empty()) {
    NxQTElem* e = pending.back();
    pending.pop_back();
    if (const NxTreeBounds* own = OwnBounds(e)) {
      if (own->lowerKey != nullptr) owners.emplace_back(own->lowerKey, e);
      if (own->upperKey != nullptr) owners.emplace_back(own->upperKey, e);
    }
    Operands(e, pending);
  }
  const auto ownerOf = [&](const u8* key) -> NxQTElem* {
    if (key == nullptr) return nullptr;
    for (const auto& o : owners) {
      // Buffers are matched by address, not by content: two conditions with equal key values stay
      // distinct, and a copied key finds no owner.
      if (o.first == key) return o.second;
    }
    return nullptr;
  };
  for (int t = 0; t < GetNumberOfIdxTrees(); ++t) {
    NxIdxTreeArgs* args = GetIdxTreeArgs(t);
    std::vector<NxQTree*> elements;
    for (u32 k = 0; args != nullptr && k < args->GetNumRanges(); ++k) {
      NxTreeBounds bounds;
      NxQTree* found = nullptr;
      if (args->Get(static_cast<int>(k), bounds) == 0) {
        found = bounds.element;
        if (found == nullptr) {
          NxQTElem* low = ownerOf(bounds.lowerKey);
          NxQTElem* high = ownerOf(bounds.upperKey);
          NxQTElem* both = low != nullptr ? low : high;
          if (low != nullptr && high != nullptr && low != high) {
            // The two ends come from different conditions, so the range belongs to their nearest
            // common ancestor. For a > 5 AND a < 9 the climb starts at a > 5, which is not above a
            // < 9, and stops at the AND element. Without a common ancestor the result is null.
            both = low;
            while (both != nullptr && !IsAbove(both, high)) both = both->GetParent();
          }
          found = both;
        }
      }
      // Pushed even when null, so that position k here stays the range number k. The outer list
      // keeps step with the tree numbers in the same way.
      elements.push_back(found);
    }
    boundElements.push_back(std::move(elements));
  }
}

// Makes sure the key buffer has at least size bytes. It never shrinks, and growing it discards the
// old content, so pointers into the former buffer must not be kept across this call.
int NxFilterData::ReserveKeyBuffer(u16 size) {
  if (keyBuffer != nullptr && keyBufferSize >= size) return 0;
  delete[] keyBuffer;
  // A size of 0 still allocates one byte, so the buffer is null only after a failed allocation.
  // The size is then set to 0 and the next call tries again.
  keyBuffer = new (std::nothrow) u8[size == 0 ? 1 : size]();
  keyBufferSize = keyBuffer != nullptr ? size : 0;
  return keyBuffer != nullptr ? 0 : ERR_NX_MEMORY;
}

// Tests an entry against the filter's own tree, class scope and sort descriptions. On a hit the
// sort values stay in the entry, and the caller has to free them.
u16 NxFilterData::match(NxTransactionResource* resource, NxQTree* t1, NxQTree* t2, NxQTree* t3,
                        NxQListEntry& entry, const u8* key, u32 keyLength, int& err, u16 mode) {
  return _match(resource, t1, t2, t3, tree, entry, key, keyLength, derived, err, sortCount, sortDescs, mode);
}

u16 NxFilterData::match(NxTransactionResource* resource, NxQTree* t1, NxQTree* t2, NxQTree* t3, NxRef& ref,
                        const u8* key, u32 keyLength, NxQSortValue* /*sortValue*/, int& err) {
  NxQListEntry entry;
  entry.ref = ref;
  entry.SetVerified(true);
  // Mode 1 rules out the provisional hit of mode 0, so the answer rests on the key or on the
  // object itself. The entry is a temporary one, hence its sort values are freed before returning.
  const u16 hit = _match(resource, t1, t2, t3, tree, entry, key, keyLength, derived, err, sortCount, sortDescs, 1);
  entry.FreeSortValues();
  return hit;
}

namespace {

// Codes of objects that drop out of the walk become their warnings.
int Normalised(int err) {
  // A record that lacks a queried member is treated like a deleted object. It drops out with a
  // warning and does not end the scan as an error would.
  if (err == WRN_NX_ALREADY_DELETED || err == ERR_NX_ALREADY_DELETED || err == ERR_NX_NO_MEMBER) {
    return WRN_NX_ALREADY_DELETED;
  }
  if (err == ERR_NX_OBJECT_LOCKED || err == ERR_NX_ACCESS_DENIED) return WRN_NX_LOCKED_OBJECTS;
  return err;
}

}  // namespace

// Works in stages, each of which can settle the answer: the class scope, the bound's condition t1
// on the key, then root on the object. t3 matters only by being present, and derived, sortCount
// and sortDescs are the parameters, which hide the members of the same names.
u16 NxFilterData::_match(NxTransactionResource* resource, NxQTree* t1, NxQTree* /*t2*/, NxQTree* t3,
                         NxQTElem* root, NxQListEntry& entry, const u8* key, u32 keyLength, NxDerivedList* derived,
                         int& err, u16 sortCount, NxQSortValueDesc* sortDescs, u16 mode) {
  err = 0;
  if (!entry.ref.IsValid() || root == nullptr) return 0;
  if (derived != nullptr) {
    NxClassId cls = entry.ref.clid;
    // Tested before sort values are allocated or an object is read, so entries of other classes
    // cost only a lookup.
    if (derived->IsDerivedFrom(cls, 1) == 0) return 0;
  }
  // Remembers whether the caller brought the array, because only one allocated here may be freed
  // on a miss.
  NxQSortValue* const given = entry.sortValues;
  if (sortCount != 0 && entry.sortValues == nullptr) {
    entry.sortValues = NxQSortValue::AllocArray(sortCount);
    if (entry.sortValues == nullptr) {
      err = ERR_NX_MEMORY;
      return 0;
    }
  }
  NxBase* base = resource != nullptr ? resource->GetBase() : nullptr;
  u16 hit = 0;
  // The bound's own condition on the key: false there means this bound
  // does not hold the object (another bound or tree may).
  bool keyDecided = false;
  bool rejected = false;
  if (t1 != nullptr && key != nullptr) {
    NxQTXCmpArgs onKey(key, keyLength);
    onKey.base = base;
    onKey.sortValues = entry.sortValues;
    onKey.sortDescs = sortDescs;
    int code = 0;
    const int holds = t1->Compare(&onKey, code);
    if (code < 0) {
      rejected = true;
    } else if (code == WRN_NX_UNCOMPARABLE || code == WRN_NX_UNCOMPARED) {
      // The key cannot settle the condition, which is neither a hit nor a miss, so the decision is
      // left to the steps below.
      keyDecided = false;
    } else if (holds == 0) {
      rejected = true;
    } else {
      keyDecided = true;
    }
  }
  if (!rejected) {
    NxQTree* proven = keyDecided ? t1 : nullptr;
    if (proven != nullptr && proven == root) {
      // The key alone decided the whole condition.
      hit = 1;
    } else if (mode == 0 && t3 != nullptr) {
      // The object is not read in this mode. If the key did not decide either, the entry is only a
      // provisional hit, and clearing its verified mark tells later steps so.
      hit = 1;
      if (!keyDecided) entry.SetVerified(false);
    } else {
      NxMgr* objects = base != nullptr ? base->GetNxMgr() : nullptr;
      if (objects == nullptr) {
        err = ERR_NX_NOT_OPENED;
      } else {
        // What the key proved is not compared again on the object.
        if (proven != nullptr) proven->Shadow(1);
        // The comparison runs without lock or watch. It also gets the entry itself, so it can mark
        // the entry verified and evaluated on a hit, and replace its reference when the object has
        // moved.
        NxQTBufCmpArgs onObject(base, entry.ref);
        onObject.sortValues = entry.sortValues;
        onObject.sortDescs = sortDescs;
        hit = objects->CompareObject(resource, root, &onObject, nullptr, nullptr, err, &entry) != 0 ? 1 : 0;
        // The tree is shared by all entries of the scan, so the shadow must be lifted whatever the
        // comparison returned. Left on, it would exclude this condition for the next entry, whose
        // key may not satisfy it.
        if (proven != nullptr) proven->Shadow(0);
      }
    }
  }
  err = Normalised(err);
  // A hit keeps the array for the caller. On a miss, one allocated here is freed and the pointer
  // cleared, so the entry does not refer to freed memory.
  if (given == nullptr && hit == 0 && entry.sortValues != nullptr) {
    NxQSortValue::FreeArray(entry.sortValues);
    entry.sortValues = nullptr;
  }
  // The count shares the flags word with the state bits, which are preserved. With three sort
  // values a hit stores 3; a miss whose array was freed stores 0, so count and array agree.
  entry.flags = static_cast<u16>((entry.flags & ~NxQListEntry::kCountMask) |
                                 (entry.sortValues != nullptr ? (sortCount & NxQListEntry::kCountMask) : 0));
  return hit;
}

// ---- Printing keys -------------------------------------------------------------------

int PrintXKeyComp(NxTypeMgr* types, char type, u32 elements, const u8* key, u16 length, u8 /*format*/,
                  u16 componentLength, NxString& out, void* scratch) {
  if (types == nullptr) return -1;
  // Limited by what is left of the key: with 6 bytes left and a component of 8, only 6 are
  // translated.
  const u16 bytes = std::min(length, componentLength);
  if (bytes == 0 || key == nullptr) {
    out += "<nil>";
    return 0;
  }
  const u32 count = std::max<u32>(elements, 1);
  // A scratch value belongs to the caller and is only filled. One created here is deleted at the
  // end with the same type and count.
  void* value = scratch != nullptr ? scratch : types->Create(type, count);
  if (value == nullptr) {
    out += "<nil>";
    return 0;
  }
  // Never more than the component's bytes are read.
  types->Translate(type, value, NX_FORMAT_MEMORY, types->MemLenGet(type, count), key, NX_FORMAT_RECORD, bytes,
                   count);
  NxString text;
  types->PrintToNxString(type, text, value, nullptr, count);
  out += text;
  if (scratch == nullptr) types->Delete(type, value, count);
  return 0;
}

int PrintXKey(NxTypeMgr* types, NxIndexSpec* spec, NxIndexMP* path, const u8* key, u16 length, NxString& out) {
  if (types == nullptr || spec == nullptr || path == nullptr || key == nullptr) return -1;
  if (spec->service == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;
  NxIndexStatus* status = nullptr;
  (void)spec->service->GetStatus(spec, NxIndexStatus::NxIS_INDEX_KEY, status, nullptr);
  // Takes over the status, so it is freed on each return below. A null or different status simply
  // leaves figures null.
  std::unique_ptr<NxIndexStatus> owned(status);
  auto* figures = dynamic_cast<NxIndexInformation*>(status);
  NxIndexCompoundMP* compound = path->cast2NxIndexCompoundMP();
  // A path that is not compound has a single component, so the whole key is printed as one value
  // without braces.
  if (compound == nullptr) {
    return PrintXKeyComp(types, static_cast<char>(path->GetTypeId()), 1, key, length, 0x81, length, out, nullptr);
  }
  out += "{";
  const u8* at = key;
  u16 left = length;
  const u32 components = compound->GetNumComponents();
  for (u32 i = 0; i < components; ++i) {
    if (i > 0) out += ",";
    NxIndexMP* component = nullptr;
    if (compound->GetComponent(component, static_cast<int>(i), NxSTART) != 0 || component == nullptr) {
      out += "<nil>";
      continue;
    }
    // Without known member lengths a component claims all the remaining bytes, and those after it
    // print as <nil>.
    u16 size = figures != nullptr && figures->memberLengths != nullptr && i < figures->memberCount
                   ? figures->memberLengths[i]
                   : left;
    (void)PrintXKeyComp(types, static_cast<char>(component->GetTypeId()), 1, at, left, 0x81, size, out, nullptr);
    // Moves on only while bytes remain. A 12-byte key with lengths 4 and 8 prints its first 4
    // bytes, then the other 8, which sets left to 0; a third component would print <nil>.
    if (size < left) {
      at += size;
      left = static_cast<u16>(left - size);
    } else {
      left = 0;
    }
  }
  out += "}";
  return 0;
}

// ---- NxQFilterStatistic -------------------------------------------------------------

NxQFilterStatistic::NxQFilterStatistic(short level, NxIndexSpec* spec, NxIndexMP* path)
    : traceLevel(level), indexSpec(spec), indexPath(path) {}

// Appends one bound as its operator followed by the key. A missing key means that side is open and
// prints as <nil> with no operator.
void PrintXBound(NxTypeMgr* types, NxIndexSpec* spec, NxIndexMP* path, const u8* key, u32 length, u16 op,
                 NxString& out) {
  if (key == nullptr) {
    out += "<nil>";
    return;
  }
  // The operator is a set of bits and the signs add up in this order: LT with EQ gives "<=", GT
  // with EQ gives ">=".
  if ((op & NxCMP_LT) != 0) out += "<";
  if ((op & NxCMP_GT) != 0) out += ">";
  if ((op & NxCMP_EQ) != 0) out += "=";
  out += " ";
  (void)PrintXKey(types, spec, path, key, static_cast<u16>(length), out);
}

// Starts a new count: all is the number of entries that the compares are later set against, and
// the texts of an earlier scan are dropped.
void NxQFilterStatistic::Init(u32 all, NxTreeBounds* bounds, NxTypeMgr* types, char /*keyType*/, u32) {
  total = all;
  compares = hits = unverifiedHits = 0;
  lowerText = NxString("");
  upperText = NxString("");
  if (traceLevel > 3 && bounds != nullptr && types != nullptr && indexSpec != nullptr && indexPath != nullptr) {
    PrintXBound(types, indexSpec, indexPath, bounds->lowerKey, bounds->lowerKeyLength, bounds->lowerOperator, lowerText);
    PrintXBound(types, indexSpec, indexPath, bounds->upperKey, bounds->upperKeyLength, bounds->upperOperator, upperText);
  } else {
    lowerText = NxString("???");
    upperText = NxString("???");
  }
}

void NxQFilterStatistic::Print(NxString& out, u32) {
  out += "    compares    : ";
  out += NxString(std::to_string(compares).c_str());
  out += " of ";
  out += NxString(std::to_string(total).c_str());
  out += "\n    num of hits : ";
  out += NxString(std::to_string(hits).c_str());
  out += "\n    .. of warns : ";
  out += NxString(std::to_string(unverifiedHits).c_str());
  // The same threshold as in Init, so the placeholder appears only when the bounds could not be
  // rendered at a level that prints them. The last line is left without a line break.
  if (traceLevel > 3) {
    out += "\n    lower bound : ";
    out += lowerText;
    out += "\n    upper bound : ";
    out += upperText;
  }
}

// The system table of a dictionary: the descriptions of the dictionary's
// own storage classes, built in memory from the static descriptions
// compiled into the kernel every time a dictionary opens: all at once, or
// each on its first use.
#include <atomic>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// The class number of NxTupleSet, the string set of parameter sets.
constexpr u16 kTupleSetNumber = 53;

// A null className counts as no match, so strcmp never gets a null pointer.
bool Named(const NxStaticSystemClass* s, const char* name) {
  return s->className != nullptr && std::strcmp(s->className, name) == 0;
}

// The constructor gets the address of the caller's id counter, and the counter then steps down by
// one. It steps even when the allocation fails and null is returned, so each call uses up exactly
// one id, and the order of the calls decides which object gets which id.
template <class T>
T* MakeObject(NxClassDict* dict, NxObjId& oid) {
  NxPtr2SurrTuple* tuple = nullptr;
  T* object = new (std::nothrow) T(dict, &oid, tuple);
  --oid;
  return object;
}

// An index of the class over its members (name, significance), named
// alike in its wrapper and its definition.
int AddIndex(NxClassDict* dict, NxMetaPersClass* cls, const char* className, const char* name,
             bool unique, const std::vector<std::pair<const char*, short>>& members,
             NxObjId& oid) {
  // Both parts are requested before either is checked. Deleting a null pointer does nothing, so
  // one error path serves whichever of the two is missing.
  auto* wrapper = MakeObject<NxIndexDesc>(dict, oid);
  auto* definition = MakeObject<NxIdxDesc>(dict, oid);
  if (wrapper == nullptr || definition == nullptr) {
    delete wrapper;
    delete definition;
    return ERR_NX_MEMORY;
  }
  wrapper->indexname = name;
  // From here on the definition hangs on the wrapper, and the later error paths delete the wrapper
  // alone.
  wrapper->desc = definition;
  definition->linkname = className;
  definition->indexname = name;
  NxIdxEntry* root = nullptr;
  NxIdxCompoundEntry* compound = nullptr;
  // An index over several members needs a compound entry as its root, with the member entries
  // appended to it in key order. A single member is its own root. So MetaTypeDescidIdx, over
  // descid alone, has a member entry as its root, while NxCNAnixoNameIdx has a compound of
  // nixoClassName and nixoKey.
  if (members.size() > 1) {
    compound = MakeObject<NxIdxCompoundEntry>(dict, oid);
    root = compound;
  }
  for (const auto& m : members) {
    auto* entry = MakeObject<NxIdxMemberEntry>(dict, oid);
    if (entry == nullptr) {
      delete wrapper;
      return ERR_NX_MEMORY;
    }
    entry->membername = m.first;
    entry->SetSignificance(m.second);
    if (compound != nullptr) {
      (void)compound->Append(entry);
    } else {
      root = entry;
    }
  }
  if (root == nullptr) {
    delete wrapper;
    return ERR_NX_MEMORY;
  }
  // Uniqueness is set once, on the root entry, whether that is a compound or a single member.
  if (unique) root->SetUnique();
  // The definition is completed before the class receives the wrapper. Only negative results count
  // as failures here. Positive ones are folded into the 0 returned at the end, which matters
  // because callers treat every nonzero result as an error.
  int rc = definition->AppendIdxEntry(root);
  if (rc >= 0) rc = cls->AppendIdxDesc(wrapper);
  if (rc < 0) {
    delete wrapper;
    return rc;
  }
  return 0;
}

// Only two classes get indexes here, and every other record returns 0 untouched. On failure the
// class remains the caller's to delete, and it may already hold the first of its two indexes.
int AddIndexes(NxClassDict* dict, const NxStaticSystemClass* s, NxMetaPersClass* cls,
               NxObjId& oid) {
  if (Named(s, "NxMetaType")) {
    int rc = AddIndex(dict, cls, "NxMetaType", "MetaTypeDescidIdx", true, {{"descid", 0}}, oid);
    if (rc == 0) {
      rc = AddIndex(dict, cls, "NxMetaType", "MetaTypeNameIdx", false, {{"typename", 62}}, oid);
    }
    return rc;
  }
  if (Named(s, "NxClassNameAlias")) {
    int rc = AddIndex(dict, cls, "NxClassNameAlias", "NxCNAnixoNameIdx", false,
                      {{"nixoClassName", 20}, {"nixoKey", 10}}, oid);
    if (rc == 0) {
      rc = AddIndex(dict, cls, "NxClassNameAlias", "NxCNAaliasNameIdx", false,
                    {{"aliasClassName", 50}, {"nixoKey", 10}}, oid);
    }
    return rc;
  }
  return 0;
}

// The container descriptions of the meta model.
struct ContainerDesc {
  const char* name;
  // Selects which of the later fields MakeContainer reads: typeId when true, element when false.
  bool typeSet;
  NxClassId classId;
  const char* element;  // link name of a class set
  u8 typeId;            // base type of a type set
};

// The list is built afresh on each call. Its order matters to the whole build, which creates the
// containers in this order from a falling id counter.
std::vector<ContainerDesc> Containers() {
  return {
      {"NxMemberCSetIndirect", false, NxMemberCSetIndirect::ClassIdentifier.GetLocalClassId(),
       "NxMember", 0},
      {"NxInheritCSetIndirect", false, NxInheritCSetIndirect::ClassIdentifier.GetLocalClassId(),
       "NxInherit", 0},
      {"NxIdxEntryCSetIndirect", false,
       NxIdxEntryCSetIndirect::ClassIdentifier.GetLocalClassId(), "NxIdxEntry", 0},
      {"NxIndexDescCSetIndirect", false,
       NxIndexDescCSetIndirect::ClassIdentifier.GetLocalClassId(), "NxIndexDesc", 0},
      {"NxIndexMPCSetIndirect", false, NxIndexMPCSetIndirect::ClassIdentifier.GetLocalClassId(),
       NxNO_LINK_NAME, 0},
      {"NxClassIdCSet", true, NxClassIdCSet::ClassIdentifier.GetLocalClassId(), nullptr,
       static_cast<u8>(NxCLID_T)},
      {"NxTupleSet", true, NxClassId(kTupleSetNumber, 0), nullptr, static_cast<u8>(NxSTRING_T)},
  };
}

// The container of the meta model that c describes, with its creation
// time; null without memory.
NxMetaSet* MakeContainer(NxClassDict* dict, const ContainerDesc& c, NxObjId& oid,
                         const NxDateTime& stamp) {
  NxMetaSet* set = nullptr;
  // A set of a base type stores its items directly and is described by a type id. A set of classes
  // refers to its items indirectly and is described by the link name of the element class.
  if (c.typeSet) {
    auto* typeSet = MakeObject<NxMetaTypeSet>(dict, oid);
    if (typeSet != nullptr) typeSet->SetTypeId(c.typeId);
    set = typeSet;
    if (set != nullptr) set->SetItemAccMeth(NxDIRECT);
  } else {
    set = MakeObject<NxMetaPersClassSet>(dict, oid);
    if (set != nullptr) {
      NxString link(c.element);
      set->SetLinkName(link);
      set->SetItemAccMeth(NxINDIRECT);
    }
  }
  // Catches a failed allocation from either branch, so the settings common to both kinds can
  // follow without further checks.
  if (set == nullptr) return nullptr;
  set->SetTime(stamp);
  set->SetSetType(NxCSET);
  set->SetTypeName(NxString(c.name));
  set->SetDescId(c.classId);
  return set;
}

// The description of a static record, not bound to a handle.
int MakeDictionaryClass(NxClassDict* dict, const NxStaticSystemClass* staticDesc, NxObjId& oid,
                        const NxDateTime& stamp, NxMetaPersClass*& out) {
  out = nullptr;
  NxPtr2SurrTuple* tuple = nullptr;
  // The record supplies its own factory, which returns an untyped pointer. The cast below is valid
  // only if that pointer was converted from an NxMetaPersClass pointer. The id counter steps down
  // as in MakeObject.
  void* made = staticDesc->makeDesc(dict, &oid, tuple, nullptr);
  --oid;
  if (made == nullptr) return ERR_NX_MEMORY;
  auto* cls = static_cast<NxMetaPersClass*>(made);
  cls->SetTime(stamp);
  // The result is handed over only after the static record has been read. On a negative result the
  // half-made class is deleted and out stays null, so the caller has nothing to free.
  const int rc = cls->ReadStaticDesc(staticDesc);
  if (rc < 0) {
    delete cls;
    return rc;
  }
  out = cls;
  return 0;
}

// Number and version must both agree; two versions of one class number are different descriptions.
bool SameId(const NxClassId& a, u16 number, u16 version) {
  return a.classNumber == number && a.version == version;
}

}  // namespace

// Registers a handle with a class id, a name and a null object id for each static description,
// without building any description. CreateDictionaryClass looks these handles up later, so this
// has to run first. The first nonzero result of RegisterHandle stops the loop and is returned as
// it is, positive ones included; handles registered before it stay registered.
int NxMetaClasses::OpenDictionaryHandles(NxClassDict* dict) {
  std::vector<const NxStaticSystemClass*> all;
  for (const NxStaticSystemClass* const* s = NxStaticClassDescs; *s != nullptr; ++s) {
    all.push_back(*s);
  }
  // The parameter set's description is kept apart from the null-terminated table, so it is added
  // by hand.
  all.push_back(&NxStaticParameterSetDesc);
  for (const NxStaticSystemClass* s : all) {
    auto* h = new (std::nothrow) NxMetaTypeHandle(NxObjId(), s->classId->GetLocalClassId());
    if (h == nullptr) return ERR_NX_MEMORY;
    h->SetDictionary(dict);
    NxString* name = nullptr;
    const NxString className(s->className);
    const int rc = RegisterHandle(h, name, &className);
    if (rc != 0) {
      // A duplicate's data went to the present handle.
      delete h;
      return rc;
    }
  }
  return 0;
}

// Builds the description and ties it to the handle already registered under its class id, in both
// directions: the handle gets the description and its object id, the description gets the handle.
// The caller still has to append the class to the table.
int NxMetaClasses::CreateDictionaryClass(NxClassDict* dict, const NxStaticSystemClass* staticDesc,
                                         NxObjId& oid, NxMetaPersClass*& out,
                                         const NxDateTime& stamp) {
  out = nullptr;
  NxMetaPersClass* cls = nullptr;
  const int rc = MakeDictionaryClass(dict, staticDesc, oid, stamp, cls);
  if (rc < 0) return rc;
  NxMetaTypeHandle* h = nullptr;
  if (GetWithVersion(h, staticDesc->classId->GetLocalClassId()) != 0) {
    NIXO_assert("pClassDict->Get( pHandle, *(staticDesc_in->classid) ) == 0", "src/nxodlist",
                __LINE__);
  }
  h->SetClassDesc(cls);
  h->SetObjId(cls->GetObjId());
  cls->SetHandle(h);
  out = cls;
  return 0;
}

// Builds the whole system table at once: static classes with their indexes, then the containers,
// then the parameter set. Only when all are appended are they set up, linked, prepared and given
// their buckets. Any nonzero result skips the remaining steps and ends in CloseAll.
int NxMetaClasses::OpenDictionaryClasses(NxClassDict* dict, int createIndexes) {
  // The counter starts one below the first temporary surrogate and falls from there, one id for
  // each object made.
  NxObjId oid = StartOfTempSurrs();
  --oid;
  // The creation time of every description made here: the clock read once.
  const NxDateTime opened;
  int rc = 0;
  for (const NxStaticSystemClass* const* s = NxStaticClassDescs; rc == 0 && *s != nullptr; ++s) {
    NxMetaPersClass* cls = nullptr;
    rc = CreateDictionaryClass(dict, *s, oid, cls, opened);
    if (rc < 0) break;
    if (AddIndexes(dict, *s, cls, oid) != 0 || Append(cls, nullptr, 0, 0) != 0) {
      rc = ERR_NX_INTERNAL_ERROR;
    }
  }
  for (const ContainerDesc& c : Containers()) {
    // Also stops the loop before its first pass when the static classes failed, so that error is
    // not overwritten.
    if (rc != 0) break;
    NxMetaSet* set = MakeContainer(dict, c, oid, opened);
    if (set == nullptr) {
      rc = ERR_NX_MEMORY;
      break;
    }
    if (Append(set, nullptr, 0, 0) != 0) {
      // Not in the table: nothing else deletes it.
      delete set;
      rc = ERR_NX_INTERNAL_ERROR;
    }
  }
  if (rc == 0) {
    NxMetaPersClass* parameters = nullptr;
    rc = CreateDictionaryClass(dict, &NxStaticParameterSetDesc, oid, parameters, opened);
    if (rc == 0 && Append(parameters, nullptr, 0, 0) != 0) rc = ERR_NX_INTERNAL_ERROR;
  }
  if (rc == 0) {
    // These steps run over the complete table, one after the other, each only if the previous one
    // returned exactly 0.
    SynchronizeNames();
    rc = Setup(nullptr);
  }
  if (rc == 0) rc = Link();
  if (rc == 0) rc = Prepare();
  // The system-class indexes are created with the bucket layer.
  if (rc == 0) rc = OpenBuckets(dict, createIndexes);
  if (rc != 0) CloseAll();
  return rc;
}

namespace {

// The class of a static description, or of a container of the meta model,
// with its indexes: not in the table yet.
int BuildSystemClass(NxClassDict* dict, u16 classNumber, u16 version, NxObjId& oid,
                     const NxDateTime& stamp, NxMetaType*& out) {
  out = nullptr;
  const NxStaticSystemClass* record = nullptr;
  // The search does not stop at a hit, so the last record with this number and version would win.
  for (const NxStaticSystemClass* const* s = NxStaticClassDescs; *s != nullptr; ++s) {
    if (SameId((*s)->classId->GetLocalClassId(), classNumber, version)) record = *s;
  }
  if (SameId(NxStaticParameterSetDesc.classId->GetLocalClassId(), classNumber, version)) {
    record = &NxStaticParameterSetDesc;
  }
  if (record != nullptr) {
    NxMetaPersClass* cls = nullptr;
    int rc = MakeDictionaryClass(dict, record, oid, stamp, cls);
    if (rc < 0) return rc;
    rc = AddIndexes(dict, record, cls, oid);
    // The class is not in the table yet, so it has to be deleted here. A positive result becomes
    // an error code, which leaves the caller with just 0 or a negative value to tell apart.
    if (rc != 0) {
      delete cls;
      return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
    }
    out = cls;
    return 0;
  }
  for (const ContainerDesc& c : Containers()) {
    if (!SameId(c.classId, classNumber, version)) continue;
    NxMetaSet* set = MakeContainer(dict, c, oid, stamp);
    if (set == nullptr) return ERR_NX_MEMORY;
    out = set;
    return 0;
  }
  return ERR_NX_NO_CLASSDESC;
}

}  // namespace

// The counterpart of OpenDictionaryClasses for building on first use. It registers the containers'
// handles, prepares the state that later builds draw on, switches building on, and then builds
// only the root class and opens its bucket. Any failure ends in CloseAll.
int NxMetaClasses::DeferDictionaryClasses(NxClassDict* dict) {
  // The containers' handles beside those of the static descriptions.
  int rc = 0;
  for (const ContainerDesc& c : Containers()) {
    auto* h = new (std::nothrow) NxMetaTypeHandle(NxObjId(), c.classId);
    if (h == nullptr) {
      rc = ERR_NX_MEMORY;
      break;
    }
    h->SetDictionary(dict);
    NxString* name = nullptr;
    const NxString typeName(c.name);
    rc = RegisterHandle(h, name, &typeName);
    if (rc != 0) {
      delete h;
      // A positive result from RegisterHandle is a failure too and is turned into a negative code.
      if (rc > 0) rc = ERR_NX_INTERNAL_ERROR;
      break;
    }
  }
  if (rc == 0) {
    SynchronizeNames();
    // The id counter and the time stamp are set before the flag. The release store pairs with the
    // acquire loads in the methods below, so a thread that sees the flag set also sees both
    // values. Classes built much later still carry this one stamp.
    nextSystemOid_ = StartOfTempSurrs();
    --nextSystemOid_;
    systemStamp_ = NxDateTime();
    buildsOnUse_.store(true, std::memory_order_release);
    // The root class and its bucket, as the whole build opens it.
    NxMetaTypeHandle* handle = nullptr;
    // The flag has to be set by now, since BuildOnFirstUse declines while it is clear.
    rc = GetClassDesc(handle, NxObject::ClassIdentifier.GetLocalClassId().classNumber);
    NxMetaType* root = rc == 0 ? handle->GetClassPtr(rc, 3) : nullptr;
    NxAdmin* admin = dict->GetAdmin();
    // Each check runs only while rc is not negative, so the first error is the one reported. A
    // positive rc from the lookup leaves root null and becomes an internal error here, so a
    // positive value after OpenBucket can only be its own.
    if (rc >= 0 && (root == nullptr || root->HasBucket() == 0)) rc = ERR_NX_INTERNAL_ERROR;
    if (rc >= 0 && admin == nullptr) rc = ERR_NX_NOT_OPENED;
    if (rc >= 0) rc = admin->OpenBucket(root->cast2NxMetaPersClass(), 0);
    if (rc > 0) rc = ERR_NX_DATABASE_MISMATCH;
  }
  if (rc != 0) CloseAll();
  return rc;
}

// Returns 0 with the new description in out, 1 when the handle is not one to build here, or a
// negative error. A handle qualifies only if the table holds this very handle under its class
// number and version.
int NxMetaClasses::BuildOnFirstUse(NxMetaTypeHandle* handle, NxMetaType*& out) {
  out = nullptr;
  if (!buildsOnUse_.load(std::memory_order_acquire) || handle == nullptr) return 1;
  const NxClassId id = handle->GetDescId();
  bool newest = false;
  {
    // The reader lock covers just the lookup and is released before the build. Whether the handle
    // is the newest version is noted inside, because the entry may be read only under the lock.
    Reader r(lock_);
    NxMetaClEntry* e = nullptr;
    if (nts_FindVersion(id.classNumber, id.version, &e) != handle) return 1;
    newest = e->newest == handle;
  }
  NxMetaType* desc = nullptr;
  NxStaticMemberIds memberIds(nextSystemOid_);
  const int rc = BuildSystemClass(dict_, id.classNumber, id.version, nextSystemOid_,
                                  systemStamp_, desc);
  if (rc < 0) return rc;
  // The whole build's set-up binds the newest version of each class number
  // to the kernel's first entry of that number.
  if (newest) {
    NxBindToFactoryEntry(desc, KernelEntryOf(id.classNumber));
  }
  // The caller publishes the description in the handle; the run links and
  // prepares it.
  handle->SetObjId(desc->GetObjId());
  desc->SetHandle(handle);
  // The handle is queued with this thread's innermost run for the dictionary, if there is one.
  if (NxSystemClassRun* run = NxSystemClassRun::Of(dict_)) run->Built().push_back(handle);
  out = desc;
  return 0;
}

// Makes the same test as BuildOnFirstUse without building anything. True says nothing about
// whether the description has been built already.
bool NxMetaClasses::BuildsOnUse(const NxMetaTypeHandle* handle) {
  if (!buildsOnUse_.load(std::memory_order_acquire) || handle == nullptr) return false;
  const NxClassId id = handle->GetDescId();
  Reader r(lock_);
  return nts_FindVersion(id.classNumber, id.version, nullptr) == handle;
}

namespace {

// The innermost run of the current thread. Runs form a stack through outer_, and other threads do
// not see them.
thread_local NxSystemClassRun* tSystemRun = nullptr;

}  // namespace

// Pushes this run on the thread's stack. Runs must end on the thread that began them and in
// reverse order, because the destructor simply restores outer_. The relaxed counter is atomic but
// orders no other memory.
NxSystemClassRun::NxSystemClassRun(const NxClassDict* dict) : dict_(dict), outer_(tSystemRun) {
  tSystemRun = this;
  active_.fetch_add(1, std::memory_order_relaxed);
}

NxSystemClassRun::~NxSystemClassRun() {
  active_.fetch_sub(1, std::memory_order_relaxed);
  tSystemRun = outer_;
}

// Searches from the innermost run outwards, so a nested run for another dictionary does not hide
// an outer one. With a run for A and inside it one for B, asking for A passes over B and finds the
// outer run. Null means this thread has no run for the dictionary.
NxSystemClassRun* NxSystemClassRun::Of(const NxClassDict* dict) {
  for (NxSystemClassRun* run = tSystemRun; run != nullptr; run = run->outer_) {
    if (run->dict_ == dict) return run;
  }
  return nullptr;
}

// Returns 0 once the bucket is open, 1 when there is nothing to open here (building on use is off,
// the class is unknown or it has no bucket), or a negative error.
int NxMetaClasses::OpenBucketOnFirstUse(u16 classNumber) {
  if (!buildsOnUse_.load(std::memory_order_acquire)) return 1;
  NxMetaTypeHandle* handle = nullptr;
  if (GetClassDesc(handle, classNumber) != 0 || handle == nullptr) return 1;
  int error = 0;
  NxMetaType* desc = handle->GetClassPtr(error, 3);
  if (error < 0) return error;
  if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
  if (desc->HasBucket() == 0) return 1;
  NxAdmin* admin = dict_ != nullptr ? dict_->GetAdmin() : nullptr;
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = admin->OpenBucket(desc->cast2NxMetaPersClass(), 0);
  // A positive result cannot be passed on, because 1 already tells the caller that there was
  // nothing to open.
  return rc > 0 ? ERR_NX_DATABASE_MISMATCH : rc;
}

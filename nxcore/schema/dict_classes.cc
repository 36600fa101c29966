// The system table of a dictionary: the descriptions of the dictionary's
// own storage classes, built in memory from the static descriptions
// compiled into the kernel every time a dictionary opens.
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// The class number of NxTupleSet, the string set of parameter sets.
constexpr u16 kTupleSetNumber = 53;

bool Named(const NxStaticSystemClass* s, const char* name) {
  return s->className != nullptr && std::strcmp(s->className, name) == 0;
}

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
  auto* wrapper = MakeObject<NxIndexDesc>(dict, oid);
  auto* definition = MakeObject<NxIdxDesc>(dict, oid);
  if (wrapper == nullptr || definition == nullptr) {
    delete wrapper;
    delete definition;
    return ERR_NX_MEMORY;
  }
  wrapper->indexname = name;
  wrapper->desc = definition;
  definition->linkname = className;
  definition->indexname = name;
  NxIdxEntry* root = nullptr;
  NxIdxCompoundEntry* compound = nullptr;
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
  if (unique) root->SetUnique();
  int rc = definition->AppendIdxEntry(root);
  if (rc >= 0) rc = cls->AppendIdxDesc(wrapper);
  if (rc < 0) {
    delete wrapper;
    return rc;
  }
  return 0;
}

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
  bool typeSet;
  NxClassId classId;
  const char* element;  // link name of a class set
  u8 typeId;            // base type of a type set
};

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

}  // namespace

int NxMetaClasses::OpenDictionaryHandles(NxClassDict* dict) {
  std::vector<const NxStaticSystemClass*> all;
  for (const NxStaticSystemClass* const* s = NxStaticClassDescs; *s != nullptr; ++s) {
    all.push_back(*s);
  }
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

int NxMetaClasses::CreateDictionaryClass(NxClassDict* dict, const NxStaticSystemClass* staticDesc,
                                         NxObjId& oid, NxMetaPersClass*& out,
                                         const NxDateTime& stamp) {
  out = nullptr;
  NxPtr2SurrTuple* tuple = nullptr;
  void* made = staticDesc->makeDesc(dict, &oid, tuple, nullptr);
  --oid;
  if (made == nullptr) return ERR_NX_MEMORY;
  auto* cls = static_cast<NxMetaPersClass*>(made);
  cls->SetTime(stamp);
  const int rc = cls->ReadStaticDesc(staticDesc);
  if (rc < 0) {
    delete cls;
    return rc;
  }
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

int NxMetaClasses::OpenDictionaryClasses(NxClassDict* dict, int createIndexes) {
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
    if (rc != 0) break;
    NxMetaSet* set = nullptr;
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
    if (set == nullptr) {
      rc = ERR_NX_MEMORY;
      break;
    }
    set->SetTime(opened);
    set->SetSetType(NxCSET);
    set->SetTypeName(NxString(c.name));
    set->SetDescId(c.classId);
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

// Index descriptions of the schema: entries, definitions and the links of
// a class to them, and their preparation into the index member paths
// through which a persistent class's bucket keeps its indexes.
#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/internal/nxindexservice.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxroot.h"
#include "inc/nxschemafunctor.h"
#include "inc/nxsmpio.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxadmin.h"

namespace {

// The significance of a variable-size member whose entry gives none.
constexpr u16 kDefaultVariableSignificance = 10;
// Full-text paths keep an 8-byte checksum per object.
constexpr u8 kFulltextSignificance = 8;

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// The process default type manager knows every type's stored size.
NxTypeMgr* Types() { return DefaultTypeMgr(nullptr); }

// A boolean key of one configuration section (its names, ending with ""):
// whether the section has it, and its value.
bool ReadSwitch(const std::string* section, const char* key, bool& value) {
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return false;
  u16 read = 0;
  if (config->Get(std::string(key), read, section) < 0) return false;
  value = read != 0;
  return true;
}

// An integer key of section "debug", read once per process.
int DebugLevel(const char* key, std::atomic<int>& cache) {
  int level = cache.load(std::memory_order_relaxed);
  if (level >= 0) return level;
  bool on = false;
  const std::string debug[] = {"debug", ""};
  level = ReadSwitch(debug, key, on) && on ? 1 : 0;
  cache.store(level, std::memory_order_relaxed);
  return level;
}

std::atomic<int> gIndexTrace{-1};

// The class whose record part a path under `parent` reads: the prepared
// class for a top path (and the components of a top compound path), the
// embedded class K under a class path.
NxMetaClass* RecordClass(NxMetaPersClass* persClass, NxMetaClass* cls, const NxIndexMP* parent) {
  for (const NxIndexMP* p = parent; p != nullptr; p = p->parent) {
    if (const_cast<NxIndexMP*>(p)->cast2NxIndexClassMP() != nullptr) return cls;
  }
  return persClass;
}

// How a member was resolved against a newer stored version of its class.
constexpr u16 kFromNewerVersion = 0x1;      // the prepared version lacks it
constexpr u16 kChangedInNewerVersion = 0x2;  // the newer version describes it otherwise

// The newest stored version of cls when it is newer than cls, else null.
NxMetaClass* NewerStoredVersion(NxMetaClass* cls) {
  NxClassDict* dict = cls != nullptr ? cls->GetClassDict() : nullptr;
  if (dict == nullptr) return nullptr;
  NxMetaType* newest = nullptr;
  if (dict->GetNewestStoredVersion(&newest, cls->GetDescId().classNumber) < 0 ||
      newest == nullptr || newest->GetDescId().version <= cls->GetDescId().version) {
    return nullptr;
  }
  return newest->cast2NxMetaClass();
}

// A member resolved for an index entry: its parameter in the class whose
// records the path reads, the persistent class whose index links number
// the path, and the resolution flags.
struct ResolvedMember {
  NxMemberParam* param = nullptr;
  NxMetaPersClass* persClass = nullptr;  // the records' persistent class
  NxMetaClass* cls = nullptr;            // the class the member is in
  NxMetaPersClass* indexClass = nullptr;
  u16 flags = 0;

  NxMetaClass* RecordClass(const NxIndexMP* parent) const {
    return ::RecordClass(persClass, cls, parent);
  }
};

// The parameter of `member` in the class whose record a path under
// `parent` reads; ERR_NX_NO_MEMBER when that class has none.
int RecordParam(const NxMember* member, const ResolvedMember& at, const NxIndexMP* parent,
                NxMemberParam*& param) {
  param = nullptr;
  NxMetaClass* record = at.RecordClass(parent);
  if (record == nullptr || record->GetMemberParam(param, member) < 0 || param == nullptr) {
    param = nullptr;
    return ERR_NX_NO_MEMBER;
  }
  return 0;
}

// The member named `name` in cls or its bases. When the dictionary holds a
// newer stored version of cls, the member is resolved there: a member only
// the newer version has, or one it describes otherwise, is taken from it
// (flag kFromNewerVersion or kChangedInNewerVersion, the latter marking the
// prepared class), and the newer persistent class numbers the index.
// ERR_NX_NO_MEMBER when the version that decides has no such member.
int GetMemberParam(const NxString& name, NxMetaPersClass* persClass, NxMetaClass* cls,
                   const NxIndexMP* parent, ResolvedMember& out) {
  out = ResolvedMember{nullptr, persClass, cls, persClass, 0};
  NxClassDict* dict = persClass->GetClassDict();
  NxMetaClass* declaring = nullptr;
  int position = 0;
  NxMember* member = FindMember(name, cls, dict, declaring, position);
  const int first = member != nullptr ? RecordParam(member, out, parent, out.param)
                                      : ERR_NX_NO_MEMBER;
  NxMetaClass* newerClass = NewerStoredVersion(cls);
  if (newerClass == nullptr) return first;
  NxMetaClass* newerPers = cls == persClass ? newerClass : NewerStoredVersion(persClass);
  ResolvedMember newer{nullptr, persClass, newerClass, persClass, 0};
  if (NxMetaPersClass* p = newerPers != nullptr ? newerPers->cast2NxMetaPersClass() : nullptr) {
    newer.persClass = p;
    newer.indexClass = p;
  }
  out.indexClass = newer.indexClass;
  NxMember* newest = FindMember(name, newerClass, dict, declaring, position);
  if (newest == nullptr) return ERR_NX_NO_MEMBER;
  if (first == 0) {
    unsigned short changes = 0;
    if (member->SameDescription(newest, changes) == WRN_NX_SAME_DESCS_OLD_VERSION) return 0;
    newer.flags = kChangedInNewerVersion;
    persClass->SetClassFlags(persClass->GetClassFlags() | NxCLASSFLAG_INDEX_INCOMPLETE);
  } else {
    newer.flags = kFromNewerVersion;
  }
  const int rc = RecordParam(newest, newer, parent, newer.param);
  if (rc < 0) return rc;
  out = newer;
  return 0;
}

// The path of an entry over the member named `name` in `path`, made by
// the member's parameter (in `resolved`) as a path of the kind; null when
// the parameter makes none. ERR_NX_NO_MEMBER when there is no such member.
int MemberPathOf(const NxString& name, NxMetaPersClass* persClass, NxMetaClass* cls,
                 NxIndexMP* parent, NxIndexMPType kind, ResolvedMember& resolved,
                 std::unique_ptr<NxIndexMP>& path) {
  const int rc = GetMemberParam(name, persClass, cls, parent, resolved);
  if (rc < 0) return rc;
  path.reset(resolved.param->CreateIdxMP(resolved.RecordClass(parent), parent, kind));
  return 0;
}

// Carries the resolution flags into the member path's properties.
void SetIndexMemberMPProperty(NxIndexMP* path, u16 flags) {
  NxIndexMemberMP* member = path->cast2NxIndexMemberMP();
  if (member == nullptr) return;
  if ((flags & kFromNewerVersion) != 0) member->properties |= NxIMP_PROP_NEWER_VERSION;
  if ((flags & kChangedInNewerVersion) != 0) member->properties |= NxIMP_PROP_MEMBER_CHANGED;
}

// With a parent, its logical index id; else the 1-based position of the
// first of the class's index links with the entry's index name, -1 when
// none has it.
short GetIdxPos(const NxIdxEntry* entry, const NxIndexMP* parent, NxMetaPersClass* persClass) {
  if (parent != nullptr) return parent->logicalIndexId;
  NxIndexDesc* link = nullptr;
  for (int pos = 0; persClass->GetIdxDesc(link, pos, NxSTART) == 0; ++pos) {
    if (link != nullptr && link->indexname == entry->indexName) return static_cast<short>(pos + 1);
  }
  return -1;
}

// The fields every entry kind gives its path: the owning class, the
// schema entry, the logical index id (numbered by indexClass's links, the
// owning class's when null) and the unique and descending flags.
void Describe(NxIdxEntry* entry, NxIndexMP* path, NxMetaPersClass* persClass,
              const NxIndexMP* parent, NxMetaPersClass* indexClass = nullptr) {
  path->owningClassHandle = persClass->GetHandle();
  path->schemaEntry = entry;
  path->logicalIndexId =
      GetIdxPos(entry, parent, indexClass != nullptr ? indexClass : persClass);
  if (entry->IsUnique()) path->flags = static_cast<u8>(path->flags & ~NxIMP_NOT_UNIQUE);
  if (entry->IsDescending()) path->order = static_cast<u8>(path->order | NxIMP_DESCENDING);
}

// Hands the path to its parent (a class path's sub-path, a compound
// path's next component) or to the class; on failure the path stays the
// caller's.
int Attach(NxIndexMP* path, NxIndexMP* parent, NxMetaPersClass* persClass) {
  if (parent == nullptr) return persClass->AppendDefIdxParm(path);
  if (NxIndexClassMP* owner = parent->cast2NxIndexClassMP()) {
    owner->SetSubPath(path);
    return 0;
  }
  if (NxIndexCompoundMP* compound = parent->cast2NxIndexCompoundMP()) {
    return compound->AppendComponent(path);
  }
  return ERR_NX_ILLEGAL_USE;
}

// Attaches a finished path: on success it belongs to its new owner.
int AttachOwned(std::unique_ptr<NxIndexMP>& path, NxIndexMP* parent, NxMetaPersClass* persClass) {
  const int rc = Attach(path.get(), parent, persClass);
  if (rc >= 0) (void)path.release();
  return rc < 0 ? rc : 0;
}

bool IsCollectionPath(const NxIndexMP* path) {
  const NxIndexMemberMP* m = const_cast<NxIndexMP*>(path)->cast2NxIndexMemberMP();
  return m != nullptr && m->IsCollectionMember();
}

// The stored length of an empty value of a variable-size type.
i16 EmptyValueLength(char type) {
  NxTypeMgr* types = Types();
  if (types == nullptr) return 0;
  void* value = types->Create(type, 1);
  if (value == nullptr) return 0;
  const u32 length = types->DiskLenGet(type, value, NX_FORMAT_RECORD, 1);
  (void)types->Delete(type, value, 1);
  return length < 0x7FFF ? static_cast<i16>(length) : 0;
}

// The administration of the database a resource belongs to, or null.
NxAdmin* AdminOf(NxTransactionResource* resource) {
  NxBase* base = resource != nullptr ? resource->GetBase() : nullptr;
  return base != nullptr ? base->GetAdmin() : nullptr;
}

}  // namespace

NxIdxEntry::~NxIdxEntry() = default;

u16 NxIdxEntry::GetMaxKeyLength() const {
  NxAdmin* admin = AdminOf(GetTransactionResource());
  if (admin == nullptr) return NxINDEX_MAX_KEYLEN;
  NxIndexService* service = nullptr;
  if (admin->GetIndexService(serviceName, service) < 0) return NxINDEX_MAX_KEYLEN;
  return NxMaxKeyLengthOf(service);
}

int NxIdxEntry::Prepare(NxMetaPersClass*, NxMetaClass*, NxIndexMP*) { return ERR_NX_ILLEGAL_USE; }
int NxIdxEntry::CalcSignificance(u16& sum) {
  sum = static_cast<u16>(sum + GetSignificance());
  return 0;
}
int NxIdxEntry::CallHandler(NxIdxEntryFunctor* functor) { return functor->HandleNxIdxEntry(this); }

int NxIdxMemberEntry::CallHandler(NxIdxEntryFunctor* functor) {
  return functor->HandleNxIdxMemberEntry(this);
}

NxIdxClassEntry::~NxIdxClassEntry() { delete pSubEntry; }
int NxIdxClassEntry::CallHandler(NxIdxEntryFunctor* functor) {
  return functor->HandleNxIdxClassEntry(this);
}

NxIdxCompoundEntry::~NxIdxCompoundEntry() = default;
int NxIdxCompoundEntry::CallHandler(NxIdxEntryFunctor* functor) {
  return functor->HandleNxIdxCompoundEntry(this);
}

int NxIdxFulltextEntry::CallHandler(NxIdxEntryFunctor* functor) {
  return functor->HandleNxIdxFulltextEntry(this);
}

NxIdxDesc::~NxIdxDesc() = default;
int NxIdxDesc::GetIdxEntry(NxIdxEntry*& out) {
  out = static_cast<NxIdxEntry*>(entries.nts_Element(0));
  return out != nullptr ? 0 : ERR_NX_RANGE;
}

NxIndexDesc::~NxIndexDesc() { delete desc; }
int NxIndexDesc::Prepare(NxMetaPersClass* persClass) {
  if (desc == nullptr) return ERR_NX_LINK_DESC_ALREADY_DELETED;
  const int rc = desc->Prepare(persClass);
  if (rc >= 0) state = 2;
  return rc;
}

// --- Preparation ----------------------------------------------------------------

int NxIdxMemberEntry::Prepare(NxMetaPersClass* persClass, NxMetaClass* cls, NxIndexMP* parent) {
  ResolvedMember resolved;
  std::unique_ptr<NxIndexMP> path;
  int rc = MemberPathOf(membername, persClass, cls, parent, NxIDXMP_NORMAL, resolved, path);
  if (rc < 0) return rc;
  if (path == nullptr) return ERR_NX_ILLEGAL_USE;
  SetIndexMemberMPProperty(path.get(), resolved.flags);
  // A member entry keys a value; an embedded part needs a class entry.
  if (path->cast2NxIndexClassMP() != nullptr) return ERR_NX_LINK_INDEX;
  const char type = static_cast<char>(path->GetTypeId());
  NxTypeMgr* types = Types();
  if (types == nullptr || !NxTypeMgr::IsValidType(type)) return ERR_NX_ILLEGAL_USE;
  const bool fixed = types->IsFixed(type) != 0;
  if (!fixed) {
    null_len = EmptyValueLength(type);
    if (GetSignificance() == 0) SetSignificance(kDefaultVariableSignificance);
  } else if (GetSignificance() == 0) {
    const u32 items = path->GetNumArrayItems();
    SetSignificance(static_cast<short>(types->DiskLenGet(type, nullptr, NX_FORMAT_RECORD, items)));
  }
  u32 effective = GetSignificance();
  if (type == NxSTRING_T && UseCodeset()) effective *= 2;
  const u32 keyBytes = static_cast<u32>(null_len < 0 ? 0 : null_len) + effective;
  if (keyBytes > GetMaxKeyLength()) return ERR_NX_SIGNIFICANCE;
  rc = path->SetSignificance(static_cast<u8>(keyBytes % 256));
  if (rc < 0) return rc;
  Describe(this, path.get(), persClass, parent, resolved.indexClass);
  if (IsCollectionPath(path.get())) {
    path->flags |= NxIMP_COLLECTION;
    path->pathFlags |= NxIMP_ONE_COLLECTION;
    if (parent != nullptr) parent->flags |= NxIMP_COLLECTION;
  }
  return AttachOwned(path, parent, persClass);
}

int NxIdxMemberEntry::CalcSignificance(u16& sum) {
  if (GetSignificance() == 0) SetSignificance(kDefaultVariableSignificance);
  u32 effective = GetSignificance();
  // null_len 6 marks a string.
  if (null_len == 6 && UseCodeset()) effective *= 2;
  sum = static_cast<u16>(sum + null_len + effective);
  return 0;
}

int NxIdxClassEntry::Prepare(NxMetaPersClass* persClass, NxMetaClass* cls, NxIndexMP* parent) {
  ResolvedMember resolved;
  std::unique_ptr<NxIndexMP> path;
  int rc = MemberPathOf(membername, persClass, cls, parent, NxIDXMP_NORMAL, resolved, path);
  if (rc < 0) return rc;
  if (path == nullptr) return ERR_NX_NOT_IMPL;
  SetIndexMemberMPProperty(path.get(), resolved.flags);
  (void)path->SetSignificance(static_cast<u8>(GetSignificance() % 256));
  Describe(this, path.get(), persClass, parent, resolved.indexClass);
  const bool collection = IsCollectionPath(path.get());
  if (pSubEntry != nullptr) {
    NxMetaClass* valueClass = ValueClassOf(resolved.param->GetMember());
    if (collection) path->flags |= NxIMP_COLLECTION;
    if (valueClass == nullptr) return ERR_NX_ILLEGAL_USE;
    pSubEntry->indexName = indexName;
    pSubEntry->serviceName = serviceName;
    rc = pSubEntry->Prepare(persClass, valueClass, path.get());
    if (rc < 0) return rc;
    if ((path->flags & NxIMP_COLLECTION) != 0 && parent != nullptr) {
      parent->flags |= NxIMP_COLLECTION;
    }
  }
  // Collection marks move towards the top path: 0x20 for exactly one
  // collection on the path, 0x40 for more.
  NxIndexClassMP* owner = path->cast2NxIndexClassMP();
  NxIndexMP* sub = owner != nullptr ? owner->subPath : nullptr;
  if (sub != nullptr && (sub->pathFlags & NxIMP_ONE_COLLECTION) != 0) {
    if (!collection) {
      path->pathFlags |= NxIMP_ONE_COLLECTION;
      sub->pathFlags &= ~NxIMP_ONE_COLLECTION;
    } else {
      path->pathFlags |= NxIMP_MORE_COLLECTIONS;
    }
  } else if (sub != nullptr && (sub->pathFlags & NxIMP_MORE_COLLECTIONS) != 0) {
    path->pathFlags |= NxIMP_MORE_COLLECTIONS;
  } else if (collection) {
    path->pathFlags |= NxIMP_ONE_COLLECTION;
  }
  if (GetSignificance() == 0) {
    u16 sum = 0;
    rc = CalcSignificance(sum);
    if (rc < 0) return rc;
  }
  (void)path->SetSignificance(static_cast<u8>(GetSignificance() % 256));
  return AttachOwned(path, parent, persClass);
}

int NxIdxClassEntry::CalcSignificance(u16& sum) {
  if (GetSignificance() == 0 && pSubEntry != nullptr) {
    u16 inner = 0;
    const int rc = pSubEntry->CalcSignificance(inner);
    if (rc < 0) return rc;
    SetSignificance(static_cast<short>(inner));
  }
  sum = static_cast<u16>(sum + GetSignificance());
  return 0;
}

int NxIdxCompoundEntry::Prepare(NxMetaPersClass* persClass, NxMetaClass* cls,
                                NxIndexMP* parent) {
  auto* compound = new (std::nothrow) NxIndexCompoundMP();
  if (compound == nullptr) {
    NxCallMemoryHandler(sizeof(NxIndexCompoundMP));
    return ERR_NX_MEMORY;
  }
  std::unique_ptr<NxIndexMP> path(compound);
  path->classHandle = RecordClass(persClass, cls, parent)->GetHandle();
  path->parent = parent;
  unsigned short converts = 0;
  NxMetaPersClass* newest = persClass->GetNewestVersion(converts);
  Describe(this, path.get(), newest != nullptr ? newest : persClass, parent);
  path->owningClassHandle = persClass->GetHandle();
  int rc = 0;
  NxIdxEntry* component = nullptr;
  for (int pos = 0; (rc = components.Get(component, pos, NxSTART)) == 0; ++pos) {
    if (component == nullptr) continue;
    component->indexName = indexName;
    component->serviceName = serviceName;
    rc = component->Prepare(persClass, cls, path.get());
    if (rc < 0) return rc;
  }
  if (rc < 0 && rc != ERR_NX_RANGE) return rc;
  // One key per object: a compound key cannot hold a collection.
  if ((path->flags & NxIMP_COLLECTION) != 0) return ERR_NX_INDEX_SPEC_INVALID;
  if (GetSignificance() == 0) {
    u16 sum = 0;
    rc = CalcSignificance(sum);
    NxBase* base = persClass->GetBase();
    const bool readOnly = base != nullptr && base->GetOpenMode() == 1;
    if (rc < 0 && !(rc == ERR_NX_SIGNIFICANCE && readOnly)) return rc;
  }
  return AttachOwned(path, parent, persClass);
}

int NxIdxCompoundEntry::CalcSignificance(u16& sum) {
  if (GetSignificance() == 0) {
    u16 total = 0;
    NxIdxEntry* component = nullptr;
    for (int pos = 0; components.Get(component, pos, NxSTART) == 0; ++pos) {
      if (component == nullptr) continue;
      const int rc = component->CalcSignificance(total);
      if (rc < 0) return rc;
    }
    if (total > GetMaxKeyLength()) return ERR_NX_SIGNIFICANCE;
    SetSignificance(static_cast<short>(total));
  }
  sum = static_cast<u16>(sum + GetSignificance());
  return 0;
}

int NxIdxFulltextEntry::Prepare(NxMetaPersClass* persClass, NxMetaClass* cls,
                                NxIndexMP* parent) {
  ResolvedMember resolved;
  std::unique_ptr<NxIndexMP> path;
  int rc = MemberPathOf(membername, persClass, cls, parent, NxIDXMP_FULLTEXT, resolved, path);
  if (rc < 0) return rc;
  if (path == nullptr) return ERR_NX_ILLEGAL_USE;
  // Records of the prepared version lack a member of a newer one; their
  // empty keys follow the transactions of the service they go to.
  NxAdmin* admin = (resolved.flags & kFromNewerVersion) != 0 ? AdminOf(GetTransactionResource())
                                                             : nullptr;
  if (admin != nullptr) {
    NxIndexService* service = nullptr;
    rc = admin->GetIndexService(serviceName, service);
    if (rc < 0) return rc;
    if (service != nullptr && service->HasTransactions() != 0) {
      path->pathFlags |= NxIMP_FT_TRANSACTIONS;
      if (service->HasNestedTransactions() != 0) path->pathFlags |= NxIMP_FT_NESTED_TRANSACTIONS;
      if (service->HasTransactionCommit() != 0) path->pathFlags |= NxIMP_FT_TRANSACTION_COMMIT;
    }
  }
  SetIndexMemberMPProperty(path.get(), resolved.flags);
  const std::string* found = nullptr;
  bool isExplicit = resolved.param->GetMember()->DefaultIsExplicit();
  if (parameters.Find("explicit", found, nullptr) >= 0 && found != nullptr) {
    isExplicit = *found == "true";
  }
  if (isExplicit) path->pathFlags |= NxIMP_FT_EXPLICIT;
  if (parameters.Find("defaultValue", found, nullptr) >= 0 && found != nullptr &&
      *found == "true") {
    path->pathFlags |= NxIMP_FT_DEFAULT_VALUE;
  }
  path->significance = kFulltextSignificance;
  Describe(this, path.get(), persClass, parent, resolved.indexClass);
  path->SetParameters(&parameters);
  if (parameters.Find("extractor", found, nullptr) >= 0 && found != nullptr &&
      pNIXO != nullptr) {
    path->keyExtractor = pNIXO->GetIndexExtractor(*found);
  }
  // Explicit indexing finds the path by the member path an application
  // names, resolved the same way.
  NxMemberPath named;
  rc = resolved.cls->ResolveMember(membername, named, 0, nullptr);
  if (rc < 0) return rc;
  if (resolvedPath == nullptr) {
    resolvedPath.reset(new (std::nothrow) NxMemberPath(named));
    if (resolvedPath == nullptr) {
      NxCallMemoryHandler(sizeof(NxMemberPath));
      return ERR_NX_MEMORY;
    }
  } else {
    *resolvedPath = named;
  }
  path->memberPath = resolvedPath.get();
  return AttachOwned(path, parent, persClass);
}

int NxIdxFulltextEntry::CalcSignificance(u16& sum) {
  SetSignificance(kFulltextSignificance);
  sum = static_cast<u16>(sum + kFulltextSignificance);
  return 0;
}

int NxIdxDesc::Prepare(NxMetaPersClass* persClass) {
  if (persClass == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int trace = DebugLevel("index", gIndexTrace);
  auto report = [&](const char* outcome, int rc) {
    smp_io* console = trace >= 1 ? GetConsole() : nullptr;
    if (console == nullptr) return rc;
    *console << "Index " << indexname << " of class " << persClass->GetTypeName()
             << " on service " << serviceName << " " << outcome;
    if (rc < 0) *console << rc;
    *console << "\n";
    console->flush();
    return rc;
  };
  NxMetaClass* declaring = _FindBaseClass(persClass, linkname);
  if (declaring == nullptr) {
    persClass->SetClassFlags(persClass->GetClassFlags() | NxCLASSFLAG_INDEX_INCOMPLETE);
    return report("fails with ", ERR_NX_NO_CLASSDESC);
  }
  if (serviceName.IsEmpty() != 0) serviceName = DEFINDEXNAME;
  NxBase* holder = declaring->GetBase();
  const std::string dictionary = holder != nullptr ? Text(holder->GetLogicalName()) : "";
  const std::string index = Text(indexname);
  bool disabled = false;
  const std::string ofClass[] = {"schemata", dictionary, "indexes", index, "classes",
                                 Text(persClass->GetTypeName()), ""};
  const std::string ofIndex[] = {"schemata", dictionary, "indexes", index, ""};
  const std::string ofService[] = {"schemata", dictionary, "services", Text(serviceName), ""};
  const bool configured = ReadSwitch(ofClass, "disable", disabled) ||
                          ReadSwitch(ofIndex, "disable", disabled) ||
                          ReadSwitch(ofService, "disable", disabled);
  if (configured && disabled) return report("is disabled", 0);
  // The service must be there before paths are made for it; a database
  // without an administration (an in-memory dictionary) has none to ask.
  NxAdmin* admin = holder != nullptr ? holder->GetAdmin() : nullptr;
  if (admin != nullptr) {
    NxIndexService* service = nullptr;
    const int rc = admin->GetIndexService(serviceName, service);
    if (rc < 0) return report("fails with ", rc);
  }
  NxIdxEntry* root = nullptr;
  if (GetIdxEntry(root) < 0 || root == nullptr) return report("is prepared", 0);
  // Prepared once per class: a modification that prepares the class and
  // then its changed indexes builds no second path.
  NxIndexMP* present = nullptr;
  for (int pos = 0; persClass->GetDefIdxParm(present, pos, NxSTART) == 0; ++pos) {
    if (present != nullptr && present->schemaEntry == root &&
        present->owningClassHandle == persClass->GetHandle()) {
      return report("is prepared", 0);
    }
  }
  root->indexName = indexname;
  root->serviceName = serviceName;
  const int rc = root->Prepare(persClass, declaring, nullptr);
  return rc < 0 ? report("fails with ", rc) : report("is prepared", 0);
}

// The alias records of one class: found once by a query over the
// dictionary's alias extent, then handed out by position.
#include <memory>
#include <new>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxclassnamealias.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/dbapi/extent_refs_query.h"

// The references the query delivered.
class NxClassAliasRefs {
 public:
  std::vector<NxRef> refs;
};

namespace {

// Names compare whole and as they stand: a stored "C*" names no alias of
// "C".
constexpr u16 kNameCompare = NxCMP_EQ | NxCMP_IGNOREWILDCARDS;

// Selects the records whose class name is name, name=strong or name=weak.
int BuildQuery(NxGenericQuery& query, const NxString& name) {
  const NxString member("nixoClassName");
  const NxString names[] = {
      name,
      NxString(name) + NxString(NxClassDictAliasIterator::kSuffixStrong),
      NxString(name) + NxString(NxClassDictAliasIterator::kSuffixWeak),
  };
  int rc = 0;
  for (int i = 0; i < 3 && rc >= 0; ++i) {
    if (i > 0) rc = query.SetBoolOp(NxOR);
    if (rc >= 0) rc = query.Set(member, names[i], kNameCompare);
  }
  return rc;
}

}  // namespace

NxClassDictAliasIterator::NxClassDictAliasIterator(NxMetaClass* cls)
    : NxClassDictAliasIterator(cls != nullptr ? cls->GetClassDict() : nullptr,
                               cls != nullptr ? cls->GetTypeName() : NxString()) {}

NxClassDictAliasIterator::NxClassDictAliasIterator(NxClassDict* dict, const NxString& typeName) {
  if (dict == nullptr) {
    initErr = ERR_NX_RANGE;
    return;
  }
  base_ = dict;
  NxClassNameAliasAllSet extent(dict, nullptr);
  int error = 0;
  const u32 count = extent.GetNum(&error);
  if (count == 0 || error < 0) {
    initErr = ERR_NX_RANGE;
    return;
  }
  pClassNames = new (std::nothrow) NxClassAliasRefs();
  if (pClassNames == nullptr) {
    NxCallMemoryHandler(sizeof(NxClassAliasRefs));
    initErr = ERR_NX_MEMORY;
    return;
  }
  NxGenericQuery query(dict, NxClassNameAlias::ClassIdentifier.GetLocalClassId());
  initErr = BuildQuery(query, typeName);
  if (initErr < 0) return;
  initErr = NxQueryExtentRefs(extent, query, pClassNames->refs);
}

NxClassDictAliasIterator::~NxClassDictAliasIterator() {
  ReleaseHeld();
  delete pClassNames;
}

void NxClassDictAliasIterator::ReleaseHeld() {
  if (held_ != nullptr) (void)held_->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  held_ = nullptr;
}

int NxClassDictAliasIterator::Get(NxClassNameAlias*& alias, int position, NxSeekMode mode,
                                  const NxLockSpec* lock, const NxWatchSpec* watch) {
  alias = nullptr;
  if (initErr < 0) return initErr;
  const long count = static_cast<long>(pClassNames->refs.size());
  long at = position;
  if (mode == NxCURRENT) {
    at = static_cast<long>(current_) + position;
  } else if (mode == NxEND) {
    at = count - 1 - position;
  } else if (mode != NxSTART) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  if (at < 0 || at >= count) return ERR_NX_RANGE;
  NxOnDemand reference(pClassNames->refs[static_cast<size_t>(at)], base_);
  NxObject* object = nullptr;
  int rc = reference.Get(object, lock, watch, 1);
  if (rc < 0) return rc;
  auto* record = dynamic_cast<NxClassNameAlias*>(object);
  if (record != nullptr) (void)record->Remember();
  (void)reference.Unget(object);
  if (record == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  current_ = static_cast<int>(at);
  alias = record;
  return 0;
}

int NxClassDictAliasIterator::Get(const NxString*& nixoName, const NxString*& nixoKey,
                                  const NxString*& aliasName, int position, NxSeekMode mode) {
  nixoName = nixoKey = aliasName = nullptr;
  // The names live in the record: its link is given back only when the
  // next record is handed out, so the answer never points into a record
  // that is gone.
  NxClassNameAlias* alias = nullptr;
  const int rc = Get(alias, position, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  ReleaseHeld();
  if (rc < 0) return rc;
  held_ = alias;
  nixoName = &alias->nixoClassName;
  nixoKey = &alias->nixoKey;
  aliasName = &alias->aliasClassName;
  return rc;
}

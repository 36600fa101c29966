// The look-ups of a class dictionary: descriptions by class number, class
// id, class identifier, type name, table position and kind, over the
// application table and then the system table.
#include <cstring>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/schema/dict_run_helpers.h"
#include "nxcore/schema/meta_classes.h"

namespace {

constexpr char kAtSign = '@';

// Sections 11 and 1 of the dictionary's thread manager, entered in that
// order for a scope and left in reverse.
class RegistrationSections {
 public:
  explicit RegistrationSections(NxThreadMgr* manager) : manager_(manager) {
    if (manager_ == nullptr) return;
    (void)manager_->BeginCriticalSection(NxCS_NX_MGR, "NxClassDict::Get");
    (void)manager_->BeginCriticalSection(NxCS_LOAD_CD, "NxClassDict::Get");
  }
  ~RegistrationSections() {
    if (manager_ == nullptr) return;
    (void)manager_->EndCriticalSection(NxCS_LOAD_CD, "NxClassDict::Get");
    (void)manager_->EndCriticalSection(NxCS_NX_MGR, "NxClassDict::Get");
  }
  RegistrationSections(const RegistrationSections&) = delete;
  RegistrationSections& operator=(const RegistrationSections&) = delete;

 private:
  NxThreadMgr* manager_;
};

// A typed seek: the walk over the descriptions of the kind, cast.
template <class Kind>
int Seek(NxClassDict* dict, Kind** desc, NxSeekMode mode, short count) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* found = nullptr;
  const int rc = dict->Get(&found, Kind::ClassIdentifier.GetLocalClassId(), mode, count);
  *desc = rc == 0 && found != nullptr ? static_cast<Kind*>(found) : nullptr;
  return rc;
}

}  // namespace

int NxClassDict::Get(NxMetaNonPersClass** desc, NxSeekMode mode, short count) {
  return Seek(this, desc, mode, count);
}
int NxClassDict::Get(NxMetaNonPersClassSet** desc, NxSeekMode mode, short count) {
  return Seek(this, desc, mode, count);
}
int NxClassDict::Get(NxMetaOnDemand** desc, NxSeekMode mode, short count) {
  return Seek(this, desc, mode, count);
}
int NxClassDict::Get(NxMetaOnDemandSet** desc, NxSeekMode mode, short count) {
  return Seek(this, desc, mode, count);
}
int NxClassDict::Get(NxMetaPersClass** desc, NxSeekMode mode, short count) {
  return Seek(this, desc, mode, count);
}
int NxClassDict::Get(NxMetaPersClassSet** desc, NxSeekMode mode, short count) {
  return Seek(this, desc, mode, count);
}
int NxClassDict::Get(NxMetaTypeSet** desc, NxSeekMode mode, short count) {
  return Seek(this, desc, mode, count);
}
int NxClassDict::Get(NxMetaPersContainer** desc, NxSeekMode mode, short count) {
  return Seek(this, desc, mode, count);
}

int NxClassDict::Get(NxMetaType** desc, const NxClassId& metaClass, NxSeekMode mode,
                     short count) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  return appTable_->Get(desc, metaClass, mode, count);
}

int NxClassDict::Get(NxMetaType** desc, const NxString& name) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  NxMetaTypeHandle* handle = nullptr;
  const int rc = GetClassDesc(handle, name);
  return rc < 0 ? rc : NxPreparedDesc(handle, desc);
}

// The look-ups below ask the application table first, the system table
// then; while this thread builds system classes on their first use (whose
// links must find the system classes, as the whole build does before any
// application class is read), the other way round.

int NxClassDict::GetNewestVersion(NxMetaTypeHandle*& handle, unsigned int classNumber) {
  if (NxSystemClassRun::RunsIn(this) && systemTable_->GetNewestVersion(handle, classNumber) == 0) {
    return 0;
  }
  if (appTable_->GetNewestVersion(handle, classNumber) == 0) return 0;
  return systemTable_->GetNewestVersion(handle, classNumber);
}

int NxClassDict::GetClassDesc(NxMetaTypeHandle*& handle, unsigned int classNumber) {
  if (NxSystemClassRun::RunsIn(this) && systemTable_->GetClassDesc(handle, classNumber) == 0) {
    return 0;
  }
  if (appTable_->GetClassDesc(handle, classNumber) == 0) return 0;
  return systemTable_->GetClassDesc(handle, classNumber);
}

int NxClassDict::GetClassDesc(NxMetaTypeHandle*& handle, const NxString& name) {
  handle = nullptr;
  if (NxIsNoLinkName(name)) return 0;
  if (NxSystemClassRun::RunsIn(this) && systemTable_->FindClassDesc(handle, name) == 0) return 0;
  if (appTable_->FindClassDesc(handle, name) == 0) return 0;
  return systemTable_->FindClassDesc(handle, name);
}

NxClassId NxClassDict::GetUnique(const NxClassIdentifier& id) { return id.GetLocalClassId(); }

NxClassId NxClassDict::GetUnique(const NxMetaTypeHandle* handle) {
  return handle != nullptr ? handle->GetDescId() : NxInvalidClassId();
}

int NxClassDict::Get(NxMetaTypeHandle*& handle, unsigned int index, unsigned short back) {
  return appTable_->GetVersionAt(handle, index, back);
}

int NxClassDict::Get(NxMetaType** desc, unsigned int classNumber) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  NxMetaTypeHandle* handle = nullptr;
  const int rc = GetClassDesc(handle, classNumber);
  return rc < 0 ? rc : NxPreparedDesc(handle, desc);
}

int NxClassDict::Get(NxMetaType** desc, const NxClassId& id) {
  return Get(desc, static_cast<unsigned int>(id.classNumber));
}

int NxClassDict::GetWithVersion(NxMetaTypeHandle*& handle, const NxClassId& id) {
  if (NxSystemClassRun::RunsIn(this) && systemTable_->GetWithVersion(handle, id) == 0) return 0;
  if (appTable_->GetWithVersion(handle, id) == 0) return 0;
  return systemTable_->GetWithVersion(handle, id);
}

int NxClassDict::Get(NxMetaTypeHandle*& handle, const NxClassId& id) {
  if (GetWithVersion(handle, id) == 0) return 0;
  handle = nullptr;
  // While the application classes are open every user class has its
  // entry: a nameless handle would stand for a class that does not exist.
  if ((GetDictFlags() & kApplicationClassesOpen) != 0 && IsUserClassId(id.classNumber) != 0) {
    return ERR_NX_NO_CLASSDESC;
  }
  RegistrationSections sections(GetThreadMgr());
  // The table searches again under its writer lock and registers only a
  // version still missing, so racing threads share one handle.
  u16 created = 0;
  const int rc = appTable_->GetOrRegister(handle, id, created);
  if (rc < 0) return rc;
  if (created != 0) loadedClasses_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int NxClassDict::Get(NxMetaTypeHandle*& handle, const NxClassIdentifier& id) {
  return Get(handle, id.GetLocalClassId());
}

int NxClassDict::GetWithVersion(NxMetaType** desc, const NxClassId& id) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  NxMetaTypeHandle* handle = nullptr;
  const int rc = GetWithVersion(handle, id);
  return rc < 0 ? rc : NxPreparedDesc(handle, desc);
}

int NxClassDict::GetNewestVersion(NxMetaType** desc, unsigned int classNumber) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  NxMetaTypeHandle* handle = nullptr;
  const int rc = GetNewestVersion(handle, classNumber);
  return rc < 0 ? rc : NxPreparedDesc(handle, desc);
}

int NxClassDict::SplitClassName(const NxString& name, NxString& className, NxString& dictName) {
  const u16 length = name.Len();
  u16 at = 0;
  if (GetCSSize(name.GetCodeSet()) == 1) {
    // Every one-byte code set holds the sign at its ASCII place: one scan
    // of the bytes instead of a string made and compared per character
    // (each class link of a dictionary's open asks here).
    const char* text = name.StrGet();
    const void* sign = std::memchr(text, kAtSign, length);
    at = sign != nullptr ? static_cast<u16>(static_cast<const char*>(sign) - text) : length;
  } else {
    while (at < length && name.Copy(at, 1) != NxString(kAtSign)) ++at;
  }
  if (at == length) return ERR_NX_UNSPECIFIED_SUBSCHEMA;
  if (at == 0 || at + 1 == length) return ERR_NX_ILLEGAL_PARAMETER;
  className = name.Left(at);
  dictName = name.Copy(static_cast<u16>(at + 1), static_cast<short>(length - at - 1));
  return 0;
}

int NxClassDict::GetCD(NxMetaType** desc, NxClassId& id, const NxString& name,
                       unsigned short withVersion) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  NxString className;
  NxString dictName;
  if (SplitClassName(name, className, dictName) != 0) {
    NxMetaTypeHandle* handle = nullptr;
    int rc;
    // The no-class id (0, 0) asks for the class by name.
    if (id.classNumber != 0 || id.version != 0) {
      rc = withVersion != 0 ? GetWithVersion(handle, id)
                            : GetClassDesc(handle, static_cast<unsigned int>(id.classNumber));
    } else {
      rc = GetClassDesc(handle, name);
      if (rc >= 0 && handle != nullptr) id = handle->GetDescId();
    }
    return rc < 0 ? rc : NxPreparedDesc(handle, desc);
  }
  if (NxMasterDict* master = GetParentDict()) {
    // A sibling sub-dictionary of the same master.
    NxClassDict* sibling = nullptr;
    const int rc = master->GetDictionaryByName(dictName, sibling);
    return rc < 0 ? rc : sibling->GetCD(desc, id, className, withVersion);
  }
  NxRoot* root = pNIXO;
  if (root == nullptr) return ERR_NX_NOT_INITIALIZED;
  NxClassDict* other = nullptr;
  const int links = root->GetDictionary(GetServer(), dictName, UsesFactory(), other, 1, nullptr);
  int rc;
  if (links < 0) {
    rc = links;
  } else if (links == 1) {
    // The dictionary was not open before: the link it stands for is not
    // there.
    rc = ERR_NX_SCHEMA_FOR_LINK_NOT_OPENED;
  } else if (other == nullptr) {
    rc = ERR_NX_NO_CLASSDESC;
  } else {
    rc = other->GetCD(desc, id, className, withVersion);
  }
  if (other != nullptr) (void)root->UngetDictionary(other);
  return rc;
}

int NxClassDict::GetNewestStoredVersion(NxMetaType** desc, unsigned int classNumber) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  *desc = nullptr;
  NxMetaTypeHandle* handle = nullptr;
  int rc = GetNewestVersion(handle, classNumber);
  if (rc < 0) return rc;
  NxMetaType* found = nullptr;
  for (;;) {
    int error = 0;
    found = handle->GetClassPtr(error, 1);
    if (error < 0) return error;
    if (found == nullptr) return ERR_NX_NO_CLASSDESC;
    rc = error;
    // During a modification a version that was never stored has no
    // record address yet.
    if ((GetDictFlags() & kModifying) == 0 || found->GetObjId().B != 0) break;
    handle = handle->GetOlderVersion();
    if (handle == nullptr) return ERR_NX_NO_CLASSDESC;
  }
  *desc = found;
  if (found->GetState() == NxREADYFORWORK || found->GetState() == NxPREPARING) return rc;
  NxDictLinkingMode linking(this);
  return found->Prepare();
}

NxMasterDict* NxClassDict::GetParentDict() const { return parentDict_; }
u32 NxClassDict::NumTotalClasses() const { return totalClasses_; }
void NxClassDict::SetNumTotalClasses(u32 n) { totalClasses_ = n; }
u32 NxClassDict::NumTypeDescs() { return appTable_->NumGet(); }
int NxClassDict::UpdateEntry(NxMetaTypeHandle* handle) { return appTable_->UpdateEntry(handle); }

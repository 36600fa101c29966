// Class-id server sessions: the local session of a dictionary, and the
// factory that chooses between it and the schema registry's sessions and
// loads the registry's module by name.
#include "inc/nxidserver.h"

#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/tools/nxdynloader.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/module_entry.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// Change flags that raise the second and the first version number.
constexpr u16 kSecondVersionChanges =
    SAME_DESCS_INDEX_CHANGED | SAME_DESCS_MIN_STRUCT_CHANGED | SAME_DESCS_STRUCTURE_CHANGED;
// Minimum-structure and structure changes sit in both masks and raise both numbers; an index
// change raises the second alone, a disk layout change the first alone.
constexpr u16 kFirstVersionChanges =
    SAME_DESCS_DISK_LAYOUT_CHANGED | SAME_DESCS_MIN_STRUCT_CHANGED | SAME_DESCS_STRUCTURE_CHANGED;

NxLoadableModule* MakeIdServerModule(const std::string& moduleName) {
  return new (std::nothrow) NxIdServerFactoryModule(moduleName);
}

// The registry module's entry, or null with the loader's code in rc.
void* RegistryEntry(const char* entryName, int& rc) {
  void* entry = nullptr;
  rc = NxFindModuleEntry("NxIdServerFactory", NxIdServerFactory::ModuleName(), entryName, entry,
                         MakeIdServerModule);
  return rc < 0 ? nullptr : entry;
}

// Leaves rc untouched on success, so the caller has to set it to 0 beforehand. The caller owns the
// session; CallDestructor with null frees it.
NxIdServerSessionInterface* MakeLocalSession(NxClassDict* dict, int& rc) {
  auto* session = new (std::nothrow) NxIdServerSessionLocalImpl(dict);
  if (session == nullptr) {
    NxCallMemoryHandler(sizeof(NxIdServerSessionLocalImpl));
    rc = ERR_NX_MEMORY;
  }
  return session;
}

}  // namespace

NxIdServerAdminInterface::~NxIdServerAdminInterface() = default;
NxIdServerFactoryModule::~NxIdServerFactoryModule() = default;

// Local session.

NxIdServerSessionLocalImpl::NxIdServerSessionLocalImpl(NxClassDict* dict) : dict_(dict) {}
NxIdServerSessionLocalImpl::~NxIdServerSessionLocalImpl() = default;

// With null the session frees itself as a heap object. Otherwise only the destructor runs, on the
// object at place, and its memory stays with whoever provided it.
void NxIdServerSessionLocalImpl::CallDestructor(void* place) {
  if (place == nullptr) {
    delete this;
    return;
  }
  static_cast<NxIdServerSessionLocalImpl*>(place)->~NxIdServerSessionLocalImpl();
}

int NxIdServerSessionLocalImpl::IsRemoteImpl() const { return 0; }

int NxIdServerSessionLocalImpl::SetRevision() {
  // Read once per session: a second read would overwrite numbers that BeginModify, IncRevision or
  // GetRevisions have set.
  if (versionsRead_ != 0) return 0;
  NxAdmin* admin = dict_ != nullptr ? dict_->GetAdmin() : nullptr;
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  // Locals take the result, so a failure leaves the members unchanged and the next call tries
  // again.
  u16 first = 0;
  u16 second = 0;
  u16 third = 0;
  const int rc = admin->GetVersions(first, second, third);
  if (rc < 0) return rc;
  first_ = first;
  second_ = second;
  revision_ = third;
  versionsRead_ = 1;
  return 0;
}

int NxIdServerSessionLocalImpl::IncRevision() {
  const int rc = SetRevision();
  if (rc < 0) return rc;
  // One session raises the revision once, however many descriptions it adds or modifies: from a
  // stored 7, AddDesc followed by ModifyDesc ends at 8. The time is taken at that same moment.
  if (revisionRaised_ == 0) {
    ++revision_;
    modificationTime_.Now();
    revisionRaised_ = 1;
  }
  return 0;
}

// Takes the starting numbers from the caller and marks them as read, so SetRevision no longer asks
// the administration. Mind the order: revision, second, first, the reverse of GetVersions.
int NxIdServerSessionLocalImpl::BeginModify(const NxString&, unsigned int revision,
                                            unsigned int second, unsigned int first) {
  revision_ = revision;
  second_ = second;
  first_ = first;
  versionsRead_ = 1;
  return 0;
}

int NxIdServerSessionLocalImpl::AddDesc(const NxString&, NxClassId& id) {
  const int rc = IncRevision();
  if (rc < 0) return rc;
  id = dict_->CreateNewClassId(NxClassId());
  return 0;
}

int NxIdServerSessionLocalImpl::ModifyDesc(const NxString&, const NxClassId& old, NxClassId& id) {
  const int rc = IncRevision();
  if (rc < 0) return rc;
  id = dict_->CreateNewClassId(old);
  return 0;
}

int NxIdServerSessionLocalImpl::GetModificationTime(NxDateTime& time) {
  // The time is set only when the revision is raised, so merely asking for it raises the revision.
  const int rc = IncRevision();
  if (rc < 0) return rc;
  time = modificationTime_;
  return 0;
}

int NxIdServerSessionLocalImpl::GetRevisions(unsigned short changeFlags, unsigned int& revision,
                                             unsigned int& second, unsigned int& first) {
  int rc = SetRevision();
  if (rc < 0) return rc;
  // Flags of 0 make this a plain read. The revision rises once per session, but the other two have
  // no such guard and rise on each call with a matching flag: first 3, second 5, revision 7 become
  // 3, 6, 8 after an index change.
  if (changeFlags != 0) {
    rc = IncRevision();
    if (rc < 0) return rc;
    if ((changeFlags & kSecondVersionChanges) != 0) ++second_;
    if ((changeFlags & kFirstVersionChanges) != 0) ++first_;
  }
  revision = revision_;
  second = second_;
  first = first_;
  return 0;
}

int NxIdServerSessionLocalImpl::CreateRevision(unsigned short, unsigned int) { return 0; }
int NxIdServerSessionLocalImpl::EndModify() { return 0; }
int NxIdServerSessionLocalImpl::AbortModify() { return 0; }

// Factory.

std::string NxIdServerFactory::ModuleName() {
  DllNameClass name("Fis");
  return name.GetDllName();
}

NxIdServerSessionInterface* NxIdServerFactory::CreateIdServerSession(NxClassDict* dict,
                                                                     unsigned short forceLocal,
                                                                     const NxParameterSet* params,
                                                                     int& rc) {
  rc = 0;
  if (dict == nullptr) {
    rc = ERR_NX_ILLEGAL_PARAMETER;
    return nullptr;
  }
  if (forceLocal != 0) return MakeLocalSession(dict, rc);
  NxString id;
  NxString address;
  const int idRc = dict->GetDictId(id, address);
  // A dictionary of a format without identity is not registered.
  if (idRc < 0 && idRc != ERR_NX_DICTIONARY_VERSION) {
    rc = idRc;
    return nullptr;
  }
  // The tolerated version error counts as neither id nor address, which leads to the local
  // session. Having just one of the two is an error, not a reason to go local.
  const bool hasId = idRc == 0 && !id.IsEmpty();
  const bool hasAddress = idRc == 0 && !address.IsEmpty();
  if (!hasId && !hasAddress) return MakeLocalSession(dict, rc);
  if (!hasAddress) {
    rc = ERR_NXSR_DICT_NO_URL;
    return nullptr;
  }
  if (!hasId) {
    rc = ERR_NXSR_DICT_NO_ID;
    return nullptr;
  }
  void* entry = RegistryEntry("IdServerSessionFactory", rc);
  if (entry == nullptr) return nullptr;
  // The registry session gets the address, not the dictionary; the id merely had to be present.
  // The cast is unchecked, so the module's function must have exactly this signature.
  return reinterpret_cast<NxIdServerSessionFactoryFunc>(entry)(address, params, rc);
}

NxIdServerAdminInterface* NxIdServerFactory::CreateIdServerAdmin(const NxString& address,
                                                                 const NxParameterSet* params,
                                                                 NxString& addressOut, int& rc) {
  rc = 0;
  const char* text = address.StrGet();
  const std::string whole = text != nullptr ? text : "";
  const std::string::size_type schemeEnd = whole.find("://");
  if (schemeEnd != std::string::npos && schemeEnd > 0 && whole.compare(0, schemeEnd, "nxsr") != 0) {
    rc = ERR_NX_NOT_IMPL;
    return nullptr;
  }
  void* entry = RegistryEntry("IdServerAdminFactory", rc);
  if (entry == nullptr) return nullptr;
  return reinterpret_cast<NxIdServerAdminFactoryFunc>(entry)(address, params, addressOut, rc);
}

// The dictionary's class ids.

NxClassId NxClassDict::CreateNewClassId(const NxClassId& id) {
  if (id.classNumber == 0) return appTable_->CreateNewUserClassId();
  NxMetaTypeHandle* newest = nullptr;
  // Counts from the newest version the table knows, not from the one passed in: given 100 v2 with
  // v4 as the newest, the result is 100 v5. Nothing is registered here, so asking again before the
  // new description is entered gives the same id.
  if (appTable_->GetNewestVersion(newest, id.classNumber) == 0 && newest != nullptr) {
    return NxClassId(id.classNumber, static_cast<u16>(newest->GetDescId().version + 1));
  }
  return NxClassId(id.classNumber, static_cast<u16>(id.version + 1));
}

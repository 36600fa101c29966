// A dictionary's schema-registry identity: the registry id and address its
// administration keeps, and the registration of the dictionary, its
// classes and its revisions at a registry.
#include "inc/nxbase.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxidserver.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxupdatelogs.h"

namespace {

// Releases an administration interface inside its module at the end of a
// scope.
class AdminRelease {
 public:
  // A null interface is accepted and then simply not released.
  explicit AdminRelease(NxIdServerAdminInterface* admin) : admin_(admin) {}
  ~AdminRelease() {
    if (admin_ != nullptr) admin_->CallDestructor(nullptr);
  }
  // Copying is barred because two copies would release the same interface twice.
  AdminRelease(const AdminRelease&) = delete;
  AdminRelease& operator=(const AdminRelease&) = delete;

 private:
  NxIdServerAdminInterface* admin_;
};

// Registers every class of the application table: the first error, or 0
// at the table's end.
int RegisterClasses(NxClassDict* dict, NxIdServerAdminInterface* admin) {
  // The loop has no upper bound of its own: it runs until Get reports ERR_NX_RANGE for the first
  // index past the table, so an empty table gives 0 at once.
  for (unsigned int i = 0;; ++i) {
    NxMetaTypeHandle* handle = nullptr;
    int rc = dict->Get(handle, i, 0);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    NxMetaType* desc = handle != nullptr ? handle->GetLoaded() : nullptr;
    // A missing handle and a handle without a description both stop the registration here, so no
    // class is skipped silently.
    if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
    rc = admin->RegisterClass(desc->GetTypeName(), handle->GetDescId());
    if (rc < 0) return rc;
  }
}

// Registers every stored revision log entry in order: the first error.
int RegisterRevisions(NxAdmin* dictAdmin, NxIdServerAdminInterface* admin) {
  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  // GetRevision fills both lists, but only the revision entries are sent on; the update logs are
  // there to satisfy the call.
  int rc = dictAdmin->GetRevision(0, revisions, updates);
  if (rc < 0) return rc;
  for (u32 i = 0; i < revisions.GetNum(); ++i) {
    const NxRevisionLog* log = revisions.Element(i);
    rc = admin->RegisterRevision(log->revtime, log->revision, 0, 0, log->changes,
                                 log->revision_predec);
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

int NxClassDict::GetDictId(NxString& registryId, NxString& registryAddress) {
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->GetDictId(registryId, registryAddress);
}

int NxClassDict::SetDictId(const NxString& registryId, const NxString& registryAddress) {
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->SetDictId(registryId, registryAddress);
}

int NxClassDict::RegisterToSchemaRegistry(const NxString& address) {
  NxString registryId;
  NxString storedAddress;
  int rc = GetDictId(registryId, storedAddress);
  if (rc < 0) return rc;
  // A stored id means the dictionary is registered already, and this is found out before any
  // registry interface is made.
  if (!registryId.IsEmpty()) return ERR_NXSR_DICT_ALREADY_REGISTERED;
  NxString addressOut;
  rc = _RegisterToSchemaRegistry(address, addressOut, registryId);
  if (rc < 0) return rc;
  // The identity is stored only after the whole registration has ended without error, so a failed
  // attempt leaves the stored id and address as they were. An error from storing takes precedence
  // over the registration's own result.
  const int stored = SetDictId(registryId, addressOut);
  return stored < 0 ? stored : rc;
}

int NxClassDict::ReRegisterToSchemaRegistry() {
  NxString registryId;
  NxString address;
  const int rc = GetDictId(registryId, address);
  if (rc < 0) return rc;
  if (registryId.IsEmpty()) return ERR_NXSR_DICT_NO_ID;
  // The address and id that come back stay in these locals; the stored identity is not rewritten.
  NxString addressOut = address;
  return _RegisterToSchemaRegistry(address, addressOut, registryId);
}

int NxClassDict::_RegisterToSchemaRegistry(const NxString& address, NxString& addressOut,
                                           NxString& registryId) {
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  int rc = 0;
  NxIdServerAdminInterface* registry =
      NxIdServerFactory::CreateIdServerAdmin(address, nullptr, addressOut, rc);
  // A null interface without an error code is reported as ERR_NX_MEMORY, so callers never take it
  // for success.
  if (registry == nullptr) return rc < 0 ? rc : ERR_NX_MEMORY;
  // From here on each return path releases the interface through this scope object.
  AdminRelease release(registry);

  NxDictVersInfo info;
  rc = GetDictVersInfo(info);
  if (rc < 0) return rc;
  rc = registry->RegisterDictionary(GetLogicalName(), info.creationTime, info.revision,
                                    info.indexVersion, info.layoutVersion, registryId);
  if (rc < 0) return rc;

  // Revisions are sent only when all classes went through. A failure in either step cancels the
  // registration opened by RegisterDictionary; the earlier returns need no cancel because that
  // call had not succeeded.
  rc = RegisterClasses(this, registry);
  if (rc >= 0) rc = RegisterRevisions(admin_, registry);
  if (rc < 0) {
    (void)registry->CancelRegistration();  // the first error is the one reported
    return rc;
  }
  return registry->EndRegistration();
}

// Only the stored identity is overwritten; no registry is contacted.
int NxClassDict::RemoveRegistry() { return SetDictId(NxString(""), NxString("")); }

int NxClassDict::RenameRegistry(const NxString& address) {
  NxString registryId;
  NxString storedAddress;
  int rc = GetDictId(registryId, storedAddress);
  if (rc < 0) return rc;
  if (registryId.IsEmpty()) return ERR_NXSR_DICT_NO_ID;
  NxString normalised;
  // This interface is made only so that the factory fills in the normalised address. Nothing is
  // registered through it, and it is released at once.
  NxIdServerAdminInterface* registry =
      NxIdServerFactory::CreateIdServerAdmin(address, nullptr, normalised, rc);
  if (registry == nullptr) return rc < 0 ? rc : ERR_NX_MEMORY;
  registry->CallDestructor(nullptr);
  // The id stays the same and only the address beside it changes.
  return SetDictId(registryId, normalised);
}

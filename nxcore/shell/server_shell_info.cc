// What the server-administration shell tells about a database: nothing
// by default, and in process what the database's own administration
// holds, read from an open of its own.
#include <memory>

#include "inc/nxbase.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxdbshell.h"

// Each in-process query takes a fresh base from this maker and holds it in a unique_ptr, so the
// early returns below free it.
extern NxBaseMaker g_baseMaker;

namespace {

constexpr u16 kOpenRead = 1;
constexpr u16 kOpenExclusive = 4;
constexpr const char* kSection = "NxLocalServerAdminShell::GetDatabaseInformation";

// Both versions of GetDatabaseInformation call this first, so a caller sees zeros and empty
// strings after an early failure instead of old values. The version information is not among the
// arguments and keeps what the caller had.
void ClearAnswers(NxString& path, NxDateTime& created, u32& tid, u32& sid, NxDateTime& modified,
                  NxString& schema, u32& openCount) {
  path = "";
  schema = "";
  created = NxDateTime(0, 0, 0, 0, 0, 0);
  modified = NxDateTime(0, 0, 0, 0, 0, 0);
  tid = 0;
  sid = 0;
  openCount = 0;
}

// A description with neither names nor key describes no encryption.
bool Usable(const NxEncryptionDesc* desc) {
  return desc != nullptr &&
         (!desc->module.IsEmpty() || !desc->type.IsEmpty() || desc->key.GetLen() != 0);
}

// Section 0 of the root's thread manager for the length of a scope.
class RootSection {
 public:
  // The manager is remembered so that the end goes to the same one as the begin. With no manager
  // the section does nothing.
  RootSection() : manager_(NxRoot::ThreadMgr()) {
    if (manager_ != nullptr) (void)manager_->BeginCriticalSection(NxCS_ROOT_OBJECT, kSection);
  }
  ~RootSection() {
    if (manager_ != nullptr) (void)manager_->EndCriticalSection(NxCS_ROOT_OBJECT, kSection);
  }
  // A copy would end the same section a second time.
  RootSection(const RootSection&) = delete;
  RootSection& operator=(const RootSection&) = delete;

 private:
  NxThreadMgr* manager_;
};

}  // namespace

int NxServerAdminShell::GetDatabaseInformation(const NxString&, NxEncryptionDesc*, NxString& path,
                                               NxDateTime& created, u32& tid, u32& sid,
                                               NxDateTime& modified, NxDictVersInfo&,
                                               NxString& schema, u32& openCount) {
  ClearAnswers(path, created, tid, sid, modified, schema, openCount);
  return ERR_NX_ILLEGAL_USE;
}

int NxLocalServerAdminShell::GetDatabaseInformation(const NxString& name,
                                                    NxEncryptionDesc* encryption, NxString& path,
                                                    NxDateTime& created, u32& tid, u32& sid,
                                                    NxDateTime& modified,
                                                    NxDictVersInfo& versionInfo, NxString& schema,
                                                    u32& openCount) {
  ClearAnswers(path, created, tid, sid, modified, schema, openCount);
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  std::unique_ptr<NxBase> base(g_baseMaker.makeBase());
  if (base == nullptr) return ERR_NX_MEMORY;
  int rc = base->Connect(NxString("LOCAL"));
  if (rc < 0) return rc;
  // An unusable description is passed over without an error, and the open then goes ahead without
  // encryption.
  if (Usable(encryption)) {
    rc = base->AddEncryptionDesc(encryption->module, encryption->type, encryption->key.Get(),
                                 encryption->key.GetLen(), encryption->params);
    if (rc < 0) return rc;
  }

  // Declared after the base, so it is destroyed before it: the section covers the opens, the
  // reading and the close, but not the freeing of the base.
  RootSection section;
  NxClassDict* dictionary = nullptr;
  NxBase* opened = base.get();
  // Tries three ways in turn: a read open, an exclusive administrative open, and the dictionary
  // the root object holds. The first code is kept, because it is the one returned if all three
  // fail.
  const int first = base->Open(name, kOpenRead, nullptr, 0);
  if (first < 0) {
    rc = first;
    // When there is no such database, the other two ways are not tried.
    if (first != ERR_NX_NO_DATABASE) {
      base->SetRunningMode(NxRM_ADM);
      NxParameterSet params;
      (void)params.Append("PreventReplication", "true", 0);
      (void)params.Append("PreventScheduler", "true", 0);
      // The two parameters ask that the open start neither replication nor the scheduler.
      rc = base->_Open(name, kOpenExclusive, nullptr, 0, nullptr, &params);
      if (rc < 0 && pNIXO->GetDictionary(NxString("LOCAL"), name, dictionary) >= 0 &&
          dictionary != nullptr) {
        opened = dictionary;
        rc = 0;
      }
    }
    if (rc < 0) {
      // Even a failed query returns the names the base worked out.
      path = base->GetPhysicalName();
      schema = base->GetLogicalDictName();
      return first;
    }
  }

  NxAdmin* admin = opened->GetAdmin();
  path = opened->GetPhysicalName();
  schema = opened->GetLogicalDictName();
  // Without stamp data the dates and tid keep their cleared values, and the call still succeeds.
  if (admin != nullptr && admin->GetAdminStampDataPtr() != nullptr) {
    NxAdminStampData stamps;
    admin->GetAdminStampData(stamps);
    created = stamps.creationStamp;
    modified = stamps.openModifyStamp;
    versionInfo = stamps.dictVersInfo;
    tid = stamps.currentTid;
  }
  openCount = 0;
  // A dictionary taken from the root object is given back; otherwise the base was opened here and
  // is closed. Both come after the stamps and names have been copied out.
  if (dictionary != nullptr) {
    (void)pNIXO->UngetDictionary(dictionary);
  } else {
    (void)base->Close();
  }
  return 0;
}

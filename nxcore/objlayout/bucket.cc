// The registration base of server-addressable objects, the bucket
// interface, the position specs and cursors, and the mode texts.
#include "inc/nxbucket.h"

#include <new>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxcomfac.h"
#include "inc/nxcrmgr.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxmodetexts.h"
#include "inc/nxposition.h"
#include "inc/nxstring.h"
#include "inc/nxtransres.h"
#include "nxcore/objlayout/local_bucket_internal.h"

// ---- Registration ---------------------------------------------------------------

void NxComReg::CallDestructor(void* object) {
  // A null argument means this object itself, which must then come from new. Otherwise only the
  // destructor of the given object runs and its storage stays with the caller.
  if (object == nullptr) {
    delete this;
    return;
  }
  static_cast<NxComReg*>(object)->~NxComReg();
}

// Does not unregister. A derived class has to do that in its own destructor, while the database
// and the id are still intact.
NxComReg::~NxComReg() {
  database_ = nullptr;
  serviceKind_ = 0xFFFF;
  registrationId_ = ~u64{0};
}

// An id of 0 counts as not registered, so a later UnRegister returns 0 without asking the manager.
void NxComReg::ReSetClRegId() { registrationId_ = 0; }

int NxComReg::Serve(NxTransaction*, NxNixoComJob*&, int& error) {
  error = ERR_NX_ILLEGAL_USE;
  return ERR_NX_ILLEGAL_USE;
}

// Without a database or a manager this returns 0 as well, so success alone does not prove that the
// object is registered.
int NxComReg::Register(NxTransaction* transaction) {
  NxCRMgr* manager = database_ != nullptr ? database_->GetNxCRMgr() : nullptr;
  return manager != nullptr ? manager->RegisterService(this, transaction) : 0;
}

int NxComReg::UnRegister() {
  if (database_ == nullptr || registrationId_ == 0) return 0;
  NxCRMgr* manager = database_->GetNxCRMgr();
  return manager != nullptr ? manager->UnRegisterService(this, nullptr) : 0;
}

// Looks the id up by service kind and name over the connection. It does not read or change the
// registrationId_ of this object.
int NxComReg::GetRegistration(u64& id) {
  NxString name;
  int rc = GetName1(name);
  if (rc < 0) return rc;
  NxBaseConnection* connection = database_ != nullptr ? database_->GetBaseConnection() : nullptr;
  if (connection == nullptr) return ERR_NXC_DISCONNECT;
  return connection->GetServiceId(serviceKind_, name, id);
}

NxCRMgr::~NxCRMgr() = default;
int NxCRMgr::RegisterService(NxComReg*, NxTransaction*) { return ERR_NX_NOT_IMPL; }
int NxCRMgr::UnRegisterService(NxComReg*, NxTransaction*) { return ERR_NX_NOT_IMPL; }

// ---- Bucket interface -----------------------------------------------------------

NxBucket::NxBucket(NxBase* base, NxMetaPersClass* cls)
    : NxComReg(base, NxSERVICE_BUCKET), classHandle_(cls != nullptr ? cls->GetHandle() : nullptr) {}

NxBucket::~NxBucket() = default;

int NxBucket::IsIndexOpened(short) { return 1; }
int NxBucket::Lookup(NxBucketCru*, short, NxSearchCriteria*, u32, u8, NxRef*) {
  return ERR_NX_NOT_IMPL;
}
int NxBucket::RefreshObjRef(NxTransactionResource*, NxRef&) { return 0; }
// The index upkeep defaults report success without doing anything, so a 0 from them does not show
// that an entry was stored or removed. Lookup and the object calls refuse with ERR_NX_NOT_IMPL
// instead.
int NxBucket::InsertIndex(NxTransactionResource*, short, NxIndexDataStream&, NxSecRef&) {
  return 0;
}
int NxBucket::DeleteIndex(NxTransactionResource*, short, NxIndexDataStream*, NxSecRef&) {
  return 0;
}

// Answers only for the bucket's own class number. The early error returns leave out untouched, so
// callers must look at the code before using it.
int NxBucket::GetClassDesc(const NxClassId& cls, NxMetaPersClass*& out, u16 withVersion) {
  if (classHandle_ == nullptr) return ERR_NX_BUCKET_NO_CLASSDESC;
  if (cls.classNumber != classHandle_->GetDescId().classNumber) return ERR_NX_BUCKET_NO_CLASSDESC;
  // A description that is already loaded is preferred; GetClassDesc is asked only when there is
  // none.
  NxMetaType* desc = classHandle_->GetLoaded();
  if (desc == nullptr) desc = classHandle_->GetClassDesc();
  NxMetaPersClass* linkedClass = nxbucket::LinkedPersClass(desc);
  if (linkedClass == nullptr) return ERR_NX_BUCKET_NO_CLASSDESC;
  // The version is the bucket's own class's, the one its handle names.
  const NxClassId& own = desc->GetDescId();
  // If the bucket's class has version 3 and version 2 is asked for, the dictionary is searched.
  // With withVersion 0 the version is ignored and the bucket's own class is returned.
  if (withVersion != 0 && cls.version != own.version) {
    NxClassDict* dictionary = database_ != nullptr ? database_->GetDictionary() : nullptr;
    if (dictionary == nullptr) return ERR_NX_BUCKET_NO_CLASSDESC;
    NxMetaType* found = nullptr;
    const int rc = dictionary->GetWithVersion(&found, cls);
    // out becomes null when nothing was found or the type found is not a persistent class, so
    // check it as well as the code.
    out = found != nullptr ? found->cast2NxMetaPersClass() : nullptr;
    return rc;
  }
  out = linkedClass;
  return 0;
}

int NxBucket::StoreObject(NxObject*, NxPtr2SurrTuple*, NxDepthMode, NxTransactionResource*) {
  return ERR_NX_NOT_IMPL;
}
int NxBucket::DeleteObject(NxRef&, NxDepthMode, NxTransactionResource*) { return ERR_NX_NOT_IMPL; }
int NxBucket::GetObject(NxObject*&, NxPtr2SurrTuple*&, NxMetaPersClass*, NxRef&, short, NxRef*,
                        const NxLockSpec*, const NxLockSpec*, int*, NxTransactionResource*) {
  return ERR_NX_NOT_IMPL;
}
int NxBucket::SearchExtent(NxPositionSpec*, short, NxSrchSpec*, short, NxRef&) {
  return ERR_NX_NOT_IMPL;
}

// Nothing is copied: the caller gets the address of the set that the class returns, or null
// without a class.
NxIndexMPCSetIndirect* NxBucket::GetIdxParms(NxMetaPersClass* cls) {
  return cls != nullptr ? &cls->GetDefIdxParmSet() : nullptr;
}

int NxBucket::GetIdxParm(NxMetaPersClass* cls, NxIndexMP*& out, int position, NxSeekMode mode) {
  // Cleared first, so a call without a class leaves null and not an old pointer.
  out = nullptr;
  return cls != nullptr ? cls->GetDefIdxParm(out, position, mode) : ERR_NX_NO_CLASSDESC;
}

int NxBucket::GetIdxParm(NxMetaPersClass* cls, NxIndexMP*& out, const NxMember*& member,
                         NxString& indexName) {
  out = nullptr;
  return cls != nullptr ? cls->GetDefIdxParm(out, member, indexName) : ERR_NX_NO_CLASSDESC;
}

// A null class gives 0, the same answer as a class without default index parameters.
u32 NxBucket::GetNumIdxParms(NxMetaPersClass* cls) {
  return cls != nullptr ? cls->GetNumDefIdxParms() : 0;
}

// ---- Position specs and cursors -------------------------------------------------

int NxBucketCru::GetName1(NxString&) { return 0; }

NxLocalBucketCru::NxLocalBucketCru(NxBase* base, NxTransactionResource* resource)
    : NxBucketCru(base) {
  // A cursor that stays unregistered can still be walked locally; a server
  // that cannot register it cannot hand it to a client, which then fails
  // its own look-up.
  (void)Register(resource != nullptr ? resource->GetOwner() : nullptr);
}

// Unlike the constructor above, this one makes no Register call of its own; the copy takes over
// the walking state and the bucket.
NxLocalBucketCru::NxLocalBucketCru(const NxLocalBucketCru& other)
    : NxBucketCru(other.GetDatabase()), NxLocalBucketCruState(other), bucket(other.bucket) {
  spare = nullptr;  // the service's spare cursor stays with the cursor it was made for
}

// UnRegister has to run here: the NxComReg destructor, which follows, overwrites the database
// pointer and the registration id it depends on.
NxLocalBucketCru::~NxLocalBucketCru() {
  // The cursor owns its filter, so two cursors must not hold the same one.
  delete filter;
  filter = nullptr;
  (void)UnRegister();  // nothing is left to tell a failed unregistration to
}

// ---- Mode texts ------------------------------------------------------------------

const char* GetLockModeString(u16 mode) {
  switch (mode) {
    case 1015: return "NONE";
    case 1142: return "READvDELETE";
    case 2100: return "READvWRITE";
    case 4116: return "WRITEvWRITE";
    case 4124: return "TRANSACT_WRITE";
    case 8196: return "DELETEvWRITE";
    case 8204: return "TRANSACT_DELETE";
    case 16384: return "DELETEvREAD";
    case 32768: return "EXCLUSIVE";
    default: return "???";
  }
}

const char* GetDepthModeString(NxDepthMode mode) {
  switch (static_cast<i32>(mode)) {
    case NxFLAT: return "FLAT";
    case NxSHALLOW: return "SHALLOW";
    case NxNO_ONDEMAND: return "NO_ONDEMAND";
    case NxDEEP: return "DEEP";
    case NxDepthModeDummy: return "DUMMY";
    default: return "???";
  }
}

// Appends to out without clearing it, so earlier text stays in front. The returned pointer belongs
// to out and is good only while out lives unchanged.
const char* GetWatchModeString(u16 bits, NxString& out) {
  struct Word {
    bool on;
    const char* text;
  };
  // The two lowest bits are read together: 0x1 alone is STORE, 0x3 is UPDATE, and 0x2 alone adds
  // no word. For example, 0x17 gives "UPDATE|DELETE|LOCK".
  const bool store = (bits & 0x1) != 0;
  const bool update = (bits & 0x2) != 0;
  const Word words[] = {
      {store && !update, "STORE"},  {store && update, "UPDATE"},
      {(bits & 0x4) != 0, "DELETE"}, {(bits & 0x8) != 0, "INSERT"},
      {(bits & 0x10) != 0, "LOCK"},  {(bits & 0x20) != 0, "UNLOCK"},
  };
  bool first = true;
  for (const Word& w : words) {
    if (!w.on) continue;
    // The separator goes in front of every word but the first one written, so skipped words leave
    // no stray bars.
    if (!first) out << "|";
    out << w.text;
    first = false;
  }
  return out.StrGet();
}

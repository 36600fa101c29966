// The local bucket: construction and registration, opening and closing the
// extent, the extent's entries, class descriptions of references, and the
// operations of partners that are not built yet.
#include "nxcore/inc/nxlocalbucket.h"

#include <string>

#include "inc/internal/nxindexservice.h"
#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjdesc.h"
#include "inc/nxobject.h"
#include "inc/nxposition.h"
#include "inc/nxrights.h"
#include "inc/nxservbucket.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxsyslog.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/objlayout/local_bucket_internal.h"

// Opening, checking and closing an extent all go through the index session of this one name.
// OpenSurrogateIndex takes the session and attaches the extent's spec to the bucket's entry; the
// entry methods (ChangeExtent, RefreshObjRef, GetNum) then reach the service through that spec,
// and CloseIndexFile detaches the spec before it closes the session. StoredExtentIsEmpty looks
// into a tree without a bucket and needs the session to be open already. A different name in one
// of these places would separate the spec from the session that carries it.
const NxString DEFIDXSRV("DOZ-Index-Service");
const NxString EMPTYSTR("");

namespace nxbucket {

// Null goes in and null comes out, so the result of a failed lookup can be passed straight on. The
// link is followed before the cast, so the answer may be a different descriptor from the one
// given.
NxMetaPersClass* LinkedPersClass(NxMetaType* desc) {
  if (desc == nullptr) return nullptr;
  NxMetaType* linked = desc->GetLinkedDesc();
  if (linked == nullptr) linked = desc;  // a persistent class is its own
  return linked->cast2NxMetaPersClass();
}

// Constructing a std::string from a null pointer is undefined, so a string without text becomes an
// empty one here.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

NxTypeMgr* Types() { return DefaultTypeMgr(nullptr); }

// The length in the record format, the same format in which ChangeExtent stores class ids; the
// data length announced to an index has to agree with the bytes later handed to it.
u32 StoredSize(char type) { return Types()->DiskLenGet(type, nullptr, NX_FORMAT_RECORD, 1); }

NxLocalBucketCru* LocalCursor(NxPositionSpec* spec) {
  return spec != nullptr ? spec->cast2NxLocalBucketCru() : nullptr;
}

// A spec without a service answers null just as a missing spec does, so a caller has one result to
// check.
NxPositionalIndexService* Positional(const NxIndexSpec* spec) {
  if (spec == nullptr || spec->service == nullptr) return nullptr;
  return spec->service->cast2NxPositionalIndexService();
}

// The name of a class's extent tree: its number and type name where the
// index file holds the trees of every class, the one surrogate name in a
// file of the class's own.
NxString ExtentIndexName(const NxLocalAdmin* admin, u16 classNumber, const char* typeName) {
  NxString name(NxSURROGATE_INDEX_NAME);
  if ((admin->GetDBProperties() & NxADM_DBPROPS_MERGE_IXFILES) != 0) {
    (void)NxLocalAdmin::GenIndexSpecName(classNumber, typeName, 1, name);
  }
  return name;
}

// How an extent tree is opened: its key (an object id, which the extent
// holds once, so the tree is unique as its descriptor's kind says) and a
// class id with each; the expected count is the root class's or any other.
NxIndexOpenContext ExtentOpenContext(NxIndexTypeMP& key, bool rootClass) {
  key.flags &= static_cast<u8>(~NxIMP_NOT_UNIQUE);
  NxIndexOpenContext context;
  // Only the address is kept: the key description must outlive each use of the context.
  // AttachSurrogateSpec therefore passes a member of the bucket, and StoredExtentIsEmpty a local
  // that lives until the tree is closed.
  context.keyDescription = &key;
  context.dataLength = static_cast<u16>(StoredSize(NxCLID_T));
  context.expectedSize = rootClass ? kObjectIndexNodes : 50;
  return context;
}

// Uses a session that is already open, or opens one. The opened flag is true only when this call
// opened it, which tells the caller whether the session is its own to close after a later error.
int TakeSession(NxLocalAdmin* admin, const NxString& name, u16 create, NxIndexService*& service,
                bool& opened) {
  service = nullptr;
  opened = false;
  int rc = 0;
  if (admin->IsIndexSessionOpen(name) != 0) {
    rc = admin->GetIndexService(name, service);
  } else {
    rc = admin->OpenIndexSession(name, service, create);
    opened = rc >= 0;
  }
  // Success without a service is turned into an error, so callers may use the service unchecked
  // when the result is not negative. The opened flag stays as it is, and the caller can still
  // close the session.
  if (rc >= 0 && service == nullptr) rc = ERR_NX_INDEX_SERVICE_LOAD;
  return rc;
}

void AddErrorDetail(int code, const NxRef& ref, const NxString& place, const char* operation) {
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  if (details == nullptr) return;  // no memory: the code still reaches the caller
  // The detail is handed to the calling thread's collection and is not freed here.
  auto* detail = new NxErrorDetail(code, ref);
  detail->_specific = place;
  detail->_detail = operation;
  details->AddErrorDetail(detail);
}

}  // namespace nxbucket

using nxbucket::Text;

// ---- Construction ------------------------------------------------------------

NxLocalBucket::NxLocalBucket(NxBase* base, NxMetaPersClass* cls) : NxBucket(base, cls) {
  IndexSpecsChanged();
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  if (admin != nullptr && cls != nullptr) (void)admin->GenIXFileName(cls->GetDescId(), ixFileName_);
  // A constructor cannot return a code, so the result of setting up the index specs is kept in a
  // member.
  initResult_ = InitBkIdxSpecs(0);
  const int rc = Register(nullptr);
  if (rc == 0 && registrationId_ != 0 && base != nullptr &&
      base->GetCommMode() != NxCM_SERVER) {
    // Only a served database registers its buckets.
    NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "assertion failed: %s",
                                "Base->GetCommMode() == NxCM_SERVER");
  }
  // A served bucket's request handler comes from the server's connection
  // factory, which the client/server subsystems provide.
  NxConnectionFactory* factory = base != nullptr ? base->GetConnectionFactory() : nullptr;
  // The handler is made only after a registration that succeeded and gave a nonzero id, and only
  // in server mode. In every other case it stays null, which Serve and the destructor both check.
  if (rc == 0 && registrationId_ != 0 && factory != nullptr &&
      base->GetCommMode() == NxCM_SERVER) {
    serverHandler_ = factory->MakeServBucket(this);
  }
}

// The index specs go first, then the registration, then the request handler. The handler is ended
// through its own CallDestructor, not by a delete here.
NxLocalBucket::~NxLocalBucket() {
  IndexSpecsChanged();
  idxSpecs_.Clear();
  (void)UnRegister();  // the bucket goes whatever the manager answers
  if (serverHandler_ != nullptr) serverHandler_->CallDestructor(nullptr);
  serverHandler_ = nullptr;
  (void)_ClearAutoValueAccessors();
  // The bucket owns the class rights in this list, so each is deleted before the list is emptied.
  for (NxClientClassRight* right : classRights_) delete right;
  classRights_.clear();
}

int NxLocalBucket::GetName1(NxString& name) {
  name = ixFileName_;
  return 0;
}

// Null when there is no database, when it has no administration, or when the administration is of
// another kind; callers have to check before use.
NxLocalAdmin* NxLocalBucket::LocalAdmin() const {
  NxAdmin* admin = database_ != nullptr ? database_->GetAdmin() : nullptr;
  return dynamic_cast<NxLocalAdmin*>(admin);
}

// Takes the descriptor the handle has already loaded and asks the handle for one only when there
// is none. The result may be null, which OpenSurrogateIndex treats like a class without an extent.
NxMetaPersClass* NxLocalBucket::LinkedClass() const {
  if (classHandle_ == nullptr) return nullptr;
  NxMetaType* desc = classHandle_->GetLoaded();
  if (desc == nullptr) desc = classHandle_->GetClassDesc();
  return nxbucket::LinkedPersClass(desc);
}

// Zero stands for a bucket without a class handle.
u16 NxLocalBucket::ClassNumber() const {
  return classHandle_ != nullptr ? classHandle_->GetDescId().classNumber : 0;
}

// A resource given by the caller wins; otherwise the database's current one is used. Without a
// database the result is null, so it may not be dereferenced unchecked.
NxTransactionResource* NxLocalBucket::Resource(NxTransactionResource* resource) const {
  if (resource != nullptr || database_ == nullptr) return resource;
  return database_->CurrentTransactionResource();
}

// ---- Opening and closing -------------------------------------------------------

int NxLocalBucket::OpenOld() { return OpenIndexFile(0); }

// The data file is created first, and if that fails no index is created.
int NxLocalBucket::OpenNew() {
  const int rc = CreateDataFile();
  if (rc < 0) return rc;
  return OpenIndexFile(1);
}

int NxLocalBucket::OpenIndexFile(u16 create) {
  // The section object lives until the method returns, so the error mapping falls under it as
  // well. CloseIndexFile names the same section, because both methods exchange the spec of the
  // same entry.
  CSChecker section("NxLocalBucket::OpenIndexFile", NxCS_LBUCKET_INDEX, database_);
  int rc = OpenSurrogateIndex(create);
  // Only codes from -1999 to -1 are mapped: -5 goes through MapInitialErrorCodes, while -2000, 0
  // and positive results are returned unchanged.
  if (rc >= -1999 && rc <= -1 && database_ != nullptr) rc = database_->MapInitialErrorCodes(rc);
  return rc;
}

// A class marked NxNOALLSET, or a bucket without a class, opens nothing and still succeeds.
// extentOpen_ is not set then, so such an open leaves CloseIndexFile nothing to undo.
int NxLocalBucket::OpenSurrogateIndex(u16 create) {
  NxMetaPersClass* cls = LinkedClass();
  if (cls == nullptr || (cls->GetClassAttr() & NxNOALLSET) != 0) return 0;
  // Set before the first step that can fail, so CloseIndexFile still does its work after an open
  // that stopped halfway.
  extentOpen_ = 1;
  NxLocalAdmin* admin = LocalAdmin();
  if (admin == nullptr) return ERR_NX_NOT_OPENED;

  NxIndexService* service = nullptr;
  bool opened = false;
  int rc = nxbucket::TakeSession(admin, DEFIDXSRV, create, service, opened);
  if (opened) openedSession_ = 1;
  if (rc >= 0) rc = AttachSurrogateSpec(admin, cls, service, create);
  // A session is given back only if this call opened it; one found open may serve other users.
  // ERR_NX_NO_INDEX is the exception: the session then stays open and openedSession_ stays set.
  if (rc < 0 && rc != ERR_NX_NO_INDEX && opened) {
    (void)admin->CloseIndexSession(DEFIDXSRV);  // the first error is the one reported
    openedSession_ = 0;
  }
  return rc;
}

// Opens or creates the extent's tree and puts its spec into the bucket's entry. The new spec is
// obtained first and the old one replaced afterwards, so a failed open returns with the entry as
// it was.
int NxLocalBucket::AttachSurrogateSpec(NxLocalAdmin* admin, NxMetaPersClass* cls,
                                       NxIndexService* service, u16 create) {
  const NxString indexName = nxbucket::ExtentIndexName(admin, ClassNumber(), cls->GetTypeName().StrGet());
  // The key description is made at the first open and reused by later ones; closing the extent
  // does not discard it.
  if (surrogatePath_ == nullptr) {
    surrogatePath_ = std::make_unique<NxIndexTypeMP>(nullptr, NxOBJID_T);
    surrogatePath_->classHandle = classHandle_;
    surrogatePath_->owningClassHandle = classHandle_;
  }
  const NxClassId& objectClass = NxObject::ClassIdentifier.GetLocalClassId();
  // The root class flag is true when the class is NxObject itself, whose tree is opened with
  // kObjectIndexNodes as the expected count instead of 50.
  NxIndexOpenContext context =
      nxbucket::ExtentOpenContext(*surrogatePath_, (cls->GetDescId() != objectClass) == 0);

  // Attaching sets the entry's logical id to 0 and closing sets it to -1, so an entry that has
  // been closed is sought by name when the number does not find it.
  NxBkIdxSpecEntry* entry = idxSpecs_.SearchSpec(static_cast<i16>(0), nullptr);
  if (entry == nullptr) entry = idxSpecs_.SearchSpec(EMPTYSTR, nullptr);
  if (entry == nullptr) return ERR_NX_NO_INDEX;

  NxIndexSpec* spec = nullptr;
  // With a disabled descriptor no tree is opened and the spec stays null. That null is attached
  // below and the open succeeds; later calls that go through ReadySpec answer ERR_NX_NO_INDEX.
  if (entry->descriptor == nullptr || entry->descriptor->state != NxDBIDXDESC_STATE_DISABLED) {
    const int rc = create != 0 ? service->CreateIndex(indexName, &context, spec)
                               : service->OpenIndex(indexName, &context, spec);
    if (rc < 0) {
      if (spec != nullptr) (void)service->CloseIndex(spec);  // the open's error is reported
      return rc;
    }
    if (spec != nullptr) spec->indexSpecId = NxINDEX_SURROGATE_SPEC_ID;
  }
  if (entry->indexSpec != nullptr) {
    const u16 mode = database_ != nullptr ? database_->GetRunningMode() : 0;
    // Only the reorganisation and index update modes may exchange an attached spec. In other modes
    // the spec just opened is closed again and the call succeeds with the existing one.
    if ((mode & (NxRM_REORG | NxRM_UPD_INDEX)) == 0) {
      // Another open attached a spec first: keep that one.
      NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "assertion failed: %s",
                                  "the extent of a bucket is opened twice");
      if (spec != nullptr) (void)service->CloseIndex(spec);
      return 0;
    }
    // The entry is emptied and the change announced before the old spec is closed, so the entry
    // never refers to a closed spec. A spec without a service has nobody to take it back and is
    // deleted directly.
    NxIndexSpec* old = entry->indexSpec;
    entry->indexSpec = nullptr;
    IndexSpecsChanged();
    if (old->service != nullptr) {
      (void)old->service->CloseIndex(old);  // a reorganisation replaces it whatever it answers
    } else {
      delete old;
    }
  }
  entry->logicalIndexId = 0;
  entry->SetIndexSpec(spec);
  // Each exchange of the entry's spec here is followed by this call; a new place that changes the
  // pointer has to make it too.
  IndexSpecsChanged();
  // Prepared only once the spec is attached; CloseIndexFile and the destructor clear the accessors
  // again. A failure here does not fail the open.
  if ((cls->GetClassAttr() & NxAUTOVALUE_MEMBER) != 0) (void)_PrepareAutoValueAccessors(cls);
  return 0;
}

// Answers 1 for an empty extent, 0 when there is at least one entry, and otherwise a code. Callers
// must compare with 1, because an error is nonzero too. No bucket is needed, since the tree is
// opened, probed for its first entry and closed within the call.
int NxLocalBucket::StoredExtentIsEmpty(NxLocalAdmin* admin, u16 classNumber, const char* typeName,
                                       NxTransactionResource* resource) {
  if (admin == nullptr || typeName == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // In a file of the class's own the tree has the one surrogate name: only
  // the bucket finds it.
  if ((admin->GetDBProperties() & NxADM_DBPROPS_MERGE_IXFILES) == 0) return ERR_NX_NOT_IMPL;
  // The bucket reads an extent through its active descriptor of the
  // default service alone; any other state is the bucket's to report.
  NxDBIdxDescList* list = admin->GetDBIdxDescList();
  NxDBIdxDescEntry* extent = nullptr;
  u32 position = 0;
  if (list == nullptr || list->SearchDesc(classNumber, EMPTYSTR, &position, &extent) != 0 ||
      extent == nullptr) {
    return ERR_NX_NO_INDEX;
  }
  if (extent->state != NxDBIDXDESC_STATE_ACTIVE || !extent->serviceName.IsEmpty()) {
    return ERR_NX_INDEX_INCOMPLETE;
  }
  // The session must already be open. None is opened here, so none has to be closed on the way
  // out.
  if (admin->IsIndexSessionOpen(DEFIDXSRV) == 0) return ERR_NX_INDEX_SESSION_CLOSED;
  NxIndexService* service = nullptr;
  int rc = admin->GetIndexService(DEFIDXSRV, service);
  if (rc < 0) return rc;
  NxPositionalIndexService* positional =
      service != nullptr ? service->cast2NxPositionalIndexService() : nullptr;
  if (positional == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;

  NxIndexTypeMP key(nullptr, NxOBJID_T);
  const NxIndexOpenContext context = nxbucket::ExtentOpenContext(key, false);
  NxIndexSpec* spec = nullptr;
  rc = service->OpenIndex(nxbucket::ExtentIndexName(admin, classNumber, typeName), &context, spec);
  // The tree must both open without error and deliver a spec; success without a spec is reported
  // as a missing index.
  if (rc < 0 || spec == nullptr) {
    if (spec != nullptr) (void)service->CloseIndex(spec);  // the open's answer is reported
    return rc < 0 ? rc : ERR_NX_NO_INDEX;
  }
  // The walk's first step: from the start, as far as this resource sees.
  NxPositionSpec* cursor = nullptr;
  rc = positional->CreatePositionSpec(resource, -2, spec, cursor);
  if (rc >= 0 && cursor == nullptr) rc = ERR_NX_POSITION_SPEC_INVALID;
  // The cursor is deleted inside this branch, before the spec it was made for is closed below.
  if (rc >= 0) {
    u8 objectId[64] = {};
    u8 classId[64] = {};
    NxSimpleIndexDataStream keys(0, objectId, sizeof objectId);
    NxSimpleIndexDataStream values(0, classId, sizeof classId);
    const int sought = positional->Seek(spec, cursor, 0, NxSTART, &keys, &values, 0);
    // Running out of range on the very first step means there is no entry, which gives 1. The key
    // and class id read by the seek are not used, only its answer.
    rc = sought == ERR_NX_RANGE ? 1 : sought == 0 ? 0 : sought;
    (void)positional->DeletePositionSpec(cursor);  // the seek's answer stands
  }
  (void)service->CloseIndex(spec);
  return rc;
}

// Returns 0 at once when no extent was opened, so a second call does nothing. Otherwise the spec
// is detached and closed, then the session, and the result is that of closing the session.
int NxLocalBucket::CloseIndexFile() {
  if (extentOpen_ == 0) return 0;
  NxLocalAdmin* admin = LocalAdmin();
  CSChecker section("NxLocalBucket::CloseIndexFile", NxCS_LBUCKET_INDEX, database_);
  NxBkIdxSpecEntry* entry = idxSpecs_.SearchSpec(static_cast<i16>(0), nullptr);
  if (entry == nullptr) entry = idxSpecs_.SearchSpec(EMPTYSTR, nullptr);
  if (entry != nullptr) {
    // May be null, for instance after an open with a disabled descriptor; the delete below then
    // has no effect.
    NxIndexSpec* spec = entry->indexSpec;
    // With the id at -1 and the spec at null the entry itself stays in the list, ready for
    // AttachSurrogateSpec to fill it again.
    entry->logicalIndexId = -1;
    entry->indexSpec = nullptr;
    IndexSpecsChanged();
    // The spec goes back to its service before the session ends.
    if (spec != nullptr && spec->service != nullptr) (void)spec->service->CloseIndex(spec);
    else delete spec;
  }
  int rc = 0;
  if (admin != nullptr) rc = admin->CloseIndexSession(DEFIDXSRV);
  openedSession_ = 0;
  extentOpen_ = 0;
  (void)_ClearAutoValueAccessors();
  return rc;
}

// The data file is closed even if closing the index failed, but only the index result is returned.
int NxLocalBucket::Close() {
  const int rc = CloseIndexTree();
  (void)CloseData();
  return rc;
}

// ---- Extent ------------------------------------------------------------------

int NxLocalBucket::ReadySpec(const NxIndexSpec* spec) {
  // The order matters, since each test reads through what the one before it established. A missing
  // spec and one that is not opened both give ERR_NX_NO_INDEX; only a spec without a service is
  // called invalid.
  if (spec == nullptr) return ERR_NX_NO_INDEX;
  if (spec->service == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (spec->IsIndexOpened() == 0) return ERR_NX_NO_INDEX;
  return 0;
}

namespace {

// The class id counts as well as the object id, because it is the datum stored with the key: the
// same object under another class version needs new bytes.
bool SameReference(const NxRef& a, const NxRef& b) {
  return a.oid.B == b.oid.B && a.oid.L == b.oid.L && a.oid.H == b.oid.H &&
         a.clid.classNumber == b.clid.classNumber && a.clid.version == b.clid.version;
}

}  // namespace

// Shared path for inserting and deleting. It checks the permission, then the spec, prepares the
// stored key and, for an insert, the class id, and hands them to the index service.
int NxLocalBucket::ChangeExtent(NxTransactionResource* resource, NxRef& ref, bool insert,
                                ExtentBytes* made) {
  resource = Resource(resource);
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(-2, entry, 1);
  if (entry == nullptr) return ERR_NX_NO_INDEX;
  int error = 0;
  // The last argument tells the check whether this is a deletion; a refusal comes back through
  // error and ends the call before the tree is touched.
  if (!entry->MayModify(resource, ref, error, !insert)) return error;
  int rc = ReadySpec(spec);
  if (rc != 0) return rc;

  // The same object's entry in each extent of its classes: made once for
  // the walk over them.
  ExtentBytes own;
  ExtentBytes& bytes = made != nullptr ? *made : own;
  // A key length of 0 marks bytes not yet filled. When the reference differs, the key is made anew
  // and the datum length is set to 0, so an old class id cannot be stored with a new key.
  if (bytes.keyLength == 0 || !SameReference(bytes.from, ref)) {
    bytes.from = ref;
    bytes.keyLength = nxbucket::Types()->Store(NxOBJID_T, bytes.key, &ref.oid, NX_FORMAT_RECORD, 1);
    bytes.datumLength = 0;
  }
  NxSimpleIndexDataStream keys(0, bytes.key, bytes.keyLength);
  if (insert) {
    // The class id is converted only when an insert needs it. A deletion leaves the length at 0,
    // and a later insert with the same bytes then fills it in.
    if (bytes.datumLength == 0) {
      bytes.datumLength =
          nxbucket::Types()->Store(NxCLID_T, bytes.datum, &ref.clid, NX_FORMAT_RECORD, 1);
    }
    NxSimpleIndexDataStream classes(0, bytes.datum, bytes.datumLength);
    // The key of an object without a record names it: the service is told
    // its id rather than reading it back from the key.
    rc = ref.oid.B <= 1 ? spec->service->InsertNewObjectData(spec, &keys, &classes, ref.oid)
                        : spec->service->InsertData(spec, &keys, &classes);
    // While a reorganisation runs, finding the object already in the extent counts as success; at
    // other times a duplicate remains an error.
    if (rc == ERR_NX_DUPLICATE_KEY && NxLocalAdmin::IsReorganisationRunning()) rc = 0;
  } else {
    // The key alone identifies the entry, so no datum is passed.
    rc = spec->service->DeleteData(spec, &keys, nullptr);
  }
  // The detail records the service's own code, because the mapping comes only afterwards. For a
  // class named Person the place reads Person::AllSet.
  if (rc < 0) {
    NxString place;
    NxMetaPersClass* cls = LinkedClass();
    if (cls != nullptr) place = cls->GetTypeName();
    place << "::AllSet";
    nxbucket::AddErrorDetail(rc, ref, place, insert ? "StoreObjRef" : "DeleteObjRef");
  }
  if (rc != 0 && database_ != nullptr) rc = database_->MapOperationalErrorCodes(rc);
  return rc;
}

// The unnamed number has no effect. Passing the same ExtentBytes for each extent of one object
// saves repeating the conversion; with null the bytes are made for this call alone.
int NxLocalBucket::StoreObjRef(NxTransactionResource* resource, NxRef& ref, int,
                               ExtentBytes* entry) {
  return ChangeExtent(resource, ref, true, entry);
}

int NxLocalBucket::DeleteObjRef(NxTransactionResource* resource, NxRef& ref) {
  return ChangeExtent(resource, ref, false);
}

// Looks the object up by its id in the extent, without reading the object's record; ref is also
// handed to the search as the place for its answer.
int NxLocalBucket::RefreshObjRef(NxTransactionResource* resource, NxRef& ref) {
  resource = Resource(resource);
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(-2, entry, 1);
  if (entry == nullptr) return ERR_NX_NO_INDEX;
  int error = 0;
  if (!entry->MayRead(resource, ref, error)) return error;
  int rc = ReadySpec(spec);
  if (rc != 0) return rc;
  u8 key[16] = {};
  const u32 keyLength = nxbucket::Types()->Store(NxOBJID_T, key, &ref.oid, NX_FORMAT_RECORD, 1);
  NxSimpleIndexDataStream keys(0, key, keyLength);
  rc = spec->service->SearchKey(spec, &keys, ref);
  // An object missing from the extent is reported as deleted. This must come before the general
  // mapping, which would otherwise see the plain key error.
  if (rc == ERR_NX_KEY_NOT_FOUND) rc = ERR_NX_ALREADY_DELETED;
  if (rc != 0 && database_ != nullptr) rc = database_->MapOperationalErrorCodes(rc);
  return rc;
}

// Returns 0 for an empty index and for every error alike, so a caller that must tell them apart
// has to pass error. The code starts as ERR_NX_NO_INDEX, which stands when no entry is found.
int NxLocalBucket::GetNum(NxTransactionResource* resource, int* error, short indexId) {
  resource = Resource(resource);
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(indexId, entry, 1);
  int rc = ERR_NX_NO_INDEX;
  if (entry != nullptr) (void)entry->MayRead(resource, rc);
  int count = 0;
  if (rc >= 0 && spec != nullptr && spec->service != nullptr) {
    count = spec->service->GetNum(spec);
    // A negative count is an error code: -7 from the service becomes a count of 0 with -7 in
    // error.
    if (count < 0) {
      rc = count;
      count = 0;
    }
  }
  if (error != nullptr) *error = rc;
  return count;
}

int NxLocalBucket::NumberOfTrees() { return 0; }

// ---- Records and classes ---------------------------------------------------------

int NxLocalBucket::GetRefClassDesc(NxRef& ref, NxMetaPersClass*& desc, u16 withVersion) {
  // The caller's descriptor is tried first, then the bucket's own class, and the dictionary only
  // when neither has exactly the reference's class id.
  if (desc != nullptr && (desc->GetDescId() != ref.clid) == 0) return 0;
  desc = LinkedClass();
  if (desc != nullptr && (desc->GetDescId() != ref.clid) == 0) return 0;
  NxClassDict* dictionary = database_ != nullptr ? database_->GetDictionary() : nullptr;
  if (dictionary == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMetaType* found = nullptr;
  int rc = 0;
  // With withVersion set the exact version is fetched. Without it an equal class number is enough:
  // for a bucket of class 7 version 3 and a reference to class 7 version 2, the version 3
  // descriptor is returned.
  if (withVersion != 0) {
    rc = dictionary->GetWithVersion(&found, ref.clid);
  } else if (desc == nullptr || desc->GetDescId().classNumber != ref.clid.classNumber) {
    rc = dictionary->Get(&found, ref.clid);
  }
  if (rc < 0) return rc;
  if (found != nullptr) desc = nxbucket::LinkedPersClass(found);
  if (desc == nullptr) {
    NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "assertion failed: %s", "pdesc != 0");
    return ERR_NX_NO_CLASSDESC;
  }
  return 0;
}

// Turns errors that concern a single object into warnings and clears them; other errors stay in
// place. The first warning is kept, and the return value is 0 in every case.
int NxLocalBucket::MapQueryErrorCodesToWarning(int& error, int& warning, NxRef* ref) {
  if (error == 2017 || error == ERR_NX_ALREADY_DELETED || error == ERR_NX_NO_MEMBER ||
      (ref != nullptr && ref->IsInvalid())) {
    if (warning == 0) warning = 2017;
    error = 0;
  } else if (error == ERR_NX_OBJECT_LOCKED || error == ERR_NX_ACCESS_DENIED) {
    if (warning == 0) warning = WRN_NX_LOCKED_OBJECTS;
    error = 0;
  } else if (error == WRN_NX_NO_PERMISSION) {
    if (warning == 0) warning = WRN_NX_NO_PERMISSION;
    error = 0;
  }
  return 0;
}

// ---- Client/server -----------------------------------------------------------

int NxLocalBucket::Serve(NxTransaction* transaction, NxNixoComJob*& job, int& error) {
  // Without a handler, as in a bucket that was not registered on a server, a request is refused
  // instead of being passed to a null pointer.
  if (serverHandler_ == nullptr) return ERR_NX_ILLEGAL_USE;
  return serverHandler_->Serve(transaction, job, error);
}

NxClient* NxLocalBucket::GetClient() {
  // The server's current client comes with the server handler; in-process
  // one object stands for the local client.
  static NxClient* const local = nullptr;
  return local;
}

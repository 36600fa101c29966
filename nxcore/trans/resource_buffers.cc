// The record side of a transaction resource: setting up its buffer
// collection, reading a record into a buffer, dropping objects and the
// storage transaction it works in.
#include <new>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxcomfac.h"
#include "inc/nxcollectlist.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxrecordheader.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/trans/txn_settings.h"

namespace {

// The repair form initialises its buffers with this prefix setting.
constexpr u16 kRepairBufferSetting = 14;
// The access-pattern cache size of a resource that asked for the default
// while no size is configured.
constexpr int kDefaultAccessPatternCache = 1000000;

// A missing base counts as not being a client base, so callers need no null test of their own.
bool IsClientBase(const NxBase* base) {
  return base != nullptr && base->GetCommMode() == NxCM_CLIENT;
}

}  // namespace

// Creates the collection on the first call only; a later call keeps the one there is and runs Init
// on it again with the new sizes. The model flags are taken from the settings each time.
int NxTransactionResource::InitBuffers(unsigned short freeListLimit, unsigned short size,
                                       unsigned short prefixSize, unsigned unused) {
  if (buffers_ == nullptr) {
    const unsigned largest =
        nx_trans::MaxCachedBufSize(base_ != nullptr ? base_->GetLogicalName().StrGet() : "");
    buffers_ = new (std::nothrow) NxBufferCollection(
        base_ != nullptr ? base_->GetThreadMgr() : nullptr, this, freeListLimit, largest);
    if (buffers_ == nullptr) return ERR_NX_MEMORY;
  }
  // A negative apCacheSize_ means that no size is fixed yet, so the settings decide. This has to
  // come before Init, which is handed apCacheSize_.
  if (apCacheSize_ < 0) {
    const nx_trans::AccessPatternCacheKeys keys = nx_trans::AccessPatternCache();
    int cacheSize = keys.size;
    // Only -2 asks for the default: with -2 and no configured size the cache size becomes 1000000,
    // while with -1 it stays at what keys.size holds.
    if (!keys.sizeFound && apCacheSize_ == -2) cacheSize = kDefaultAccessPatternCache;
    // A negative size together with a percentage below 1 gives nothing to set. A size of -1 with a
    // percentage of 20 still goes through.
    if (!(cacheSize < 0 && keys.percentage < 1)) {
      SetAccessPatternBufferCache(cacheSize, keys.percentage);
    }
  }
  const u16 prefix = (marks_ & NxTR_MARK_REPAIR) != 0 ? kRepairBufferSetting : prefixSize;
  buffers_->Init(size, prefix, unused, apCacheSize_);
  const nx_trans::ImplicitModelKeys keys = nx_trans::ImplicitModel();
  // Both keys have three states: above zero passes the flag as the first argument, zero passes it
  // as the second, and a negative value leaves the model as it was.
  if (keys.disableImplicitNesting > 0) (void)ModifyModelDesc(NX_TXN_PROPS_NO_IMPLICIT_NESTING, 0);
  if (keys.disableImplicitNesting == 0) (void)ModifyModelDesc(0, NX_TXN_PROPS_NO_IMPLICIT_NESTING);
  if (keys.disableShadowIndices > 0) (void)ModifyModelDesc(NX_TXN_PROPS_NO_SHADOW, 0);
  if (keys.disableShadowIndices == 0) (void)ModifyModelDesc(0, NX_TXN_PROPS_NO_SHADOW);
  SetStorageClusteringMode();
  return 0;
}

void NxTransactionResource::SetStorageClusteringMode() {
  // Only a server base has its flag written here, and it is written either way, so an earlier
  // choice in the model does not survive.
  if (base_ == nullptr || base_->GetCommMode() != NxCM_SERVER) return;
  if (nx_trans::StorageClusteringWanted(base_->GetLogicalName().StrGet()) != 0) {
    (void)ModifyModelDesc(NX_TXN_PROPS_STORAGE_CLUSTERING, 0);
  } else {
    (void)ModifyModelDesc(0, NX_TXN_PROPS_STORAGE_CLUSTERING);
  }
}

// On success the caller owns the buffer and gives it up through UngetObjectBuffer; on failure
// buffer is null. ref is updated on the way, so it can have changed even when an error comes back.
int NxTransactionResource::GetObjectBuffer(NxRef& ref, NxPersClassBuffer*& buffer,
                                           unsigned short wanted) {
  buffer = nullptr;
  if (wanted == 0) return ERR_NX_NOT_IMPL;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  NxBucket* bucket = nullptr;
  // A null manager covers a null base_ too, so past this test the plain base_-> calls below are
  // valid.
  if (manager == nullptr || manager->GetBucket(ref.clid, bucket, 1) < 0 || bucket == nullptr) {
    return ERR_NX_BUCKET_NOT_FOUND;
  }
  // The class's description by its number, from the database's
  // dictionary.
  NxClassDict* dictionary = base_->GetDictionary();
  if (dictionary == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMetaTypeHandle* handle = nullptr;
  // The lookup passes version 0 with the class number; the version the record was stored with is
  // known only once its header has been read.
  const int got = dictionary->Get(handle, NxClassId(ref.clid.classNumber, 0));
  if (got < 0) return got;
  NxMetaType* desc = handle != nullptr ? handle->GetClassPtr() : nullptr;
  if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
  if (desc->GetState() != NxREADYFORWORK) return ERR_NX_CLASSDESC_NOT_READY;
  // From here ref carries the description's own class id, and the read below is made with it.
  ref.clid = desc->GetDescId();

  NxPersClassBuffer* made = new (std::nothrow) NxPersClassBuffer(this, NxDEEP);
  if (made == nullptr) return ERR_NX_MEMORY;
  NxAdmin* admin = base_->GetAdmin();
  int rc = admin != nullptr
               ? admin->Get(made, ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1, 0, nullptr, 0, nullptr,
                            nullptr, nullptr, nullptr, 0, bucket)
               : ERR_NX_NOT_IMPL;
  if (rc >= 0) {
    NxRecordHeader header;
    (void)made->ReadHeader(header);
    // The header's reference replaces the caller's as a whole, so D is saved first and put back
    // afterwards.
    const u16 part = ref.D;
    ref = header.GetRef();
    ref.D = part;
    if (header.classNumber != desc->GetDescId().classNumber) {
      rc = ERR_NX_DIFFERENT_CLID;
    } else if (header.classVersion != desc->GetDescId().version) {
      // The record was stored under another version of its class. It is accepted only if the
      // dictionary holds exactly that version: for a record of version 2 under a description of
      // version 3, version 2 must be found. No conversion happens here, only the check that its
      // description exists.
      NxMetaTypeHandle* version = nullptr;
      const int found =
          dictionary->GetWithVersion(version, NxClassId(header.classNumber, header.classVersion));
      if (found < 0) {
        rc = found;
      } else if (version == nullptr || version->GetDescId().version != header.classVersion) {
        rc = ERR_NX_CONVERSION_FAILED;
      }
    }
  }
  if (rc < 0) {
    delete made;  // gives its record back
    return rc;
  }
  buffer = made;
  return rc;
}

void NxTransactionResource::UngetObjectBuffer(NxPersClassBuffer*& buffer) {
  delete buffer;  // the buffer gives its record back as it goes
  buffer = nullptr;
}

int NxTransactionResource::CommitBuffer(NxBufInfo* info, int level) {
  // Without a collection there are no buffers to move, which counts as success; the two methods
  // below answer 0 in the same way.
  return buffers_ != nullptr ? buffers_->DownLevel(info, level) : 0;
}

int NxTransactionResource::ReleaseDependBuffers(const NxObjId& id, NxObjIdSLList* list) {
  return buffers_ != nullptr ? buffers_->ReleaseDependBuffers(id, list) : 0;
}

int NxTransactionResource::IsSurrInBufferCollection(const NxObjId& id, unsigned& count) {
  count = 0;
  return buffers_ != nullptr ? buffers_->IsSurrInBufferCollection(id, count) : 0;
}

int NxTransactionResource::ClearBufferCache() {
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  // With a manager the request goes through it; the local step is called directly only when there
  // is none. Drop chooses in the same way.
  return manager != nullptr ? manager->ClearBufferCache(this) : _ClearBufferCache();
}

int NxTransactionResource::_ClearBufferCache() {
  // The cache is cleared only for a client base, and an empty cache ends the call before a collect
  // list is asked for.
  if (!IsClientBase(base_) || buffers_ == nullptr || buffers_->GetCachedCount() == 0) return 0;
  NxObjIdSLList dropped;
  (void)buffers_->ClearCache(&dropped);
  if (dropped.GetHead() == nullptr) return 0;
  NxCollectList* list = GetCollectList(nullptr, 1);
  ForgetEach(dropped, list);
  if (list != nullptr) UngetCollectList(list);
  return 0;
}

// Passes each id to ReallyForget and ignores the results, so one failure does not stop the rest.
// The ids stay in the list, and a null collect list is passed on as it is.
void NxTransactionResource::ForgetEach(NxObjIdSLList& ids, NxCollectList* list) {
  NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
  if (admin == nullptr) return;
  for (auto* node = static_cast<NxObjIdSLListNode*>(ids.GetHead()); node != nullptr;
       node = static_cast<NxObjIdSLListNode*>(node->GetNext())) {
    NxRef ref;
    ref.oid.B = node->B;
    ref.oid.L = node->L;
    ref.oid.H = node->H;
    // A registration the server cannot forget goes with the session.
    (void)admin->ReallyForget(this, ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, list);
  }
}

int NxTransactionResource::Drop(NxRef& ref) {
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  return manager != nullptr ? manager->Drop(ref, nullptr, this, 1) : _Drop(ref, nullptr, 1);
}

int NxTransactionResource::_Drop(NxRef& ref, const NxObject* object, unsigned short force) {
  // force overrides the model's wish to keep registrations; with force at 0 and the flag set, only
  // the object space part below is done.
  const bool keep = force == 0 && model_ != nullptr && model_->Has(NX_TXN_PROPS_NO_REALLY_FORGET);
  // An id with both L and H at zero names no stored object, so there is nothing to forget.
  if (!(ref.oid.L == 0 && ref.oid.H == 0) && !keep) {
    NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
    if (IsClientBase(base_) && base_->IsDictionary() == 0 && buffers_ != nullptr) {
      NxObjIdSLList dependents;
      (void)buffers_->ReleaseDependBuffers(ref.oid, &dependents);
      // The dependents are gathered before the object itself is forgotten, and a collect list is
      // fetched only if there are some. The object and its dependents then share that list until
      // it is given back.
      NxCollectList* list = dependents.GetHead() != nullptr ? GetCollectList(nullptr, 1) : nullptr;
      // What the database cannot forget it releases with the session.
      if (admin != nullptr) (void)admin->ReallyForget(this, ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, list);
      // Without a collect list to be had the dependents go all the same.
      if (dependents.GetHead() != nullptr) ForgetEach(dependents, list);
      if (list != nullptr) UngetCollectList(list);
    } else if (admin != nullptr) {
      // Only a client base's records have dependents: nothing else goes.
      (void)admin->ReallyForget(this, ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
    }
  }
  // The entry in the object space goes even when the registration was kept, and its result is the
  // one returned; failures of ReallyForget do not show.
  if (objectSpace_ == nullptr) return 0;
  return objectSpace_->UnRegister(ref.oid, object);
}

int NxTransactionResource::Load(NxObject* object) {
  // Does nothing and reports success unless the model switches implicit pointers off.
  if (model_ == nullptr || !model_->Has(NX_TXN_PROPS_NO_IMPLICIT_POINTERS)) return 0;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  return manager != nullptr ? manager->Load(object, this) : ERR_NX_NO_DATABASE;
}

// A resource whose manager came from the connection gives it back there.
constexpr u16 kInternalTxnFromConnection = 2;

TransactionManager* NxTransactionResource::InternalTransaction() {
  // The manager is fetched once and then kept until ClearInternalTransaction.
  if (internalTxn_ != nullptr) return internalTxn_;
  if (base_ == nullptr) return nullptr;
  // A client base's storage transactions run through its connection, one
  // manager for each outermost resource; a base without one keeps its own.
  NxBaseConnection* connection = IsClientBase(base_) ? base_->GetBaseConnection() : nullptr;
  // Only a resource whose share mark is 0 may take a manager from the connection. A nested level
  // is marked 1 by AppendLevel and must not take a second one.
  if (connection != nullptr && internalTxnShared_ == 0) {
    internalTxn_ = connection->GetTransactionManager();
    if (internalTxn_ != nullptr) {
      internalTxnShared_ = kInternalTxnFromConnection;
      return internalTxn_;
    }
  }
  // Reached without a usable connection, or when it has no manager to give. The share mark is not
  // changed, so ClearInternalTransaction will not hand this manager to a connection.
  internalTxn_ = base_->InternalTransaction();
  return internalTxn_;
}

void NxTransactionResource::ClearInternalTransaction() {
  // Only a manager marked as coming from the connection is given back. One borrowed from an outer
  // level or taken from the base is merely let go by clearing the pointer.
  if (internalTxnShared_ == kInternalTxnFromConnection && internalTxn_ != nullptr) {
    NxBaseConnection* connection = base_ != nullptr ? base_->GetBaseConnection() : nullptr;
    if (connection != nullptr) {
      connection->UngetTransactionManager(internalTxn_);
    } else {
      delete internalTxn_;  // the connection ended first
    }
    internalTxnShared_ = 0;
  }
  internalTxn_ = nullptr;
}

// The class conversion of an extent: every object of an older class
// version is read, converted by the read path to the newest version and
// stored again, each in a storage transaction of its own or in batches
// bounded by the administration's cache size.
#include <cstdio>
#include <string>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxbufinfo.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxnote.h"
#include "inc/nxobjdesc.h"
#include "inc/nxposition.h"
#include "inc/nxstring.h"
#include "inc/nxtransres.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/objlayout/extent_walk.h"

namespace {

using nx_extent::ExtentWalk;
using nx_extent::kExtent;

// In KB, and used when the configuration gives no value: 16384 * 1024 makes a batch limit of
// 16777216 bytes.
constexpr int kDefaultCacheKb = 16384;
constexpr int kObjectsPerReport = 10000;

// Casts the handle's own descriptor and does not follow its link, unlike
// NxLocalBucket::LinkedClass. Null when the bucket, its handle or the descriptor is missing.
NxMetaPersClass* ClassOf(NxBucket* bucket) {
  NxMetaTypeHandle* handle = bucket != nullptr ? bucket->GetClassHandle() : nullptr;
  if (handle == nullptr) return nullptr;
  NxMetaType* desc = handle->GetLoaded();
  if (desc == nullptr) desc = handle->GetClassDesc();
  return desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
}

NxMetaPersClass* Persistent(NxMetaType* type) {
  return type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
}

void Inform(NxExcept* except, const char* text, int code = 0) { nx_extent::Inform(except, NxString(text), code); }

// The global configuration: "adminCacheSize" (KB) and
// "adminVersioningKeepModificationTime".
struct ConvertOptions {
  // Zero or less turns batching off, so each object is then committed on its own.
  int cacheKb = kDefaultCacheKb;
  bool keepTime = false;
};

ConvertOptions ReadOptions() {
  ConvertOptions o;
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return o;
  int kb = 0;
  // A value is taken over only when it was read successfully; otherwise the default set in the
  // structure stays.
  if (config->Get("adminCacheSize", kb, nullptr) == 0) o.cacheKb = kb;
  unsigned short keep = 0;
  o.keepTime = config->Get("adminVersioningKeepModificationTime", keep, nullptr) == 0 && keep != 0;
  return o;
}

}  // namespace

// Converts one object inside a transaction the caller has begun; it neither commits nor aborts.
// The caller must commit on 0 and abort otherwise. The read updates ref, so callers that still
// need the original reference pass a copy.
int NxLocalBucket::ConvertObject(NxTransactionResource* resource, NxRef& ref,
                                 NxMetaPersClass* oldClass) {
  if (oldClass == nullptr) return ERR_NX_NO_CLASSDESC;
  NxClassDict* dict = database_ != nullptr ? database_->GetDictionary() : nullptr;
  NxLocalAdmin* admin = LocalAdmin();
  if (dict == nullptr || admin == nullptr) return ERR_NX_NOT_OPENED;
  // 1. Nothing to do when the old class is the newest version.
  NxMetaType* newestType = nullptr;
  int rc = dict->GetNewestVersion(&newestType, oldClass->GetDescId().classNumber);
  if (rc < 0) return rc;
  NxMetaPersClass* newest = Persistent(newestType);
  if (newest == nullptr) return ERR_NX_NO_CLASSDESC;
  // The comparison is by pointer, so it relies on the dictionary giving out the same descriptor
  // for the same version.
  if (newest == oldClass) return 0;
  // 2.
  if (ref.D != 0) return ERR_NX_FOREIGN_REFERENCE;
  resource = resource != nullptr ? resource : database_->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  // 3. The record as stored; a descriptor made for this read goes again
  // at the end, whatever happens.
  NxObjMgr* registry = admin->GetObjMgr();
  // Whether the object was registered must be found out before the read, which may register it.
  // Only a registration that was not there before is removed at the end.
  NxObjDesc* held = nullptr;
  const bool registered =
      registry != nullptr && registry->SearchInfo(ref, held, nullptr) == 0 && held != nullptr;
  u16 ok = 0;
  u16 found = 0;
  NxPersClassBuffer buffer(resource, NxFLAT);
  // A buffer that cannot be registered is reported as a deleted object, both for a negative result
  // and for ok left at 0.
  if (buffer.Register(ok, ref.oid, found, 0, NxBC_MODE_READ) < 0 || ok == 0) {
    return ERR_NX_ALREADY_DELETED;
  }
  NxBucket* bucket = this;
  rc = admin->GetBuffer(resource, &buffer, ref, nullptr, nullptr, 0, 0, nullptr, nullptr, 0, bucket, 0,
                        nullptr, nullptr, nullptr, nullptr);
  // 4. and 5. The record's own version (the read put it into ref) is
  // converted to the newest one; a record of the newest id is stored
  // unchanged.
  if (rc >= 0 && ref.clid.version != newest->GetDescId().version) {
    NxMetaType* ownType = nullptr;
    // If the record's own version cannot be found in the dictionary, own stays null and the
    // conversion counts as failed.
    NxMetaPersClass* own = dict->GetWithVersion(&ownType, ref.clid) >= 0 ? Persistent(ownType) : nullptr;
    NxObjDesc* desc = buffer.GetBufInfo() != nullptr ? buffer.GetBufInfo()->GetObjDesc() : nullptr;
    const int converted = own != nullptr ? admin->ConvertToTarget(resource, &buffer, ref, desc, own, newest)
                                         : ERR_NX_CONVERSION_FAILED;
    if (converted < 0) {
      // The exact conversion code is passed on only in versioning mode; otherwise callers see the
      // general ERR_NX_CONVERSION_FAILED.
      const bool versioning = (database_->GetRunningMode() & NxRM_VERSIONING) != 0;
      rc = versioning ? converted : ERR_NX_CONVERSION_FAILED;
    }
  }
  // 7.
  if (rc >= 0) {
    // Reading and converting may leave the buffer's position anywhere, so it is put back before
    // the record is stored.
    buffer.ResetPosition();
    rc = admin->StoreBuffer(resource, &buffer, ref, nullptr, nullptr, nullptr, NxSTORE_CONVERTED, bucket);
  }
  // 8.
  if (!registered && registry != nullptr) {
    // The buffer still exists when the descriptor is unregistered, so its pointer is cleared
    // first. Otherwise it could refer to a descriptor that is gone.
    if (buffer.GetBufInfo() != nullptr) buffer.GetBufInfo()->SetObjDesc(nullptr);
    // The registry gets a copy, and ref keeps what the read put into it.
    NxRef gone = ref;
    (void)registry->UnregisterClient(resource, NxTLS::GetThreadLocalStorage(), nullptr, gone, 0, 1);
  }
  return rc;
}

// Walks the old bucket's extent and converts what is not of the newest version. An object that
// fails is reported and counted, and the walk goes on, so a result of 0 does not mean that every
// object was converted. Negative results come from failed preparations, a break, a failed walk or
// commit, or a storage that needs recovery.
int NxLocalBucket::Convert(NxBucket* oldBucket) {
  // 1.
  NxMetaPersClass* oldClass = ClassOf(oldBucket);
  NxMetaPersClass* cls = LinkedClass();
  if (oldClass == nullptr || cls == nullptr) return ERR_NX_NO_CLASSDESC;
  // Both buckets must describe the same class number; only the version may differ.
  if (oldClass->GetDescId().classNumber != cls->GetDescId().classNumber) return ERR_NX_CONVERSION_FAILED;
  NxTransactionResource* resource = database_ != nullptr ? database_->CurrentTransactionResource() : nullptr;
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxClassDict* dict = database_->GetDictionary();
  NxMgr* objects = database_->GetNxMgr();
  if (dict == nullptr || objects == nullptr) return ERR_NX_NOT_OPENED;
  NxMetaType* newestType = nullptr;
  // Null when the newest version cannot be determined; objects of the old class are then all
  // handed to ConvertObject, which makes its own check.
  NxMetaPersClass* newestOwn =
      dict->GetNewestVersion(&newestType, cls->GetDescId().classNumber) >= 0 ? Persistent(newestType) : nullptr;
  // 2.
  ExtentWalk walk(oldBucket, resource);
  int rc = walk.Error();
  if (rc < 0) return rc;
  NxExcept* except = database_->GetExcept();
  if (except != nullptr) except->ResetPending(0);
  NxRef ref;
  // The answer is kept until the loop starts. On an empty extent it is ERR_NX_RANGE, which skips
  // the loop and becomes 0 afterwards.
  int moved = walk.Seek(0, NxSTART, ref);
  int error = 0;
  // Used only for the percentage and the closing report. The walk does not depend on it and ends
  // when the seek does.
  const int count = oldBucket->GetNum(resource, &error, kExtent);
  if (error < 0) return error;
  // 3.
  const ConvertOptions options = ReadOptions();
  char text[96];
  std::snprintf(text, sizeof text, "Cache of : %uKB used", static_cast<unsigned>(options.cacheKb));
  Inform(except, text);
  NxAdmin* admin = database_->GetAdmin();
  if (options.keepTime) {
    Inform(except, "adminVersioningKeepModificationTime is true");
    if (admin != nullptr) (void)admin->PreventTidSidModChange(1);
  }
  // 4.
  TransactionManager* manager = resource->InternalTransaction();
  if (manager == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  // 1 when an outer transaction holds many objects, 0 when each stands alone. The same value is
  // passed to the manager's calls for the single objects.
  const int batch = options.cacheKb > 0 ? 1 : 0;
  // Computed in 64 bits, since 2097152 KB already gives 2147483648 bytes, one more than a 32-bit
  // int holds.
  const long long cacheBytes = static_cast<long long>(options.cacheKb) * 1024;
  if (batch != 0) {
    rc = manager->Begin(resource, 1, 1);
    if (rc < 0) return rc;
    rc = 0;
  }
  // 5.
  u32 handled = 0;
  u32 converted = 0;
  u32 failures = 0;
  int lastPercent = -1;
  int sinceReport = 0;
  rc = moved < 0 ? moved : 0;
  while (rc >= 0) {
    if (count > 0) {
      // With 50 of 200 objects handled this gives 25. The factor 100LL keeps the product in 64
      // bits for large extents.
      const int percent = static_cast<int>(100LL * handled / static_cast<u32>(count));
      // Starting from -1, the first object reports 0 percent at once. In an extent of 5000000
      // objects one percent is 50000 objects, so the second condition asks for a break in between,
      // after more than 10000 objects.
      if (percent != lastPercent || sinceReport > kObjectsPerReport) {
        lastPercent = percent;
        sinceReport = 0;
        if (except != nullptr && except->ActionPending(static_cast<short>(percent)) != 0) {
          rc = ERR_NX_BREAK;
          break;
        }
      }
    }
    // Checked for each object, so a stopping service does not have to wait for the next progress
    // step.
    if (NIXO_Service_hasStopped() != 0) {
      rc = ERR_NX_BREAK;
      break;
    }
    ++handled;
    ++sinceReport;
    // The bucket that converts and the description the object is read in.
    NxLocalBucket* converter = this;
    NxMetaPersClass* from = oldClass;
    bool convert = true;
    int one = 0;
    // The extent can hold objects whose class id differs from the old class. Each of these is
    // converted from its own description, by the bucket of its own class's newest version.
    if ((ref.clid != oldClass->GetDescId()) != 0) {
      NxMetaType* refNewest = nullptr;
      NxMetaType* ownType = nullptr;
      one = dict->GetNewestVersion(&refNewest, ref.clid.classNumber);
      if (one >= 0) one = dict->GetWithVersion(&ownType, ref.clid);
      NxMetaPersClass* newest = Persistent(refNewest);
      from = Persistent(ownType);
      // A failed lookup also leads to false here; its negative code stays in one and is counted as
      // a failure below.
      convert = one >= 0 && newest != nullptr && from != nullptr && newest != from;
      if (convert) {
        NxBucket* found = nullptr;
        one = objects->GetBucket(newest->GetDescId(), found, 1);
        // A bucket of another kind cannot convert, so the failed cast is treated like a bucket
        // that was not found.
        converter = one >= 0 ? dynamic_cast<NxLocalBucket*>(found) : nullptr;
        if (one >= 0 && converter == nullptr) one = ERR_NX_BUCKET_NOT_FOUND;
        convert = one >= 0;
      }
    } else {
      // Objects of the old class are skipped when their version is already the newest.
      convert = newestOwn == nullptr || ref.clid.version != newestOwn->GetDescId().version;
    }
    if (convert) {
      ++converted;
      // Each object gets a transaction of its own, inside the batch if there is one, so a failed
      // conversion can be undone without losing the objects before it.
      one = manager->Begin(resource, batch, 0);
      if (one >= 0) {
        // ConvertObject changes the class id in the reference it is given. The copy leaves ref as
        // the walk delivered it, for the failure message below.
        NxRef object = ref;
        one = converter->ConvertObject(resource, object, from);
        if (one == 0) {
          one = manager->Commit(resource, batch, 0);
          // Positive answers of a commit are not errors and are reduced to 0.
          if (one > 0) one = 0;
        } else {
          (void)manager->Abort(resource, batch, 0);  // the conversion's result is reported
        }
      }
      // When the batch uses more memory than the limit it is committed and a new one begun, which
      // bounds the memory of a long run. An object that failed does not trigger this; the next
      // successful one will.
      if (batch != 0 && one >= 0 && manager->MemoryInUse(1, 0) > cacheBytes) {
        one = manager->Commit(resource, 1, 0);
        if (one > 0) one = 0;
        if (one >= 0) one = manager->Begin(resource, 1, 0);
      }
    }
    if (one < 0) {
      ++failures;
      NxString printed;
      (void)ref.PrintToNxString(printed);
      const std::string failed =
          std::string("could not convert object : ") + (printed.StrGet() != nullptr ? printed.StrGet() : "");
      Inform(except, failed.c_str(), one);
      // A storage that needs recovery converts nothing more: the run ends
      // with that answer instead of counting every later object failed.
      if (one == ERR_NX_RANGE || one == ERR_NX_NEED_RECOVERY) {
        rc = one;
        break;
      }
    }
    // Moves on by one from the current position. At the end of the extent the seek answers
    // ERR_NX_RANGE, which ends the loop.
    rc = walk.Seek(1, NxCURRENT, ref);
  }
  // 6. The end of the extent is no error; a break keeps what the batch
  // holds.
  if (rc == ERR_NX_RANGE) rc = 0;
  if (batch != 0 && rc == ERR_NX_NEED_RECOVERY) {
    (void)manager->Abort(resource, batch, 1);  // the storage's state is the answer
  } else if (batch != 0) {
    const int committed = manager->Commit(resource, batch, 1);
    // An error from the loop takes precedence over one from the final commit.
    if (committed < 0 && rc >= 0) rc = committed;
  }
  // 7.
  if (rc >= 0 && except != nullptr) (void)except->ActionPending(100);
  auto* local = dynamic_cast<NxLocalAdmin*>(admin);
  // Needed only when modification times were to be kept and the run did not fully succeed. With an
  // administration of another kind, or none, the cast gives null and nothing is touched.
  if (options.keepTime && (failures > 0 || rc < 0) && local != nullptr) local->TouchModificationTime();
  // 8.
  if (handled > 0 && count > 0) {
    // Counts every object visited, including those that needed no conversion.
    std::snprintf(text, sizeof text, "Number of Objects : %u", handled);
    Inform(except, text);
  }
  if (converted > 0) {
    std::snprintf(text, sizeof text, "Number of converted Objects : %u", converted - failures);
    Inform(except, text);
  }
  if (failures > 0) {
    std::snprintf(text, sizeof text, "Number of Object conversion failures : %u", failures);
    Inform(except, text);
  }
  return rc;
}

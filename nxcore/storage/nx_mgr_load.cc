// The object manager's load paths: an object of the resource's object
// space is served as it is; any other is read through the administration
// and built from its record by the description of the record's class (a
// record of an older class version converted on the way). Refreshes
// re-read objects in memory, Load fills deferred ones, GetObjs reads many
// references in one call.
#include <optional>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbuffer.h"
#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxrecordheader.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxversioninfo.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/storage/nx_mgr_section.h"
#include "nxcore/inc/nx_lock_watch_args.h"

namespace {

// Set on an entry while GetObject fills its object, and taken off again before GetObject returns.
constexpr u16 kEntryInProgress = 0x1;
// Marks an object that exists in memory without its members. GetObject sets it for deferred loads;
// Load looks for it and clears it.
constexpr u16 kEntryNotLoaded = 0x2;
// The listener type of corrupted-buffer events.
constexpr unsigned int kCorruptedBufferEvents = 0x10000;
// The depth of the buffer a record is read into.
constexpr NxDepthMode kReadDepth = NxNO_ONDEMAND;

using nxspec::Given;

// The watch a call works with: a copy of one that asks for something
// (its origin and target are filled in), else the argument as it came.
NxWatchSpec* WatchCopy(const NxWatchSpec* watch, NxWatchSpec& copy) {
  if (!Given(watch)) return const_cast<NxWatchSpec*>(watch);
  // The result points into the caller's variable, which must therefore live as long as the watch
  // is used. The caller's own const specification is never written to.
  copy = *watch;
  return &copy;
}

// Gives null for null, so a look-up and the cast can be checked with one test.
NxMetaPersClass* PersClassOf(NxMetaType* type) {
  return type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
}

}  // namespace

// Returns 1 with the object or 0 with null. With remember set to 1 the look-up takes a link on the
// object, which the caller must give back with Forget, as ReturnCopies does.
int NxMgr::FindObjectIfInMemory(NxTransactionResource* resource, const NxObjId& id, u16 remember,
                                NxObject*& out) {
  out = nullptr;
  NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
  if (space == nullptr) return 0;
  NxMgrSection section(this);
  NxMgrObjectSection spaceSection(space);
  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  (void)space->nts_GetInfo(id, entry, pos, remember);
  // An entry can exist without an object; that counts as not in memory.
  if (entry == nullptr || entry->object == nullptr) return 0;
  out = entry->object;
  return 1;
}

// Completes a request for an object already in memory. The caller's look-up has taken a link; when
// the lock or watch fails, that link is given back here, so the caller must drop its pointer and
// not call Forget again.
int NxMgr::ServeInMemory(NxObject* object, NxRef& ref, const NxLockSpec* lock, NxWatchSpec* watch,
                         NxTransactionResource* resource) {
  // The origin and target must be in place before LockWatch gets the watch; values the caller set
  // are kept.
  if (Given(watch)) {
    if (watch->originid.oid.IsNull()) (void)object->GetID(watch->originid);
    if (!watch->target.IsSet()) watch->target.Set(object);
  }
  if (!Given(lock) && !Given(watch)) return 0;
  const int rc = LockWatch(ref, lock, watch, resource, 1);
  if (rc < 0) (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // the caller gets none
  return rc;
}

// Removes an object from memory for good and sets the caller's pointer to null. Needs the
// description the object was made with, because that description also destroys it.
void NxMgr::Withdraw(NxTransactionResource* resource, NxMetaPersClass* desc, NxObject*& object) {
  if (object == nullptr) return;
  NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
  // Must come before the id is set to null, since the object space is told by that id which object
  // to drop.
  if (space != nullptr) (void)space->nts_UnRegister(object->GetObjId(), object);
  object->oid.SetNull();
  desc->DestroyObject(MadeInstanceOf(desc, object));
  object = nullptr;
}

// Makes the object and prepares its entry, but reads no members; GetObject does that next. On
// failure both object and entry are null.
int NxMgr::MakeFromRecord(NxMetaPersClass* desc, NxBase* base, const NxRecordHeader& header,
                          NxRef& ref, NxObject*& object, NxPtr2SurrTuple*& entry) {
  entry = nullptr;
  NxObjId id = ref.oid;
  void* data = desc->Make(base, &id, entry, nullptr);
  object = desc->Cast2NxObject(data);
  if (object == nullptr || entry == nullptr) {
    if (object != nullptr) desc->DestroyObject(data);  // no entry: nobody could find it
    object = nullptr;
    entry = nullptr;
    return ERR_NX_CANNOT_CREATE_OBJECT;
  }
  if (desc->GetHandle() != nullptr) entry->desc = *desc->GetHandle();
  // The entry records the version the record was stored in, which can differ from the version of
  // the description that made the object.
  entry->version = header.classVersion;
  entry->props = header.flags;
  // The mark is left on for the caller; GetObject removes it when the filling is over.
  entry->state = static_cast<u16>(entry->state | kEntryInProgress);
  return 0;
}

// Reads one record and turns it into an object. A null object asks for a new one; otherwise the
// record is read into the object given, as Refresh does. Steps: find the description, let the
// bucket try, read the record, make or find the object, convert an old version, fill the members.
// Positive results are warnings and keep the object.
int NxMgr::GetObject(NxTransactionResource* resource, NxObject*& object, NxPtr2SurrTuple*& entry,
                     NxMetaPersClass* desc, NxRef& ref, NxBase* base, const NxLockSpec* lock,
                     NxWatchSpec* watch, int mode, short preloadCount, NxRef* preloadRefs,
                     int* preloadResults, const NxLockSpec* preloadLock,
                     const NxWatchSpec* preloadWatch, unsigned preloadFlags) {
  if (resource == nullptr && base != nullptr) resource = base->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  if (base == nullptr) base = resource->GetBase();
  NxClassDict* dictionary = base != nullptr ? base->GetDictionary() : nullptr;
  NxBucket* bucket = nullptr;
  if (GetBucket(ref.clid, bucket, 1) < 0 || bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  if (desc == nullptr) {
    if (dictionary == nullptr) return ERR_NX_NO_DICTIONARY;
    NxMetaType* type = nullptr;
    // Looked up by class number alone, without the version, so that an older record is converted
    // to what the dictionary gives for the class.
    const int found = dictionary->Get(&type, static_cast<unsigned int>(ref.clid.classNumber));
    if (found < 0) return found;
    desc = PersClassOf(type);
    if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
  }
  if (desc->GetState() != NxREADYFORWORK) return ERR_NX_CLASSDESC_NOT_READY;
  ref.clid = desc->GetHandle() != nullptr ? desc->GetHandle()->GetDescId() : NxInvalidClassId();
  int effective = mode;
  // The added bit only travels with effective to the calls below. Whether this object itself is
  // left unfilled is decided by the caller's mode.
  if ((resource->GetModelFlags() & NX_TXN_PROPS_NO_IMPLICIT_POINTERS) != 0) effective |= NxMGR_LOAD_DEFERRED;
  if (Given(watch) && watch->originid.oid.IsNull()) {
    if (object != nullptr) {
      (void)object->GetID(watch->originid);
    } else {
      watch->originid = ref;
    }
  }
  // A bucket may load its objects itself.
  int rc = bucket->GetObject(object, entry, desc, ref, preloadCount, preloadRefs, lock, preloadLock,
                             preloadResults, resource);
  // Only ERR_NX_NOT_IMPL lets the general path go on; any other answer of the bucket, success
  // included, is final.
  if (rc != ERR_NX_NOT_IMPL) return rc;

  NxAdmin* admin = AdminOf(base);
  if (admin == nullptr) return ERR_NX_NO_DATABASE;
  NxPersClassBuffer buffer(resource, kReadDepth);
  buffer.SetReadsAlone();  // the record goes back when this load ends
  rc = admin->Get(&buffer, ref, lock, watch, effective != NxMGR_LOAD_REFRESH ? 1 : 0, 0, nullptr,
                  preloadCount, preloadRefs, preloadResults, preloadLock, preloadWatch,
                  preloadFlags, bucket);
  if (rc < 0) return rc;
  // The read hands the header it read; an administration that keeps none
  // leaves it to be read here.
  NxRecordHeader header;
  if (!buffer.TakeKeptHeader(header)) (void)buffer.ReadHeader(header);
  // The record's own reference replaces the caller's except for D. Its class id now carries the
  // stored version, which ConvertBuffer needs to find the source description.
  const u16 part = ref.D;
  ref = header.GetRef();
  ref.D = part;

  // A record of another class is read by that class's description.
  if (header.classNumber != desc->GetDescId().classNumber) {
    // An object in memory cannot change its class, so a record of another class is an error for
    // it. A new object is simply made by the other class's description.
    if (object != nullptr) return ERR_NX_DIFFERENT_CLID;
    if (dictionary == nullptr) return ERR_NX_NO_DICTIONARY;
    NxMetaType* type = nullptr;
    const int found = dictionary->Get(&type, static_cast<unsigned int>(header.classNumber));
    if (found < 0) return found;
    desc = PersClassOf(type);
    if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
    if (desc->GetState() != NxREADYFORWORK) return ERR_NX_CLASSDESC_NOT_READY;
  }
  // Kept for the end: only an object made in this call may be withdrawn when the load fails.
  const bool made = object == nullptr;
  if (made) {
    // The new object is bound to the resource it is read for.
    nxdbapi::ObjectMakingScope making(base, resource);
    rc = MakeFromRecord(desc, base, header, ref, object, entry);
    if (rc < 0) return rc;
  } else {
    if (entry == nullptr && resource->GetObjectSpace() != nullptr) {
      int pos = -1;
      (void)resource->GetObjectSpace()->nts_IsInList(object->GetObjId(), entry, pos, nullptr);
    }
    NxMetaType* own = entry != nullptr ? entry->desc.GetClassPtr() : nullptr;
    // The description in the object's entry takes precedence over the one passed or looked up,
    // because the record must fit the object as it exists.
    if (PersClassOf(own) != nullptr) desc = PersClassOf(own);
    if (entry != nullptr) entry->state = static_cast<u16>(entry->state | kEntryInProgress);
  }

  bool fill = true;
  // Equal versions are read directly. A record of version 2 under a description of version 3 is
  // converted first, unless the load is deferred.
  if (header.classVersion != desc->GetDescId().version) {
    if ((mode & NxMGR_LOAD_DEFERRED) != 0) {
      // The conversion waits too: when Load refreshes the object later, the record is read again
      // and converted then.
      fill = false;
    } else {
      // Three good outcomes are told apart below: NxCONVERSION_SUPPRESS means a handler filled the
      // object; 0 with the description's version in ref means the buffer holds converted data; 0
      // with the old version in ref means nothing was converted.
      rc = ConvertBuffer(resource, object, ref, desc, &buffer, NxCONVERT_ON_READ, effective);
      if (rc == NxCONVERSION_SUPPRESS) {
        rc = 0;  // the application's handler filled the object
        fill = false;
      } else if (rc == 0 && ref.clid.version != desc->GetDescId().version) {
        // The conversion was suppressed: the record is read in the layout
        // it was stored in.
        if (!made) {
          // The existing object has the layout of its own class version and cannot take the stored
          // one.
          rc = ERR_NX_CANNOT_CONVERT_OBJECT;
        } else {
          // Has to happen while desc is still the description that made this object; the lines
          // below switch desc to the stored version.
          if (object->GetLinkCount() == 1) Withdraw(resource, desc, object);
          NxMetaType* stored = nullptr;
          rc = dictionary != nullptr
                   ? dictionary->GetWithVersion(&stored, NxClassId(header.classNumber, header.classVersion))
                   : ERR_NX_NO_DICTIONARY;
          desc = PersClassOf(stored);
          if (rc >= 0 && desc == nullptr) rc = ERR_NX_NO_CLASSDESC;
          if (rc >= 0 && object == nullptr) {
            nxdbapi::ObjectMakingScope making(base, resource);
            rc = MakeFromRecord(desc, base, header, ref, object, entry);
          }
          // With a null entry the state changes further down are skipped.
          if (rc < 0) entry = nullptr;
        }
      }
    }
  }
  if (rc >= 0 && fill) {
    if ((mode & NxMGR_LOAD_DEFERRED) != 0) {
      if (entry != nullptr) entry->state = static_cast<u16>(entry->state | kEntryNotLoaded);
    } else {
      // Reading the header or converting may have moved the position, and the members are read
      // from the start of the data.
      buffer.ResetPosition();
      rc = desc->GetBuffer(desc->Cast2Base(object), &buffer, 0, effective);
      // The event is built only if someone listens for it. The error itself stays in rc, so the
      // clean-up below still runs.
      if (rc == ERR_NX_BUFFER_CORRUPTED && admin->InterestedListener(1, kCorruptedBufferEvents) != 0) {
        NxCorruptedBufferEvent event(base, rc, ref, buffer.GetBIData());
        (void)admin->Dispatch(&event);
      }
    }
  } else if (rc >= 0 && (mode & NxMGR_LOAD_DEFERRED) != 0 && entry != nullptr) {
    // Reached when an old version was left unconverted by a deferred load; an object filled by a
    // handler does not get this mark.
    entry->state = static_cast<u16>(entry->state | kEntryNotLoaded);
  }
  // Done after failures as well: nothing between setting the mark and this line returns early
  // while it is set.
  if (entry != nullptr) entry->state = static_cast<u16>(entry->state & ~kEntryInProgress);
  // A failed load leaves no new object behind; a warning keeps it.
  if (rc < 0 && made && object != nullptr) {
    Withdraw(resource, desc, object);
    entry = nullptr;
  }
  return rc;
}

// Wraps GetObject with what a caller's read needs besides: the retry under another class, the
// watch on the finished object, the forwarding of moved objects and the activation. The watch goes
// into the read, while registered is the one registered once the object exists; callers may pass
// the same one for both.
int NxMgr::ReadObject(NxTransactionResource* resource, NxObject*& object, NxPtr2SurrTuple*& entry,
                      NxRef& ref, NxBase* base, const NxLockSpec* lock, NxWatchSpec* watch,
                      NxWatchSpec* registered, int mode, short preloadCount, NxRef* preloadRefs,
                      int* preloadResults, const NxLockSpec* preloadLock,
                      const NxWatchSpec* preloadWatch) {
  u16 number = ref.clid.classNumber;
  int rc = 0;
  for (;;) {
    object = nullptr;
    entry = nullptr;
    rc = GetObject(resource, object, entry, nullptr, ref, base, lock, watch, mode, preloadCount,
                   preloadRefs, preloadResults, preloadLock, preloadWatch, 0);
    // A record of another class than the reference said is read again
    // with that class, once per class.
    if (rc != ERR_NX_DIFFERENT_CLID || ref.clid.classNumber == number) break;
    number = ref.clid.classNumber;
  }
  if (rc < 0 || object == nullptr) return rc;
  if (Given(registered)) {
    // The target can be set only now, because the object did not exist before the read.
    if (!registered->target.IsSet()) registered->target.Set(object);
    const int watched = RegisterWatch(registered, resource);
    if (watched < 0) return watched;
  }
  // A footprint object stands where the wanted object used to be and holds the new reference.
  if (object->GetClassIdentifier() == NxPersistentFootPrint::ClassIdentifier) {
    // The object moved: the caller gets where to.
    const u16 part = ref.D;
    // Must be copied out before the footprint object is destroyed below. A D of 0 in the new
    // reference is replaced by the one the caller used.
    ref = static_cast<NxPersistentFootPrint*>(object)->newRef;
    if (ref.D == 0) ref.D = part;
    NxMetaPersClass* desc = PersClassOf(entry != nullptr ? entry->desc.GetLoaded() : nullptr);
    if (desc != nullptr) {
      Withdraw(resource, desc, object);
    } else {
      if (resource->GetObjectSpace() != nullptr) {
        (void)resource->GetObjectSpace()->nts_UnRegister(object->GetObjId(), object);
      }
      delete object;
      object = nullptr;
    }
    entry = nullptr;
    // The caller gets no object, but ref now names the new place, so the call can be repeated with
    // it.
    return ERR_NX_OBJECT_MOVED;
  }
  (void)object->Activate();  // an activation's answer is the object's own
  return rc;
}

// Serves the object from the object space if it is there and reads it otherwise. Both ways run
// inside the manager's section and the object space's, so look-up and registration form one step.
int NxMgr::Get(NxObject** out, NxRef& ref, NxBase* base, const NxLockSpec* lock,
               const NxWatchSpec* watch, NxPtr2SurrTuple** entryOut,
               NxTransactionResource* resource, int flags) {
  NxWatchSpec copy;
  NxWatchSpec* ownWatch = WatchCopy(watch, copy);
  if (out != nullptr) *out = nullptr;
  if (entryOut != nullptr) *entryOut = nullptr;
  if (resource == nullptr && base != nullptr) resource = base->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  if (base == nullptr) base = resource->GetBase();
  // A caller that holds "NxMgr::CS" for the whole call (a reference's
  // load) is not entered again; the object this load makes registers
  // inside both sections held here.
  const NxThreadMgr* threads = base_ != nullptr ? base_->GetThreadMgr() : nullptr;
  std::optional<NxMgrSection> section;
  if (!NxMgrHeldSections::HoldsManagerSection(threads)) section.emplace(this);
  NxObjectSpace* space = resource->GetObjectSpace();
  NxMgrObjectSection spaceSection(space);
  NxMgrHeldSections held(threads, space);

  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  // The last argument takes a link for the caller; ServeInMemory gives it back if the lock or
  // watch fails.
  if (space != nullptr) (void)space->nts_GetInfo(ref.oid, entry, pos, 1);
  NxObject* object = entry != nullptr && entry->object != nullptr ? entry->object->cast2NxObject()
                                                                  : nullptr;
  int rc = 0;
  if (object != nullptr) {
    rc = ServeInMemory(object, ref, lock, ownWatch, resource);
    // The link is already gone, so the pointer must not reach the caller.
    if (rc < 0) object = nullptr;
  } else {
    rc = ReadObject(resource, object, entry, ref, base, lock, ownWatch, ownWatch, flags, 0,
                    nullptr, nullptr, nullptr, nullptr);
  }
  if (out != nullptr) *out = object;
  if (entryOut != nullptr && object != nullptr) *entryOut = entry;
  return rc;
}

// Handles the references in order and records an outcome for each in results; the return value is
// that of the first reference only. A slot in objs is filled only when its result is exactly 0.
int NxMgr::GetObjs(NxBase* base, short n, NxRef* refs, NxObject** objs, int* results,
                   const NxLockSpec* firstLock, const NxWatchSpec* firstWatch,
                   const NxLockSpec* restLock, const NxWatchSpec* restWatch) {
  if (n <= 0 || refs == nullptr || objs == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  std::vector<int> own;
  if (results == nullptr) {
    // The loop and the preload communicate through this array, so one is needed even when the
    // caller wants no results.
    own.assign(static_cast<size_t>(n), -1);
    results = own.data();
  }
  for (short i = 0; i < n; ++i) {
    // Here -1 means not handled yet. The loop tells it apart from errors a preload has left, which
    // lie below -1.
    results[i] = -1;
    objs[i] = nullptr;
  }
  if (base == nullptr) base = base_;
  NxTransactionResource* resource = base != nullptr ? base->CurrentTransactionResource() : nullptr;
  if (resource == nullptr) {
    results[0] = ERR_NX_TRANSACTION_NO_RESOURCE;
    return results[0];
  }
  NxMgrSection section(this);
  NxObjectSpace* space = resource->GetObjectSpace();
  NxMgrObjectSection spaceSection(space);

  // A watch without origin in the rest specification watches each object
  // of its own.
  const bool perObjectWatch = Given(restWatch) && restWatch->originid.oid.IsNull();
  const bool client = base->GetCommMode() == NxCM_CLIENT;
  const NxLockSpec* lock = firstLock;
  const NxWatchSpec* watchSource = firstWatch;
  bool readDone = false;  // the first read ends the lock and the preload
  for (short i = 0; i < n; ++i) {
    NxRef& ref = refs[i];
    NxWatchSpec copy;
    NxWatchSpec* watch = WatchCopy(i > 0 && perObjectWatch ? restWatch : watchSource, copy);
    // The reference itself becomes the origin, so that each object gets a watch of its own.
    if (i > 0 && perObjectWatch) watch->originid = ref;

    NxPtr2SurrTuple* entry = nullptr;
    int pos = -1;
    if (space != nullptr) (void)space->nts_GetInfo(ref.oid, entry, pos, 1);
    NxObject* object = entry != nullptr ? entry->object : nullptr;
    if (object != nullptr) {
      if (results[i] < -1) {
        // An error the preload left for this reference stands.
        (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        continue;
      }
      int rc = 0;
      // After the first read only the watch remains to be registered for objects found in memory.
      if (readDone) {
        if (Given(watch)) {
          if (!watch->target.IsSet()) watch->target.Set(object);
          rc = RegisterWatch(watch, resource);
          if (rc < 0) (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        }
      } else {
        rc = ServeInMemory(object, ref, lock, watch, resource);
        // The first specifications are used up by the first object served. With references 0 and 1
        // in memory and 2 not, 0 uses firstLock, 1 uses restLock, and 2 is read with restLock.
        lock = restLock;
        watchSource = restWatch;
      }
      results[i] = rc;
      if (rc == 0) objs[i] = object;
      continue;
    }
    // A preload result of 0 or ERR_NX_DIFFERENT_CLID still needs the object to be built by a read;
    // other results stand as they are.
    if (results[i] != -1 && results[i] != 0 && results[i] != ERR_NX_DIFFERENT_CLID) continue;
    if (ref.oid.IsNull()) {
      results[i] = ERR_NX_NO_REFERENCE;
      readDone = true;
      continue;
    }
    // In client work the first read brings the following records along.
    const bool preload = !readDone && client && i + 1 < n;
    // The references after this one: with n 5 and i 1, the read takes along 3 of them, starting at
    // index 2.
    const short count = preload ? static_cast<short>(n - i - 1) : 0;
    object = nullptr;
    // Later reads pass no lock and no watch to the read itself; their watch is registered by
    // ReadObject afterwards.
    const int rc = ReadObject(resource, object, entry, ref, base, readDone ? NxNIL_LOCKSPEC : lock,
                              readDone ? nullptr : watch, watch, 0, count,
                              preload ? refs + i + 1 : nullptr, preload ? results + i + 1 : nullptr,
                              preload ? restLock : nullptr, preload ? restWatch : nullptr);
    readDone = true;
    results[i] = rc;
    if (rc == 0) objs[i] = object;
  }
  return results[0];
}

// Reads the record again into the object already in memory. An object that is not there needs no
// refresh and gives 0.
int NxMgr::Refresh(NxTransactionResource* resource, NxRef& ref, const NxLockSpec* lock,
                   const NxWatchSpec* watch) {
  NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
  if (space == nullptr) return 0;
  NxWatchSpec copy;
  NxWatchSpec* ownWatch = WatchCopy(watch, copy);
  NxMgrSection section(this);
  NxMgrObjectSection spaceSection(space);
  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  (void)space->nts_IsInList(ref.oid, entry, pos, nullptr);
  if (entry == nullptr || entry->object == nullptr) return 0;
  NxObject* object = entry->object;
  NxMetaPersClass* desc = PersClassOf(entry->desc.GetClassPtr());
  // Passing the existing object makes GetObject fill it in place, so pointers to it stay valid.
  const int rc = GetObject(resource, object, entry, desc, ref, resource->GetBase(), lock, ownWatch,
                           NxMGR_LOAD_REFRESH, 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (rc >= 0 && Given(ownWatch)) {
    if (!ownWatch->target.IsSet()) ownWatch->target.Set(object);
    const int watched = RegisterWatch(ownWatch, object->GetTransactionResource());
    if (watched < 0) return watched;
  }
  return rc;
}

// Fills an object whose load was deferred; an object without that mark is left as it is and the
// answer is 0.
int NxMgr::Load(NxObject* object, NxTransactionResource* resource) {
  if (object == nullptr || resource == nullptr || resource->GetObjectSpace() == nullptr) return 0;
  // The sections are taken in the same order as in ConvertObject: manager, resource, object space.
  // Keep that order, since threads taking them differently could block each other.
  NxMgrSection section(this);
  NxMgrObjectSection resourceSection(resource);
  NxMgrObjectSection spaceSection(resource->GetObjectSpace());
  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  (void)resource->GetObjectSpace()->nts_IsInList(object->GetObjId(), entry, pos, nullptr);
  if (entry == nullptr || (entry->state & kEntryNotLoaded) == 0) return 0;
  NxRef ref;
  (void)object->GetRef(ref);
  const int rc = Refresh(resource, ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (rc < 0) return rc;
  // Cleared only after a successful refresh, so that a failed load can be tried again.
  entry->state = static_cast<u16>(entry->state & ~kEntryNotLoaded);
  return 0;
}
